// Checkpoints and restarts through the built program on a small alignment: a restarted search
// continues where the stopped one left off and is the same run every time, a kill at any moment leaves files a restart can
// use, and checkpoint files that do not fit the run are refused with the file named.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::RunProgram;

using testing::Fields;
using testing::Lines;
using testing::ReferenceSubset;

using testing::ConfigText;
using testing::TempDir;

// Run-log lines after generation `after`, without the elapsed seconds.
std::string RunLogAfter(const std::string& log, int after) {
  std::string out;
  for (const std::string& line : Lines(log)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || f[0] == "gen") continue;
    if (f[0] != "Final" && (f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])) ||
                            std::stoi(f[0]) <= after)) {
      continue;
    }
    f[2] = "";
    for (size_t k = 0; k < f.size(); ++k) out += (k ? "\t" : "") + f[k];
    out += "\n";
  }
  return out;
}

// A population checkpoint without the elapsed seconds of its header.
std::string WithoutElapsed(const std::string& pop) {
  std::vector<std::string> lines = Lines(pop);
  if (lines.empty()) return pop;
  std::vector<std::string> f = Fields(lines[0]);
  if (f.size() > 2) f[2] = "";
  std::string out;
  for (size_t k = 0; k < f.size(); ++k) out += (k ? "\t" : "") + f[k];
  out += "\n";
  for (size_t k = 1; k < lines.size(); ++k) out += lines[k] + "\n";
  return out;
}

// The best-tree file without its own name in the PAUP block.
std::string BestTreeWithoutName(const std::string& text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, 10, "gett file=") != 0) out += line + "\n";
  }
  return out;
}

class CheckpointTest : public ::testing::Test {
 protected:
  // Checkpoints every 40 generations (intervals of 20, two stored).
  static ConfigText Config() {
    ConfigText config;
    config.General("randseed", "11")
        .General("enforcetermconditions", "0")
        .General("saveevery", "50")
        .General("writecheckpoints", "1")
        .Master("nindivs", "5")
        .Master("stopgen", "160")
        .Master("stoptime", "1000000")
        .Master("intervallength", "20")
        .Master("intervalstostore", "2")
        .Master("numberofprecreductions", "3")
        .Master("uniqueswapbias", "0.5");
    return config;
  }
  static ConfigText Restart(ConfigText config) {
    config.General("restart", "1");
    return config;
  }

  // Runs the program in dir and returns its console output.
  static std::string Run(const TempDir& dir, const ConfigText& config,
                         const std::string& data = ReferenceSubset(10, 300), int exitStatus = 0) {
    dir.Write("data.phy", data);
    dir.Write("tovek.conf", config.Text());
    EXPECT_EQ(RunProgram(dir.path(), TOVEK_BINARY), exitStatus) << dir.Read("err.txt");
    return dir.Read("out.txt");
  }

  static void CopyCheckpoints(const TempDir& from, const TempDir& to) {
    for (const char* name : {"run.adap.check", "run.pop.check", "run.swaps.check"}) {
      to.Write(name, from.Read(name));
    }
  }
};

