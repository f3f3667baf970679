// The end of a run cut short during the final optimization, through the built program: an
// interrupt during the final passes or model rounds, and the time limit.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/terminal_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::Fields;
using testing::Lines;
using testing::StartsWith;
using testing::TempDir;
using testing::TerminalRun;

double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The 54 taxa under flexible rates: after a short search the model rounds take dozens of rounds,
// long enough to be interrupted in.
ConfigText FinalStageConfig(const char* stopgen, const char* stoptime) {
  ConfigText config;
  config.General("datafname", "phyml54.phy")
      .General("logevery", "1")
      .General("randseed", "3")
      .General("outputmostlyuselessfiles", "0")
      .General("enforcetermconditions", "0")
      .General("ratehetmodel", "flex")
      .General("numratecats", "4")
      .General("invariantsites", "none")
      .Master("stopgen", stopgen)
      .Master("stoptime", stoptime);
  return config;
}

// The score the outputs carry must be the one the final optimization reached when it stopped:
// the last round's (or pass's) line, the best-tree file, the run log's Final line and the report.
void CheckResultsAreTheLastReached(const TempDir& dir, const std::string& out) {
  double reached = std::nan("");
  for (const std::string& line : Lines(out)) {
    if (StartsWith(line, "\tround ") || StartsWith(line, "\tpass ")) {
      std::istringstream in(line);
      std::string word;
      int number = 0;
      in >> word >> number >> reached;
    }
  }
  ASSERT_FALSE(std::isnan(reached)) << out;
  const std::string best = dir.Read("run.best.tre");
  EXPECT_NEAR(NumberAfter(best, "tree best = [&U]["), reached, 1e-3) << best;
  std::string finalScore;
  for (const std::string& line : Lines(dir.Read("run.log00.log"))) {
    if (StartsWith(line, "Final\t")) finalScore = Fields(line)[1];
  }
  ASSERT_FALSE(finalScore.empty());
  EXPECT_NEAR(std::stod(finalScore), reached, 1e-3);
  EXPECT_NEAR(NumberAfter(dir.Read("run.report.txt"), "Log-likelihood of the tree: "), reached,
              1e-3);
  EXPECT_NE(out.find("Best tree: run.best.tre.phy (Newick), run.best.tre (NEXUS), lnL = "),
            std::string::npos);
}

// An interrupt during the final optimization, the first after a search that ended by itself or
// the second after a confirmed one, stops the passes or rounds where they are: every output has
// the score and model reached by then, with the interrupted-run notes, and the status is 130.
TEST(FinalOptimizationInterrupt, StopsTheRoundsAndWritesWhatTheyReached) {
  const struct {
    bool confirmedFirst;
    const char* waitFor;
  } cases[] = {
      {false, "Optimizing the model parameters with the branch lengths..."},
      {true, "Performing final branch optimization..."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("phyml54.phy", ReadFile(TOVEK_TEST_DATA_DIR "/ref/phyml54.phy"));
    dir.Write("tovek.conf",
              FinalStageConfig(c.confirmedFirst ? "100000000" : "20", "1000000").Text());
    TerminalRun run(dir.path(), TOVEK_BINARY);
    ASSERT_TRUE(run.started());
    if (c.confirmedFirst) {
      ASSERT_TRUE(TerminalRun::WaitFor(
          [&] { return dir.Read("run.log00.log").find("\n10\t") != std::string::npos; }, 60000))
          << dir.Read("out.txt");
      ASSERT_TRUE(run.InterruptAndAnswer('y', 30000)) << "the question never came";
    }
    ASSERT_TRUE(TerminalRun::WaitFor(
        [&] { return dir.Read("out.txt").find(c.waitFor) != std::string::npos; }, 60000))
        << dir.Read("out.txt");
    run.Interrupt();
    int status = 0;
    ASSERT_TRUE(run.Finish(60000, &status)) << c.confirmedFirst;
    const std::string out = dir.Read("out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status << out;
    EXPECT_EQ(WEXITSTATUS(status), 130) << out;
    EXPECT_NE(out.find("Interrupt: the final optimization stops here, with the score and model "
                       "reached so far."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NOTE: ***Run was terminated before termination condition was reached!"),
              std::string::npos);
    EXPECT_EQ(out.find("Press enter"), std::string::npos);
    const std::string best = dir.Read("run.best.tre");
    EXPECT_NE(best.find("[NOTE: TOVEK Run was terminated"), std::string::npos);
    EXPECT_NE(dir.Read("run.report.txt").find("NOTE: an interrupt stopped the final optimization"),
              std::string::npos);
    EXPECT_TRUE(dir.Exists("run.best.svg"));
    CheckResultsAreTheLastReached(dir, out);
  }
}

// The time limit keeps a reserve for the final optimization; when the limit is reached all the
// same, the passes and rounds stop there and the run ends normally with what it had.
TEST(FinalOptimizationInterrupt, TimeLimitStopsTheFinalRounds) {
  TempDir dir;
  dir.Write("phyml54.phy", ReadFile(TOVEK_TEST_DATA_DIR "/ref/phyml54.phy"));
  dir.Write("tovek.conf", FinalStageConfig("100000000", "0").Text());
  ASSERT_EQ(testing::RunProgram(dir.path(), TOVEK_BINARY, 1), 0) << dir.Read("err.txt");
  const std::string out = dir.Read("out.txt");
  EXPECT_NE(out.find("time limit of 0 seconds reached...\nCurrent score = "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Performing final branch optimization...\ntime limit of 0 seconds reached: "
                     "the final optimization stops here.\nFinal score = "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\tpass 1 "), std::string::npos);
  EXPECT_EQ(out.find("Optimizing the model parameters"), std::string::npos);
  EXPECT_EQ(out.find("NOTE: ***Run was terminated"), std::string::npos);
  const double score = NumberAfter(out, "Final score = ");
  EXPECT_NEAR(NumberAfter(dir.Read("run.best.tre"), "tree best = [&U]["), score, 1e-3);
  const std::string report = dir.Read("run.report.txt");
  EXPECT_NEAR(NumberAfter(report, "Log-likelihood of the tree: "), score, 1e-3);
  EXPECT_NE(report.find("NOTE: the time limit ended the final optimization"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace tovek
