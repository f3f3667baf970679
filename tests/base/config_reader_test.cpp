#include "base/config_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_config.h"

namespace tovek {
namespace {

using testing::TempDir;

class ConfigReaderTest : public ::testing::Test {
 protected:
  ConfigReader& Load(const std::string& content) {
    reader_.Load(dir_.Write("test.conf", content));
    return reader_;
  }
  // The message a required look-up raises, or "" when it raises nothing.
  template <typename Lookup>
  static std::string MessageOf(Lookup lookup) {
    try {
      lookup();
    } catch (const ErrorException& error) {
      return error.message();
    }
    return "";
  }

  TempDir dir_;
  ConfigReader reader_;
};

TEST(ConfigNormalise, CollapsesAndTrimsOnlySpaces) {
  const struct {
    const char* raw;
    const char* normalised;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"    ", ""},
      {"a", "a"},
      {"  a   b  ", "a b"},
      {"my  run", "my run"},
      {"\ta  b\t", "\ta b\t"},
      {"a\t ", "a\t"},
      {" \t a", "\t a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigReader::Normalise(c.raw), c.normalised) << "[" << c.raw << "]";
  }
}

// One file per case, then one string look-up in one section.
TEST_F(ConfigReaderTest, LineSyntaxTable) {
  const struct {
    const char* what;
    const char* content;
    const char* section;
    const char* key;
    int result;
    const char* value;  // expected output; "<untouched>" when it must keep its preset
  } cases[] = {
      {"spaces around key and value", "[master]\nnindivs   =  4\n", "master", "nindivs", 0, "4"},
      {"tab before = stays in the key", "[master]\nnindivs\t= 4\n", "master", "nindivs", -1,
       "<untouched>"},
      {"key with its tab", "[master]\nnindivs\t= 4\n", "master", "nindivs\t", 0, "4"},
      {"inner spaces of a value", "[general]\nofprefix = my  run\n", "general", "ofprefix", 0,
       "my run"},
      {"further = belong to the value", "[general]\nx = a=b = c\n", "general", "x", 0,
       "a=b = c"},
      {"empty value", "[general]\nstreefname =\n", "general", "streefname", 0, ""},
      {"a bracketed line with = is a key line", "[general]\n[a=b]\n", "general", "[a", 0, "b]"},
      {"header with extra text", "[general] extra\nx = 1\n", "general extra", "x", 0, "1"},
      {"header without its extra text is absent", "[general] extra\nx = 1\n", "general", "x",
       -2, "<untouched>"},
      {"brackets in either order", "]general[\nx = 1\n", "general", "x", 0, "1"},
      {"spaces inside the brackets", "[  my   section ]\nx = 1\n", "my section", "x", 0, "1"},
      {"section names are case-sensitive", "[General]\nx = 1\n", "general", "x", -2,
       "<untouched>"},
      {"keys are case-sensitive", "[general]\nX = 1\n", "general", "x", -1, "<untouched>"},
      {"CR LF line ends", "[general]\r\nx = 1\r\ny = 2\r\n", "general", "y", 0, "2"},
      {"CR line ends, no final line end", "[general]\rx = 1\ry = 2", "general", "y", 0, "2"},
      {"prose and comment lines are ignored", "# notes\n[general]\n; [x\nsome prose\nx = 1\n",
       "general", "x", 0, "1"},
      {"duplicate key: first wins", "[general]\ndatafname = a\ndatafname = b\n", "general",
       "datafname", 0, "a"},
      {"duplicate section: first wins", "[general]\nx = 1\n[general]\nx = 2\n", "general", "x",
       0, "1"},
      {"duplicate section: its new keys are ignored", "[general]\nx = 1\n[general]\ny = 2\n",
       "general", "y", -1, "<untouched>"},
      {"keys before the first header join it", "x = 1\n[general]\ny = 2\n", "general", "x", 0,
       "1"},
      {"keys before a later header stay in theirs", "[a]\nx = 1\n[b]\ny = 2\n", "b", "x", -1,
       "<untouched>"},
      {"no header at all: the empty name", "x = 1\n", "", "x", 0, "1"},
      {"look-up key is normalised", "[general]\nmy key = 1\n", "general", "  my   key ", 0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.content);
    reader_.SetSection(c.section);
    std::string out = "<untouched>";
    EXPECT_EQ(reader_.GetString(c.key, out, true), c.result);
    EXPECT_EQ(out, c.value);
  }
}

TEST_F(ConfigReaderTest, LinesHaveNoLengthLimit) {
  const std::string longKey(3000, 'k');
  const std::string longValue(10000, 'v');
  Load("[general]\n" + longKey + " = " + longValue + "\n");
  ASSERT_EQ(reader_.SetSection("general"), 0);
  std::string out;
  EXPECT_EQ(reader_.GetString(longKey, out), 0);
  EXPECT_EQ(out, longValue);
}

TEST_F(ConfigReaderTest, BooleanValues) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"true", true},   {"True", true},   {"TRUE", true}, {"1", true},    {"2", true},
      {"1abc", true},   {"-1", true},     {"false", false}, {"FALSE", false}, {"0", false},
      {"no", false},    {"yes", false},   {"", false},    {"0x1", false}, {"truely", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Load(std::string("[general]\nflag = ") + c.value + "\n");
    reader_.SetSection("general");
    bool out = !c.expected;
    EXPECT_EQ(reader_.GetBool("flag", out), 0);
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(ConfigReaderTest, NumbersConvertLikeAtoiAndAtof) {
  const struct {
    const char* value;
    int asInt;
    double asDouble;
  } cases[] = {
      {"42", 42, 42.0},         {"-7", -7, -7.0},     {"+3", 3, 3.0},
      {"12abc", 12, 12.0},      {"abc", 0, 0.0},      {"", 0, 0.0},
      {"2.5e1x", 2, 25.0},      {".5", 0, 0.5},       {"1e-3", 1, 0.001},
      {"99999999999", INT_MAX, 99999999999.0},        {"-99999999999", INT_MIN, -99999999999.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Load(std::string("[general]\nn = ") + c.value + "\n");
    reader_.SetSection("general");
    int i = -123;
    double d = -123.0;
    EXPECT_EQ(reader_.GetInt("n", i), 0);
    EXPECT_EQ(reader_.GetDouble("n", d), 0);
    EXPECT_EQ(i, c.asInt);
    EXPECT_DOUBLE_EQ(d, c.asDouble);
  }
}

TEST_F(ConfigReaderTest, EmptyFileHasOneUnnamedEmptySection) {
  Load("");
  ASSERT_EQ(reader_.Sections().size(), 1u);
  EXPECT_EQ(reader_.Sections().begin()->first, "");
  EXPECT_TRUE(reader_.Sections().begin()->second.empty());
  EXPECT_EQ(reader_.SetSection(""), 0);
  EXPECT_EQ(reader_.SetSection("general"), -1);
  EXPECT_EQ(reader_.CurrentSection(), "general");
}

TEST_F(ConfigReaderTest, LoadReplacesEarlierContent) {
  Load("[a]\nx = 1\n");
  Load("[b]\ny = 2\n");
  EXPECT_EQ(reader_.SetSection("a"), -1);
  EXPECT_EQ(reader_.SetSection("b"), 0);
}

TEST_F(ConfigReaderTest, MissingFileNamesThePath) {
  const std::string path = dir_.File("nowhere.conf");
  EXPECT_EQ(MessageOf([&] { reader_.Load(path); }), "error opening file \"" + path + "\".");
}

TEST_F(ConfigReaderTest, MissingSectionAndMissingKeyResults) {
  Load("[general]\n  my   key = 1\n");

  // A missing section: strings give -2 silently, required typed look-ups raise their own message,
  // optional typed look-ups give -1; outputs stay as they were.
  reader_.SetSection("master");
  std::string text = "keep";
  int number = 17;
  bool flag = true;
  double real = 2.5;
  EXPECT_EQ(reader_.GetString("nindivs", text, true), -2);
  EXPECT_EQ(reader_.GetString("nindivs", text, false), -2);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(reader_.GetInt("nindivs", number, true), -1);
  EXPECT_EQ(reader_.GetBool("flag", flag, true), -1);
  EXPECT_EQ(reader_.GetDouble("real", real, true), -1);
  EXPECT_EQ(number, 17);
  EXPECT_TRUE(flag);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(MessageOf([&] { reader_.GetInt("nindivs", number); }),
            "error: could not find integer configuration entry \"nindivs\"");
  EXPECT_EQ(MessageOf([&] { reader_.GetBool("flag", flag); }),
            "error: could not find boolean configuration entry \"flag\"");
  EXPECT_EQ(MessageOf([&] { reader_.GetDouble(" real ", real); }),
            "error: could not find float configuration entry \" real \"");

  // A missing key of an existing section: optional gives -1, required raises the string message
  // with the normalised key, whatever the type.
  reader_.SetSection("general");
  EXPECT_EQ(reader_.GetString("other", text, true), -1);
  EXPECT_EQ(reader_.GetInt("other", number, true), -1);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(number, 17);
  for (auto lookup : std::vector<std::function<void()>>{
           [&] { reader_.GetString("  other  key", text); },
           [&] { reader_.GetInt("  other  key", number); },
           [&] { reader_.GetBool("  other  key", flag); },
           [&] { reader_.GetDouble("  other  key", real); }}) {
    EXPECT_EQ(MessageOf(lookup), "could not find string configuration entry \"other key\"");
  }
  EXPECT_EQ(reader_.GetInt("my key", number), 0);
  EXPECT_EQ(number, 1);
}

}  // namespace
}  // namespace tovek