// The population file keeps parameters and branch lengths to the printed digits, so a restart
// follows the uninterrupted run only up to that rounding; two restarts from one set are identical.
TEST_F(CheckpointTest, RestartContinuesTheStoppedRunTheSameWayEveryTime) {
  TempDir whole, stopped, again;
  const std::string wholeOut = Run(whole, Config());
  Run(stopped, Config().Master("stopgen", "80"));
  // intervalstostore 2: 201 fixed bytes and 8 + 9 * 12 per stored interval.
  EXPECT_EQ(stopped.Read("run.adap.check").size(), 201u + 116u * 2u);
  const std::string pop80 = stopped.Read("run.pop.check");
  const std::vector<std::string> header = Fields(Lines(pop80)[0]);
  ASSERT_EQ(header.size(), 5u) << pop80;
  EXPECT_EQ(header[1], "80");
  EXPECT_EQ(Lines(pop80).size(), 6u);
  CopyCheckpoints(stopped, again);

  const std::string restartOut = Run(stopped, Restart(Config()));
  const std::string expected = "Reading checkpoint from previous run....\n\n"
                               "Restarting Genetic Algorithm from checkpoint\n"
                               "generation 80, seed " + header[0] + ", best lnL ";
  EXPECT_NE(restartOut.find(expected), std::string::npos) << restartOut;
  EXPECT_EQ(stopped.Read("run.restart1.screen.log"), restartOut);

  // After the checkpoint: the same generations logged, the same best topology and a final
  // score equal to the uninterrupted run's within the rounding of the stored values.
  const std::vector<std::string> restartLog =
      Lines(RunLogAfter(stopped.Read("run.restart1.log00.log"), 80));
  const std::vector<std::string> wholeLog = Lines(RunLogAfter(whole.Read("run.log00.log"), 80));
  ASSERT_EQ(restartLog.size(), wholeLog.size());
  for (size_t k = 0; k < wholeLog.size(); ++k) {
    EXPECT_EQ(Fields(restartLog[k])[0], Fields(wholeLog[k])[0]);
    EXPECT_NEAR(std::stod(Fields(restartLog[k])[1]), std::stod(Fields(wholeLog[k])[1]), 1e-3);
  }
  const auto finalScore = [](const std::string& out) {
    const size_t at = out.find("Final score = ");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? 0.0 : std::stod(out.substr(at + 14));
  };
  EXPECT_NEAR(finalScore(restartOut), finalScore(wholeOut), 1e-3);
  EXPECT_EQ(stopped.Read("run.adap.check").size(), whole.Read("run.adap.check").size());
  EXPECT_FALSE(whole.Read("run.swaps.check").empty());
  EXPECT_EQ(stopped.Read("run.swaps.check"), whole.Read("run.swaps.check"));

  // A second restart from the same files is exactly the same run again.
  const std::string againOut = Run(again, Restart(Config()));
  EXPECT_EQ(RunLogAfter(again.Read("run.restart1.log00.log"), 0),
            RunLogAfter(stopped.Read("run.restart1.log00.log"), 0));
  EXPECT_EQ(BestTreeWithoutName(again.Read("run.restart1.best.tre")),
            BestTreeWithoutName(stopped.Read("run.restart1.best.tre")));
  EXPECT_EQ(finalScore(againOut), finalScore(restartOut));
  EXPECT_EQ(WithoutElapsed(again.Read("run.pop.check")),
            WithoutElapsed(stopped.Read("run.pop.check")));
  EXPECT_EQ(again.Read("run.adap.check"), stopped.Read("run.adap.check"));
  EXPECT_EQ(again.Read("run.swaps.check"), stopped.Read("run.swaps.check"));
}

TEST_F(CheckpointTest, ImageLengthFollowsIntervalsToStoreAndNoSwapFileWithoutBias) {
  TempDir dir;
  Run(dir, Config()
               .Master("stopgen", "20")
               .Master("intervallength", "4")
               .Master("intervalstostore", "5")
               .Master("uniqueswapbias", "0"));
  EXPECT_EQ(dir.Read("run.adap.check").size(), 781u);
  EXPECT_FALSE(dir.Exists("run.swaps.check"));
  EXPECT_EQ(Fields(Lines(dir.Read("run.pop.check"))[0])[1], "20");
  // A restart without a swap bias does not look for the swap file.
  const std::string out = Run(dir, Restart(Config()
                                               .Master("stopgen", "24")
                                               .Master("intervallength", "4")
                                               .Master("intervalstostore", "5")
                                               .Master("uniqueswapbias", "0")));
  EXPECT_NE(out.find("generation 20, seed "), std::string::npos) << out;
  EXPECT_NE(out.find("\nfinished\n"), std::string::npos) << out;
}

