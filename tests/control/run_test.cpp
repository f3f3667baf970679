/*
 * Tests the start of a run from two sides: command-line parsing and seed choice are called
 * directly, and the built program is run through the shell. For the latter, a test writes its
 * input into one folder, runs the program there and compares exit status, console output and the
 * files left behind. The console text is also checked against the screen log, which must match it
 * exactly.
 */
#include "control/run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "control/test_config.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;

TEST(CommandLine, OptionsAndPathInAnyOrder) {
  const struct {
    std::vector<std::string> args;
    std::string path;
    bool batch;
    std::string unknown;
  } cases[] = {
      {{}, "tovek.conf", false, ""},
      {{"-b", "other.conf"}, "other.conf", true, ""},
      {{"other.conf", "-b"}, "other.conf", true, ""},
      {{"-batch"}, "tovek.conf", true, ""},
      {{"a.conf", "b.conf"}, "b.conf", false, ""},
      {{"a.conf", "-x"}, "a.conf", false, "-x"},
      {{"-x", "-b"}, "tovek.conf", false, "-x"},
      {{"-B"}, "tovek.conf", false, "-B"},
      {{"-"}, "tovek.conf", false, "-"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("tovek")};
    // The pointers lead into the strings of the table, which outlive the call, so no copies are
    // needed.
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.unknownOption, c.unknown);
    // When an option is unknown only its name is checked; the path and the batch flag are left
    // open for that case. Among several paths the last one wins, and options are matched by exact
    // case, so -B is unknown.
    if (c.unknown.empty()) {
      EXPECT_EQ(line.configPath, c.path);
      EXPECT_EQ(line.batch, c.batch);
    }
  }
}

TEST(ChooseSeed, PositiveSeedsAreKeptOthersComeFromTheClock) {
  EXPECT_EQ(ChooseSeed(5), 5);
  EXPECT_EQ(ChooseSeed(1), 1);
  EXPECT_EQ(ChooseSeed(2147483647), 2147483647);
  // 0 and negative values ask for a seed from the clock. The result varies from run to run, so
  // only its range, 1 to 10000, can be checked.
  for (int randseed : {0, -1, -2147483647}) {
    const int seed = ChooseSeed(randseed);
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 10000);
  }
}

// The built program run in a directory of its own, standard input closed.
class ProgramTest : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // args stands outside the quotes so that the shell splits it into words. Input comes from
  // /dev/null, so the prompt for Enter meets the end of input at once and the test does not hang.
  Result Run(const std::string& args) {
    const std::string command = "cd '" + dir_.path() + "' && '" TOVEK_BINARY "' " + args +
                                " </dev/null >'" + capture_.File("out") + "' 2>'" +
                                capture_.File("err") + "'";
    const int raw = std::system(command.c_str());
    Result result;
    // -1 lies outside the range of exit statuses, 0 to 255, so a command that did not end normally
    // cannot pass for one that did.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = capture_.Read("out");
    result.err = capture_.Read("err");
    return result;
  }

  // Four taxa and five columns: two constant, one informative, one autapomorphic and one in no
  // class (every taxon in its own state).
  void WriteData(const std::string& name) {
    dir_.Write(name, "4 5\nt1 AAAAA\nt2 AACCC\nt3 AAAAG\nt4 AAACT\n");
  }

  TempDir dir_;
  // The captured output has a folder of its own, because a test checks that dir_ stays empty after
  // a failed run.
  TempDir capture_;
};

constexpr const char* kBanner =
    "Running serial TOVEK, version 0.951 (Oct 2006)\n\nReading config file ";
constexpr const char* kPrompt = "\n-Press enter to close program.-\n";

TEST_F(ProgramTest, UnknownOptionStopsBeforeAnythingIsRead) {
  // Configuration and data are both valid, so the absence of a log and of a compressed data file
  // can only come from the bad option.
  dir_.Write("tovek.conf", ConfigText().Text());
  WriteData("data.phy");
  const Result r = Run("tovek.conf -x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unknown command line option -x\n");
  EXPECT_FALSE(dir_.Exists("run.screen.log"));
  EXPECT_FALSE(dir_.Exists("data.phy.comp"));
}

TEST_F(ProgramTest, MissingDefaultConfigIsReportedThenWaits) {
  const Result r = Run("");
  EXPECT_EQ(r.status, 1);
  // Without -b the program waits for Enter even after an error, so the prompt follows the report.
  EXPECT_EQ(r.out, std::string("\nERROR: error opening file \"tovek.conf\".\n\n\n") + kPrompt);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ProgramTest, BatchRunLoadsTheDataAndMirrorsTheConsole) {
  dir_.Write("other.conf", ConfigText().General("randseed", "0").Text());
  WriteData("data.phy");
  const Result r = Run("-b other.conf");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(std::string(kBanner) + "other.conf\nReading data file: data.phy...\n", 0),
            0u)
      << r.out;
  // The total is 4 and not 5: it adds 2 constant, 1 informative and 1 autapomorphic, and the
  // column in no class is left out.
  for (const char* line :
       {"\n 2 constant characters.\n", "\n 1 parsimony-informative characters.\n",
        "\n 1 autapomorphic characters.\n", "\n 4 total characters.\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find("Press enter"), std::string::npos);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
  // The log is named after ofprefix, which is known only once the configuration is read, yet it
  // must also hold the lines printed before that.
  EXPECT_EQ(dir_.Read("run.screen.log"), r.out);
  EXPECT_TRUE(dir_.Exists("data.phy.comp"));
}

TEST_F(ProgramTest, LongPrefixAndErrorAfterTheLogIsOpen) {
  // The long prefix checks that the log's name is not cut short.
  const std::string prefix(150, 'p');
  dir_.Write("other.conf",
             ConfigText().General("ofprefix", prefix).General("datafname", "absent.phy").Text());
  const Result r = Run("other.conf -b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            std::string(kBanner) + "other.conf\n\nERROR: data file not found: absent.phy!\n\n\n");
  EXPECT_EQ(dir_.Read(prefix + ".screen.log"), r.out);
}

TEST_F(ProgramTest, RestartLogTakesTheFirstFreeNumber) {
  dir_.Write("tovek.conf", ConfigText().General("ofprefix", "p").General("restart", "1")
                               .General("datafname", "absent.phy").Text());
  // Empty files are enough, since the number depends on the names alone. With 1 and 2 taken, the
  // log gets 3.
  dir_.Write("p.restart1.best.tre", "");
  dir_.Write("p.restart2.best.tre", "");
  const Result r = Run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dir_.Exists("p.restart3.screen.log"));
  EXPECT_FALSE(dir_.Exists("p.screen.log"));
  // The wait comes after the report and is logged as well.
  EXPECT_EQ(dir_.Read("p.restart3.screen.log"), r.out);
  const std::string tail = std::string("\nERROR: data file not found: absent.phy!\n\n\n") + kPrompt;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tovek
