// What a user brings, through the program: a one-line configuration, an alignment given alone,
// key=value words, and the settings and files that used to be misread in silence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_config.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;

// The header promises six taxa of 16 columns and the rows keep to it, so a row can change length
// only together with the header and the other rows. The '-' at the end of t2 puts a gap into the
// data.
constexpr const char* kSixTaxa =
    "6 16\n"
    "t1 ACGTACGTACGTAAAA\n"
    "t2 ACGTACGTACGAAAC-\n"
    "t3 ACGAACGTTCGAAACA\n"
    "t4 TCGAACGTTCGAAGAA\n"
    "t5 TCGAAGGTTCCAAGAA\n"
    "t6 TCCAAGGTACCATAAA\n";

// Runs the built program through the shell in a scratch directory. gtest makes a new object for
// each test, so no test sees another's files. Says and ExpectError look only at what the latest
// Run stored, so Run has to come first.
class InputRunTest : public ::testing::Test {
 protected:
  // Returns the exit status, or -1 when the shell did not exit normally, which no test here
  // expects. The shell splits args at blanks, so one string can carry several words.
  int Run(const std::string& args) {
    // The redirections belong to the program and take effect after the cd, so out.txt and err.txt
    // land in the scratch directory and start empty at each run. Standard input is /dev/null, so a
    // read from it ends at once.
    const std::string command = "cd '" + dir_.path() + "' && OMP_NUM_THREADS=1 '" TOVEK_BINARY
                                "' " + args + " </dev/null >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    out_ = dir_.Read("out.txt");
    err_ = dir_.Read("err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Says(const std::string& text) const { return out_.find(text) != std::string::npos; }
  // The reported error, which must also be on standard error and carry one "ERROR:" only.
  void ExpectError(const std::string& part) const {
    // The newline in front ties the report to the start of a line, so the word ERROR inside other
    // output does not pass.
    EXPECT_NE(out_.find("\nERROR: "), std::string::npos) << out_;
    EXPECT_NE(out_.find(part), std::string::npos) << out_;
    EXPECT_NE(err_.find(part), std::string::npos) << err_;
    for (const char* doubled : {"ERROR: ERROR:", "ERROR: Error:", "ERROR: error:"}) {
      EXPECT_EQ(out_.find(doubled), std::string::npos) << out_;
    }
  }
  // A short run of the test configuration, changed in one key.
  ConfigText Short() const { return ConfigText().General("datafname", "data.phy"); }

  TempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(InputRunTest, OneLineConfigurationRunsToABestTree) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("tovek.conf", "datafname = data.phy\n");
  ASSERT_EQ(Run("-b tovek.conf"), 0) << out_ << err_;
  EXPECT_TRUE(dir_.Exists("data.best.tre"));
  // The prefix is the data file's name without its extension, data.phy giving data, and the
  // listing says where the value came from.
  EXPECT_TRUE(Says("\n  datafname = data.phy\n  ofprefix = data  (from datafname)\n"));
  EXPECT_TRUE(Says("\n  genthreshfortopoterm = 5000  (default)\n"));
  EXPECT_EQ(dir_.Read("data.screen.log"), out_);
}

TEST_F(InputRunTest, AnAlignmentAloneRunsWithTheRecommendedSettings) {
  dir_.Write("my.fasta", ">a\nACGTACGTAC\n>b\nACGTACGTAA\n>c\nACCTACGTAA\n>d\nTCCTACGAAA\n");
  ASSERT_EQ(Run("-b my.fasta stopgen=20 randseed=3"), 0) << out_ << err_;
  EXPECT_TRUE(Says("No config file: the recommended settings for my.fasta\n"));
  EXPECT_TRUE(Says("\n  stopgen = 20\n"));
  EXPECT_TRUE(dir_.Exists("my.best.tre"));
  // The compressed copy is named prefix, data file and .comp joined by dots. The prefix from
  // my.fasta is my, hence the doubled my.
  EXPECT_TRUE(dir_.Exists("my.my.fasta.comp"));
}

TEST_F(InputRunTest, WordsOverrideTheConfigurationFile) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("tovek.conf", Short().Master("stopgen", "10").Text());
  ASSERT_EQ(Run("-b tovek.conf ofprefix=run2 randseed=5"), 0) << out_ << err_;
  EXPECT_TRUE(Says("\n  ofprefix = run2\n"));
  EXPECT_TRUE(Says("\n  randseed = 5\n"));
  EXPECT_TRUE(dir_.Exists("run2.best.tre"));
  // The log file shows that the seed reached the run itself and not only the printed list of
  // settings.
  EXPECT_NE(dir_.Read("run2.log00.log").find("random seed = 5\n"), std::string::npos);
  // An alignment beside the configuration replaces its datafname.
  dir_.Write("other.fasta", ">a\nACGTACGTAC\n>b\nACGTACGTAA\n>c\nACCTACGTAA\n>d\nTCCTACGAAA\n");
  ASSERT_EQ(Run("-b tovek.conf other.fasta ofprefix=run3"), 0) << out_ << err_;
  EXPECT_TRUE(Says("\n  datafname = other.fasta\n"));
  EXPECT_TRUE(dir_.Exists("run3.other.fasta.comp"));
}

TEST_F(InputRunTest, FilesThatCannotBeTold) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("a.conf", Short().Text());
  dir_.Write("b.conf", Short().Text());
  dir_.Write("notes.txt", "some notes\nabout the data\n");
  EXPECT_EQ(Run("-b a.conf b.conf"), 1);
  ExpectError("two configuration files given, a.conf and b.conf");
  EXPECT_EQ(Run("-b notes.txt"), 1);
  ExpectError("notes.txt is neither an alignment (FASTA, PHYLIP or NEXUS, possibly gzipped) nor a "
              "configuration file");
  EXPECT_EQ(Run("-b data.phy data.phy"), 1);
  ExpectError("two alignments given");
  EXPECT_EQ(Run("-b absent.conf"), 1);
  ExpectError("error opening file \"absent.conf\".");
}