TEST_F(CheckpointTest, RefusesFilesThatDoNotFitTheRun) {
  TempDir base;
  Run(base, Config().Master("stopgen", "40"));
  const std::string adap = base.Read("run.adap.check");
  const std::string pop = base.Read("run.pop.check");
  const std::vector<std::string> popLines = Lines(pop);
  std::string otherGeneration = adap;
  otherGeneration[76] = static_cast<char>(otherGeneration[76] + 1);

  const struct {
    const char* name;
    const char* missing;                  // file left out, or null
    const char* file;                     // file replaced, or null
    std::string contents;                 // its new contents
    ConfigText config;
    int taxa;
    std::vector<std::string> message;     // parts of the error message
  } cases[] = {
      {"missing adaptation", "run.adap.check", nullptr, "", Config(), 10,
       {"Could not find checkpoint file run.adap.check!\nEither the previous run was not "
        "writing checkpoints (checkpoint = 0),\nthe file was moved/deleted or the ofprefix "
        "setting\nin the config file was changed."}},
      {"missing population", "run.pop.check", nullptr, "", Config(), 10,
       {"Could not find checkpoint file run.pop.check!"}},
      {"missing swaps", "run.swaps.check", nullptr, "", Config(), 10,
       {"Could not find checkpoint file run.swaps.check!"}},
      {"other nindivs", nullptr, nullptr, "", Config().Master("nindivs", "6"), 10,
       {"run.pop.check holds 5 individuals, but this run has nindivs = 6"}},
      {"other intervalstostore", nullptr, nullptr, "", Config().Master("intervalstostore", "3"),
       10, {"run.adap.check has 433 bytes, but 549 were expected"}},
      {"truncated image", nullptr, "run.adap.check", adap.substr(0, adap.size() - 1), Config(),
       10, {"run.adap.check has 432 bytes, but 433 were expected"}},
      {"image of another generation", nullptr, "run.adap.check", otherGeneration, Config(), 10,
       {"run.adap.check was written at generation 41, but run.pop.check at generation 40"}},
      {"truncated population", nullptr, "run.pop.check", pop.substr(0, pop.size() - 30),
       Config(), 10, {"individual 4 in checkpoint file run.pop.check", "cut short"}},
      {"population without its last line", nullptr, "run.pop.check",
       pop.substr(0, pop.size() - popLines.back().size() - 1), Config(), 10,
       {"run.pop.check holds 4 individuals, but this run has nindivs = 5"}},
      {"malformed header", nullptr, "run.pop.check", "x" + pop, Config(), 10,
       {"The first line of checkpoint file run.pop.check is not a checkpoint header"}},
      {"short header", nullptr, "run.pop.check", pop.substr(pop.find('\t') + 1), Config(), 10,
       {"The first line of checkpoint file run.pop.check is not a checkpoint header (4 numbers"}},
      {"other taxon count", nullptr, nullptr, "", Config(), 11,
       {"The tree of individual 0 in checkpoint file run.pop.check does not fit the data: it "
        "has 10 taxa, but the data file has 11"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CopyCheckpoints(base, dir);
    if (c.missing != nullptr) std::remove(dir.File(c.missing).c_str());
    if (c.file != nullptr) dir.Write(c.file, c.contents);
    const std::string out = Run(dir, Restart(c.config), ReferenceSubset(c.taxa, 300), 1);
    EXPECT_NE(out.find("\nERROR: "), std::string::npos) << c.name << "\n" << out;
    for (const std::string& part : c.message) {
      EXPECT_NE(out.find(part), std::string::npos) << c.name << "\n" << out;
    }
    EXPECT_EQ(out.find("Restarting Genetic Algorithm"), std::string::npos) << c.name;
  }
}

// Checkpoints at every generation, the program killed at arbitrary moments (the restarts too):
// every restart finds a usable set and continues from it.
TEST_F(CheckpointTest, KillAtAnyMomentLeavesAUsableSet) {
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(10, 300));
  const ConfigText endless = Config()
                                 .Master("stopgen", "100000000")
                                 .Master("intervallength", "1")
                                 .Master("intervalstostore", "1");
  std::mt19937 draw(20261222);
  std::uniform_int_distribution<int> delay(1, 40);
  const auto waitFor = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 20000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  int restartsSeen = 0;
  for (int round = 0; round < 6; ++round) {
    const bool restart = round > 0;
    dir.Write("tovek.conf", (restart ? Restart(endless) : endless).Text());
    const std::string outName = "out" + std::to_string(round) + ".txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) == 0 && freopen(outName.c_str(), "w", stdout) != nullptr &&
          freopen("/dev/null", "r", stdin) != nullptr) {
        setenv("OMP_NUM_THREADS", "1", 1);
        execl(TOVEK_BINARY, TOVEK_BINARY, "-b", "tovek.conf", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Running generations: a checkpoint exists, or the restart has read one.
    const bool running = waitFor([&] {
      const std::string out = dir.Read(outName);
      return restart ? out.find("\tgen ") != std::string::npos ||
                           out.find("ERROR") != std::string::npos
                     : dir.Exists("run.pop.check");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(draw)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string out = dir.Read(outName);
    ASSERT_TRUE(running) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << "round " << round << "\n" << out;
    if (restart) {
      EXPECT_NE(out.find("Restarting Genetic Algorithm from checkpoint"), std::string::npos);
      ++restartsSeen;
    }
  }
  EXPECT_EQ(restartsSeen, 5);

  // A last restart runs a few generations past the checkpoint and ends normally.
  const std::string pop = dir.Read("run.pop.check");
  const int generation = std::stoi(Fields(Lines(pop)[0])[1]);
  const std::string out =
      Run(dir, Restart(endless).Master("stopgen", std::to_string(generation + 5)));
  EXPECT_NE(out.find("generation " + std::to_string(generation) + ", seed "), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nfinished\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tovek
