/*
 * Pins down how configuration text is parsed and how its values are converted, mostly through
 * tables whose rows pair an input with its expected result. The fixture tests write text to a file
 * in a temporary directory, load it with a ConfigReader and query sections and entries. The plain
 * tests call the normalising, yes/no, number and edit-distance functions directly, with no file.
 * GoogleTest builds a new fixture for each TEST_F, so loaded state carries over only between loads
 * inside one test.
 */
#include "base/config_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_config.h"

namespace tovek {
namespace {

using testing::TempDir;

class ConfigReaderTest : public ::testing::Test {
 protected:
  // Each call writes to the same file name and loads into the same reader, so a test that loads
  // repeatedly depends on Load dropping the earlier content.
  ConfigReader& Load(const std::string& content) {
    reader_.Load(dir_.Write("test.conf", content));
    return reader_;
  }
  // The value of the key in the section, or "<absent>".
  std::string Value(const std::string& section, const std::string& key) const {
    // The marker keeps a missing key apart from a key with an empty value: "streefname =" yields
    // "", while an unknown key yields "<absent>".
    const ConfigEntry* entry = reader_.Find(section, key);
    return entry ? entry->value : "<absent>";
  }

  TempDir dir_;
  ConfigReader reader_;
};

// Only runs of spaces collapse. Tabs are trimmed at the ends but kept inside, so "\ta  b\t"
// becomes "a b" while "a\tb" is unchanged.
TEST(ConfigNormalise, CollapsesSpacesAndTrimsBlanks) {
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
      {"\ta  b\t", "a b"},
      {"a\t ", "a"},
      {" \t a", "a"},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    // The brackets in the failure message make leading and trailing blanks of the input visible.
    EXPECT_EQ(ConfigReader::Normalise(c.raw), c.normalised) << "[" << c.raw << "]";
  }
}

// One file per case, then one look-up in one section.
TEST_F(ConfigReaderTest, LineSyntaxTable) {
  // A # starts a comment at the start of a line or after a blank, so "4  # why" gives "4" but
  // "run#2" stays whole. The first = splits key from value, hence "x = a=b = c" gives "a=b = c". A
  // header loses its brackets and the rest is normalised, so "[general] extra" names the section
  // "general extra".
  const struct {
    const char* what;
    const char* content;
    const char* section;
    const char* key;
    const char* value;  // "<absent>" when the look-up finds nothing
  } cases[] = {
      {"spaces around key and value", "[master]\nnindivs   =  4\n", "master", "nindivs", "4"},
      {"tabs around =", "[master]\nnindivs\t=\t4\t\n", "master", "nindivs", "4"},
      {"inline comment after a value", "[master]\nnindivs = 4  # why\n", "master", "nindivs",
       "4"},
      {"inline comment after a tab", "[master]\nnindivs = 4\t# why\n", "master", "nindivs", "4"},
      {"# inside a word stays", "[general]\nofprefix = run#2\n", "general", "ofprefix", "run#2"},
      {"commented-out key line", "[general]\n# ofprefix = old\n", "general", "# ofprefix",
       "<absent>"},
      {"inner spaces of a value", "[general]\nofprefix = my  run\n", "general", "ofprefix",
       "my run"},
      {"further = belong to the value", "[general]\nx = a=b = c\n", "general", "x", "a=b = c"},
      {"empty value", "[general]\nstreefname =\n", "general", "streefname", ""},
      {"a bracketed line with = is a key line", "[general]\n[a=b]\n", "general", "[a", "b]"},
      {"header with extra text", "[general] extra\nx = 1\n", "general extra", "x", "1"},
      {"header without its extra text is absent", "[general] extra\nx = 1\n", "general", "x",
       "<absent>"},
      {"brackets in either order", "]general[\nx = 1\n", "general", "x", "1"},
      {"spaces inside the brackets", "[  my   section ]\nx = 1\n", "my section", "x", "1"},
      {"section names in any case", "[General]\nx = 1\n", "general", "x", "1"},
      {"section names in any case (upper)", "[MASTER]\nx = 1\n", "Master", "x", "1"},
      {"keys are case-sensitive", "[general]\nX = 1\n", "general", "x", "<absent>"},
      {"CR LF line ends", "[general]\r\nx = 1\r\ny = 2\r\n", "general", "y", "2"},
      {"CR line ends, no final line end", "[general]\rx = 1\ry = 2", "general", "y", "2"},
      {"prose and comment lines are ignored", "# notes\n[general]\n; [x\nsome prose\nx = 1\n",
       "general", "x", "1"},
      {"duplicate key: first wins", "[general]\ndatafname = a\ndatafname = b\n", "general",
       "datafname", "a"},
      {"duplicate section: first wins", "[general]\nx = 1\n[general]\nx = 2\n", "general", "x",
       "1"},
      {"duplicate section: its new keys are ignored", "[general]\nx = 1\n[general]\ny = 2\n",
       "general", "y", "<absent>"},
      {"keys before the first header join it", "x = 1\n[general]\ny = 2\n", "general", "x",
       "1"},
      {"keys before a later header stay in theirs", "[a]\nx = 1\n[b]\ny = 2\n", "b", "x",
       "<absent>"},
      {"no header at all: the empty name", "x = 1\n", "", "x", "1"},
      {"look-up key is normalised", "[general]\nmy key = 1\n", "general", "  my   key ", "1"},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    Load(c.content);
    EXPECT_EQ(Value(c.section, c.key), c.value);
  }
}

TEST_F(ConfigReaderTest, EntriesKeepTheirLines) {
  Load("# top\n[general]\n\nlogevery = 10\nsaveevery = 5\n[master]\nnindivs = 4\n");
  const ConfigEntry* entry = reader_.Find("master", "nindivs");
  // Must be an ASSERT, since the next lines dereference the pointer.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->line, 7);
  EXPECT_EQ(entry->section, "master");
  // Stops the test before index 1 is read from a shorter list. Entries are expected in file order.
  ASSERT_EQ(reader_.EntriesOf("general").size(), 2u);
  EXPECT_EQ(reader_.EntriesOf("general")[1]->key, "saveevery");
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(reader_.SectionNames(), (std::vector<std::string>{"general", "master"}));
}

TEST_F(ConfigReaderTest, LinesHaveNoLengthLimit) {
  const std::string longKey(3000, 'k');
  const std::string longValue(10000, 'v');
  Load("[general]\n" + longKey + " = " + longValue + "\n");
  EXPECT_EQ(Value("general", longKey), longValue);
}

TEST(ConfigValues, YesNoSpellings) {
  const struct {
    const char* value;
    bool valid;
    bool expected;
  } cases[] = {
      {"1", true, true},      {"yes", true, true},    {"YES", true, true},
      {"true", true, true},   {"True", true, true},   {"on", true, true},
      {"0", true, false},     {"no", true, false},    {"FALSE", true, false},
      {"off", true, false},   {"Off", true, false},   {"2", false, false},
      {"1abc", false, false}, {"", false, false},     {"-1", false, false},
      {"truely", false, false}, {"y", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so a call that returns true without setting
    // it fails the check below.
    bool out = !c.expected;
    EXPECT_EQ(ParseYesNo(c.value, out), c.valid) << c.value;
    if (c.valid) {
      EXPECT_EQ(out, c.expected) << c.value;
    }
  }
}

TEST(ConfigValues, NumbersMustParseCompletely) {
  // An integer may be written in real notation if its value is whole and fits an int: "2.5e1"
  // gives 25, but "4.7" and "1e-3" are only reals. "99999999999" is too large for an int yet still
  // a real, while "1e999" exceeds a double and is neither. The zeros in rejected columns are
  // fillers that are not compared.
  const struct {
    const char* text;
    bool isInteger;
    int asInteger;
    bool isReal;
    double asReal;
  } cases[] = {
      {"42", true, 42, true, 42.0},
      {"-7", true, -7, true, -7.0},
      {"+3", true, 3, true, 3.0},
      {"1e3", true, 1000, true, 1000.0},
      {"2.5e1", true, 25, true, 25.0},
      {"4.0", true, 4, true, 4.0},
      {"4.7", false, 0, true, 4.7},
      {".5", false, 0, true, 0.5},
      {"1e-3", false, 0, true, 0.001},
      {"12abc", false, 0, false, 0},
      {"abc", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"1 2", false, 0, false, 0},
      {"nan", false, 0, false, 0},
      {"inf", false, 0, false, 0},
      {"1e999", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"99999999999", false, 0, true, 99999999999.0},
      {"2147483647", true, 2147483647, true, 2147483647.0},
  };
  for (const auto& c : cases) {
    // No row expects -123, so an accepted number that was never stored shows up as a mismatch.
    int i = -123;
    double d = -123.0;
    EXPECT_EQ(ParseInteger(c.text, i), c.isInteger) << c.text;
    EXPECT_EQ(ParseReal(c.text, d), c.isReal) << c.text;
    if (c.isInteger) {
      EXPECT_EQ(i, c.asInteger) << c.text;
    }
    if (c.isReal) {
      EXPECT_DOUBLE_EQ(d, c.asReal) << c.text;
    }
  }
}

TEST(ConfigValues, EditDistance) {
  EXPECT_EQ(EditDistance("outputphylipetree", "outputphyliptree"), 1);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  // Swapping two neighbouring letters costs 2, not 1: "vi" against "iv" counts as two
  // single-letter edits.
  EXPECT_EQ(EditDistance("nindvis", "nindivs"), 2);
  EXPECT_EQ(EditDistance("same", "same"), 0);
}

TEST_F(ConfigReaderTest, EmptyFileHasOneUnnamedEmptySection) {
  Load("");
  // Even without any line there is one section, named "", the same one that holds keys when a file
  // has no header.
  EXPECT_EQ(reader_.SectionNames(), std::vector<std::string>{""});
  EXPECT_TRUE(reader_.EntriesOf("").empty());
  EXPECT_FALSE(reader_.HasSection("general"));
}

TEST_F(ConfigReaderTest, LoadReplacesEarlierContent) {
  Load("[a]\nx = 1\n");
  Load("[b]\ny = 2\n");
  EXPECT_FALSE(reader_.HasSection("a"));
  EXPECT_TRUE(reader_.HasSection("b"));
}

TEST_F(ConfigReaderTest, MissingFileNamesThePath) {
  const std::string path = dir_.File("nowhere.conf");
  try {
    reader_.Load(path);
    // Without this, a Load that returned normally would skip the catch block and the test would
    // pass.
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& error) {
    EXPECT_EQ(error.message(), "error opening file \"" + path + "\".");
  }
}

}  // namespace
}  // namespace tovek