// A setting typed with blanks around '=' is several words, one of which is no file.
TEST_F(InputRunTest, SettingsWithBlanksAroundTheirEquals) {
  dir_.Write("data.phy", kSixTaxa);
  // words is what follows the alignment on the command line, typed the stretch the message quotes,
  // and meant the spelling it suggests. In the fourth case stopgen=5 is sound and stays out of the
  // quote; a bare key has no value to repeat, so the message puts VALUE there.
  const struct {
    const char* words;
    const char* typed;
    const char* meant;
  } cases[] = {
      {"nindivs = 8", "nindivs = 8", "nindivs=8"},
      {"nindivs =8", "nindivs =8", "nindivs=8"},
      {"nindivs= 8", "nindivs= 8", "nindivs=8"},
      {"stopgen=5 randseed = 3", "randseed = 3", "randseed=3"},
      {"nindivs", "nindivs", "nindivs=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(Run(std::string("-b data.phy ") + c.words), 1);
    ExpectError(std::string("\"") + c.typed +
                "\" on the command line is no file; a setting there is one word with no blanks "
                "around '=': " + c.meant + "\n");
  }
  // A file of that name is a file.
  dir_.Write("nindivs", Short().Text());
  // Now nindivs exists and is taken as a configuration, so the complaint moves on to the next
  // word, absent.conf.
  EXPECT_EQ(Run("-b nindivs absent.conf"), 1);
  ExpectError("error opening file \"absent.conf\".");
}

// Each value that used to run as something else now stops the run with its key, value and place.
TEST_F(InputRunTest, SettingsThatUsedToBeMisreadStopTheRun) {
  dir_.Write("data.phy", kSixTaxa);
  // Each case sets one key in a sound configuration. A number must be valid to its last character:
  // 1e3x is refused, not read as 1000, and 4.7 is not cut down to 4. holdover = 4 is a good number
  // by itself and fails only against nindivs = 4.
  const struct {
    ConfigText config;
    std::string part;
  } cases[] = {
      {Short().Master("stoptime", "1e3x"), "stoptime = 1e3x (at line "},
      {Short().Master("nindivs", "4.7"), "nindivs = 4.7 (at line "},
      {Short().General("randseed", "abc"), "randseed = abc (at line "},
      {Short().General("outputphyliptree", "maybe"),
       "outputphyliptree = maybe (at line 14 of tovek.conf): expected 1/0, yes/no, true/false or "
       "on/off"},
      {Short().General("outputphylipetree", "1"),
       "unknown key \"outputphylipetree\" at line 14 of tovek.conf; did you mean "
       "\"outputphyliptree\"?"},
      {Short().Master("startoptprec", "0"), "startoptprec = 0 (at line "},
      {Short().Master("startoptprec", "nan"), "startoptprec = nan (at line "},
      {Short().Master("holdover", "4"), "holdover = 4: must be less than nindivs = 4"},
      {Short().General("megsclamemory", "1e30"),
       "expected a number above 0 and at most 100000000"},
      {Short().General("invariantsites", "abc"),
       "invariantsites = abc (at line 14 of tovek.conf): expected estimate, fixed or none"},
      {Short().General("ratehetmodel", "gama"),
       "ratehetmodel = gama (at line 14 of tovek.conf): expected gamma, gammafixed, flex or none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    dir_.Write("tovek.conf", c.config.Text());
    EXPECT_EQ(Run("-b tovek.conf"), 1);
    ExpectError(c.part);
    // Nothing is written before the settings are sound.
    EXPECT_FALSE(dir_.Exists("run.screen.log"));
  }
  // tovek.conf still holds the loop's last case, ratehetmodel = gama, so two settings are wrong
  // here and the check looks for the one from the command line.
  EXPECT_EQ(Run("-b tovek.conf nindivs=abc"), 1);
  ExpectError("nindivs = abc (on the command line): expected a whole number");
  // Model words are checked with the others, before the data are read.
  dir_.Write("tovek.conf", Short().Text());
  EXPECT_EQ(Run("-b tovek.conf nindivs=abc ratematrix=3rate"), 1);
  // With the file sound again only the two words are wrong, and the count of 2 shows that checking
  // goes on past the first bad setting.
  ExpectError("2 settings are wrong:");
  ExpectError("ratematrix = 3rate (on the command line): expected 6rate, 2rate, 1rate or fixed\n");
}

TEST_F(InputRunTest, GoodSpellingsReadAsMeant) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("tovek.conf",
             Short().Master("stoptime", "1e3").General("outputphyliptree", "yes").Text() +
                 "[MASTER]\n");
  ASSERT_EQ(Run("-b tovek.conf"), 0) << out_ << err_;
  // Values are listed as they were understood, not as typed: 1e3 comes back as 1000 and yes as 1.
  EXPECT_TRUE(Says("\n  stoptime = 1000\n"));
  EXPECT_TRUE(Says("\n  outputphyliptree = 1\n"));
  EXPECT_TRUE(dir_.Exists("run.best.tre.phy"));
}

// A recommended value that contradicts the model chosen yields to it; given explicitly, the
// contradiction is still refused.
TEST_F(InputRunTest, DefaultsYieldToTheChosenModel) {
  dir_.Write("data.phy", kSixTaxa);
  ASSERT_EQ(Run("-b data.phy stopgen=2 randseed=1 ratehetmodel=none"), 0) << out_ << err_;
  EXPECT_TRUE(Says("\n  numratecats = 1  (default)\n"));
  // The run before left its results under the same prefix, data, so this one needs overwrite=1.
  ASSERT_EQ(Run("-b data.phy stopgen=2 randseed=1 overwrite=1 ratehetmodel=flex"), 0)
      << out_ << err_;
  EXPECT_TRUE(Says("\n  invariantsites = none  (default)\n"));
  // Here numratecats is given by hand, so it is not lowered to 1 as the default was above.
  EXPECT_EQ(Run("-b data.phy overwrite=1 ratehetmodel=none numratecats=4"), 1);
  ExpectError("ratehetmodel set to \"none\", but numratecats is equal to 4!");
}

// The compressed data goes with the outputs, named after the prefix, never beside the data.
TEST_F(InputRunTest, CompressedDataGoesWithTheOutputs) {
  std::filesystem::create_directories(dir_.File("data"));
  dir_.Write("data/in.phy", kSixTaxa);
  dir_.Write("tovek.conf", Short().General("datafname", "data/in.phy")
                               .General("ofprefix", "out/first").Text());
  std::filesystem::create_directories(dir_.File("out"));
  ASSERT_EQ(Run("-b tovek.conf"), 0) << out_ << err_;
  EXPECT_TRUE(Says("\nOpening file \"out/first.in.phy.comp\" for saving...\n"));
  ASSERT_EQ(Run("-b tovek.conf ofprefix=out/second"), 0) << out_ << err_;
  EXPECT_TRUE(dir_.Exists("out/first.in.phy.comp"));
  EXPECT_TRUE(dir_.Exists("out/second.in.phy.comp"));
  EXPECT_FALSE(dir_.Exists("data/in.phy.comp"));
  // It still reads back as compressed data.
  ASSERT_EQ(Run("-b tovek.conf datafname=out/first.in.phy.comp ofprefix=out/third"), 0)
      << out_ << err_;
  EXPECT_TRUE(Says("\nDatafile already compressed.\n"));
  // A second compression would have joined the new prefix, the data file's name and another .comp
  // into this name.
  EXPECT_FALSE(dir_.Exists("out/third.first.in.phy.comp.comp"));
}

}  // namespace
}  // namespace tovek
