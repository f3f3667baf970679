// Checkpoints and restarts through the built program on a small alignment: a restarted search
// continues where the stopped one left off and is the same run every time, a kill at any moment
// leaves files a restart can use and nothing a restart leaves behind, and checkpoint files that
// are damaged, hold values out of range, or do not fit the run or its data are refused with the
// file named.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "search/checkpoint_files.h"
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

// A population checkpoint without the elapsed seconds of its header and the checksum that
// covers them.
std::string WithoutElapsed(const std::string& withTrailer) {
  const size_t crc = withTrailer.rfind(" crc32=");
  const std::string pop = crc == std::string::npos ? withTrailer : withTrailer.substr(0, crc);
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

// A checkpoint file without its trailer line.
std::string Body(const std::string& file) {
  const size_t at = file.rfind("#tovek-checkpoint ");
  return at == std::string::npos ? file : file.substr(0, at);
}

// The checkpoint file with its body edited and a fresh, valid trailer: contents a checksum cannot
// tell from the program's own.
std::string Edited(const std::string& file, const std::string& kind,
                   const std::function<void(std::string&)>& edit) {
  CheckpointContents contents = OpenCheckpoint(file, kind, "test");
  edit(contents.body);
  return WithTrailer(contents.body, kind, contents.generation, contents.fingerprint);
}

// The image with the double at byte offset `at` replaced.
std::function<void(std::string&)> DoubleAt(size_t at, double value) {
  return [at, value](std::string& image) {
    std::memcpy(&image[at], &value, sizeof value);  // the test machines are little-endian
  };
}

// Names in dir that a killed write leaves: temporary files of atomic writes and checkpoint files
// waiting for their set (".check.<generation>").
std::vector<std::string> Litter(const TempDir& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    const size_t check = name.find(".check.");
    if (name.find(".tmp") != std::string::npos || check != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

// Starts the program in dir with its output to outName; the child's process id.
pid_t Start(const TempDir& dir, const std::string& outName) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) == 0 && freopen(outName.c_str(), "w", stdout) != nullptr &&
        freopen("/dev/null", "r", stdin) != nullptr) {
      setenv("OMP_NUM_THREADS", "1", 1);
      execl(TOVEK_BINARY, TOVEK_BINARY, "-b", "tovek.conf", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return pid;
}

bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 20000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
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
// The same with the model optimized inside the search, whose optimizer keeps nothing between
// precision reductions that a checkpoint would have to hold.
TEST_F(CheckpointTest, RestartContinuesTheStoppedRunTheSameWayEveryTime) {
  for (const char* optimizeModel : {"0", "1"}) {
    SCOPED_TRACE(optimizeModel);
    const auto config = [&] {
      return Config().Master("optimizemodelinsearch", optimizeModel);
    };
    TempDir whole, stopped, again;
    const std::string wholeOut = Run(whole, config());
    Run(stopped, config().Master("stopgen", "80"));
    // intervalstostore 2: 201 fixed bytes and 8 + 9 * 12 per stored interval, then the trailer.
    EXPECT_EQ(Body(stopped.Read("run.adap.check")).size(), 201u + 116u * 2u);
    const std::string pop80 = stopped.Read("run.pop.check");
    const std::vector<std::string> header = Fields(Lines(pop80)[0]);
    ASSERT_EQ(header.size(), 5u) << pop80;
    EXPECT_EQ(header[1], "80");
    EXPECT_EQ(Lines(Body(pop80)).size(), 6u);
    for (const char* name : {"run.adap.check", "run.pop.check", "run.swaps.check"}) {
      const std::vector<std::string> lines = Lines(stopped.Read(name));
      EXPECT_NE(lines.back().find("#tovek-checkpoint "), std::string::npos) << name;
      EXPECT_NE(lines.back().find(" version=1 generation=80 taxa=10 "), std::string::npos) << name;
    }
    CopyCheckpoints(stopped, again);

    const std::string restartOut = Run(stopped, Restart(config()));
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
    const std::string againOut = Run(again, Restart(config()));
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
}

// A starting tree's branch longer than any mutation makes is held to the maximum, stays so while
// only the model mutates, and the restart takes its checkpoint back.
TEST_F(CheckpointTest, RestartTakesBackLongBranchesOfAStartingTree) {
  const auto config = [] {
    return Config()
        .General("streefname", "start.tre")
        .General("refinestart", "0")
        .Master("topoweight", "0")
        .Master("brlenweight", "0")
        .Master("stopgen", "40");
  };
  TempDir dir;
  dir.Write("start.tre",
            "(1:12.5,2:0.1,(3:0.1,(4:0.1,(5:0.1,(6:0.1,(7:0.1,(8:0.1,(9:0.1,10:0.1):0.1):0.1)"
            ":0.1):0.1):0.1):0.1):0.1);\n");
  Run(dir, config());
  ASSERT_NE(dir.Read("run.pop.check").find("1:10.0"), std::string::npos)
      << dir.Read("run.pop.check");
  const std::string out = Run(dir, Restart(config()).Master("stopgen", "80"));
  EXPECT_NE(out.find("Restarting Genetic Algorithm from checkpoint"), std::string::npos) << out;
}

TEST_F(CheckpointTest, ImageLengthFollowsIntervalsToStoreAndNoSwapFileWithoutBias) {
  TempDir dir;
  Run(dir, Config()
               .Master("stopgen", "20")
               .Master("intervallength", "4")
               .Master("intervalstostore", "5")
               .Master("uniqueswapbias", "0"));
  EXPECT_EQ(Body(dir.Read("run.adap.check")).size(), 781u);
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

// The token after the first `key` in the first individual line replaced, or with key ":" the
// first branch length.
std::function<void(std::string&)> FirstIndividual(const std::string& key, const std::string& to) {
  return [key, to](std::string& body) {
    const size_t line = body.find('\n') + 1;
    size_t at = body.find(key, line) + key.size();
    const size_t end = key == ":" ? body.find_first_of(",)", at) : body.find(' ', at);
    body.replace(at, end - at, to);
  };
}

// The data with the lines of taxa a and b swapped, or taxon a renamed, or one base changed.
std::string SwappedTaxa(const std::string& data) {
  std::vector<std::string> lines = Lines(data);
  std::swap(lines[1], lines[2]);
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}
std::string RenamedTaxon(const std::string& data) {
  return data.substr(0, data.find('\n') + 1) + "Renamed" + data.substr(data.find('\n') + 1);
}
std::string ChangedBase(const std::string& data) {
  std::string out = data;
  const size_t at = out.find(' ', out.find('\n') + 1) + 1;
  out[at] = out[at] == 'A' ? 'C' : 'A';
  return out;
}

TEST_F(CheckpointTest, RefusesFilesThatDoNotFitTheRun) {
  TempDir base, later;
  Run(base, Config().Master("stopgen", "40"));
  Run(later, Config().Master("stopgen", "80"));
  const std::string adap = base.Read("run.adap.check");
  const std::string pop = base.Read("run.pop.check");
  const std::string swaps = base.Read("run.swaps.check");
  const std::string data = ReferenceSubset(10, 300);
  std::string flipped = adap;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x10);
  std::string flippedSwaps = swaps;
  flippedSwaps[3] = flippedSwaps[3] == '*' ? '-' : '*';
  // A later format: the trailer says version 2, with a checksum that fits.
  std::string otherVersion = pop.substr(0, pop.rfind("crc32=") + 6);
  otherVersion.replace(otherVersion.find(" version=1 "), 11, " version=2 ");
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx\n",
                crc32(0, reinterpret_cast<const Bytef*>(otherVersion.data()),
                      static_cast<uInt>(otherVersion.size())));
  otherVersion += crc;
  const auto dropLastLine = [](std::string& body) {
    body.erase(body.rfind('\n', body.size() - 2) + 1);
  };
  const std::string damaged = "damaged checkpoint file ";

  const struct {
    const char* name;
    const char* missing;                  // file left out, or null
    const char* file;                     // file replaced, or null
    std::string contents;                 // its new contents
    ConfigText config;
    std::string data;
    std::vector<std::string> message;     // parts of the error message
  } cases[] = {
      {"missing adaptation", "run.adap.check", nullptr, "", Config(), data,
       {"Could not find checkpoint file run.adap.check!\nEither the previous run was not "
        "writing checkpoints (writecheckpoints = 0),\nthe file was moved/deleted or the ofprefix "
        "setting\nin the config file was changed."}},
      {"missing population", "run.pop.check", nullptr, "", Config(), data,
       {"Could not find checkpoint file run.pop.check!"}},
      {"missing swaps", "run.swaps.check", nullptr, "", Config(), data,
       {"Could not find checkpoint file run.swaps.check!"}},
      {"other nindivs", nullptr, nullptr, "", Config().Master("nindivs", "6"), data,
       {"run.pop.check holds 5 individuals, but this run has nindivs = 6"}},
      {"other intervalstostore", nullptr, nullptr, "", Config().Master("intervalstostore", "3"),
       data, {"run.adap.check has 433 bytes, but 549 were expected"}},
      {"image of another generation", nullptr, "run.adap.check", later.Read("run.adap.check"),
       Config(), data,
       {"run.adap.check was written at generation 80, but run.pop.check at generation 40"}},
      // Damage the checksum shows.
      {"truncated image", nullptr, "run.adap.check", adap.substr(0, adap.size() - 1), Config(),
       data, {damaged + "run.adap.check: it does not end in a checkpoint trailer"}},
      {"flipped byte in the image", nullptr, "run.adap.check", flipped, Config(), data,
       {damaged + "run.adap.check: its checksum does not match its contents"}},
      {"image of the earlier format", nullptr, "run.adap.check", Body(adap), Config(), data,
       {damaged + "run.adap.check: it does not end in a checkpoint trailer"}},
      {"truncated population", nullptr, "run.pop.check", pop.substr(0, pop.size() - 30),
       Config(), data, {damaged + "run.pop.check"}},
      {"flipped entry in the swaps", nullptr, "run.swaps.check", flippedSwaps, Config(), data,
       {damaged + "run.swaps.check: its checksum does not match its contents"}},
      {"population in the place of the image", nullptr, "run.adap.check", pop, Config(), data,
       {damaged + "run.adap.check: it holds the population checkpoint, not the adaptation"}},
      {"another format version", nullptr, "run.pop.check", otherVersion, Config(), data,
       {"Checkpoint file run.pop.check has format version 2; this program reads version 1."}},
      // Contents a checksum cannot tell from the program's own.
      {"population without its last line", nullptr, "run.pop.check",
       Edited(pop, "population", dropLastLine), Config(), data,
       {"run.pop.check holds 4 individuals, but this run has nindivs = 5"}},
      {"malformed header", nullptr, "run.pop.check",
       Edited(pop, "population", [](std::string& b) { b = "x" + b; }), Config(), data,
       {"The first line of checkpoint file run.pop.check is not a checkpoint header"}},
      {"short header", nullptr, "run.pop.check",
       Edited(pop, "population", [](std::string& b) { b = b.substr(b.find('\t') + 1); }),
       Config(), data,
       {"The first line of checkpoint file run.pop.check is not a checkpoint header (4 numbers"}},
      {"NaN topology weight", nullptr, "run.adap.check",
       Edited(adap, "adaptation", DoubleAt(80, std::nan(""))), Config(), data,
       {damaged + "run.adap.check: topoWeight is nan"}},
      {"negative precision", nullptr, "run.adap.check",
       Edited(adap, "adaptation", DoubleAt(48, -0.5)), Config(), data,
       {damaged + "run.adap.check: precision is -0.5"}},
      {"probability above 1", nullptr, "run.adap.check",
       Edited(adap, "adaptation", DoubleAt(160, 1.5)), Config(), data,
       {damaged + "run.adap.check: topoProb is 1.5"}},
      {"negative branch length", nullptr, "run.pop.check",
       Edited(pop, "population", FirstIndividual(":", "-0.1")), Config(), data,
       {damaged + "run.pop.check: individual 0 has a branch length of \"-0.1\""}},
      {"base frequency of 0", nullptr, "run.pop.check",
       Edited(pop, "population", FirstIndividual(" b ", "0")), Config(), data,
       {damaged + "run.pop.check: individual 0 has a base frequency of 0"}},
      {"relative rate of 0", nullptr, "run.pop.check",
       Edited(pop, "population", FirstIndividual(" r ", "0")), Config(), data,
       {damaged + "run.pop.check: individual 0 has a relative rate of 0"}},
      // Another data file: its fingerprint differs from the set's.
      {"other taxon count", nullptr, nullptr, "", Config(), ReferenceSubset(11, 300),
       {"run.adap.check was written for other data than this run's: the checkpoint's data have "
        "10 taxa, this data file has 11"}},
      {"other taxa", nullptr, nullptr, "", Config(), RenamedTaxon(data),
       {"run.adap.check was written for other data than this run's: the taxon names differ"}},
      {"the same taxa in another order", nullptr, nullptr, "", Config(), SwappedTaxa(data),
       {"run.adap.check was written for other data than this run's: the same taxa are in "
        "another order"}},
      {"one base changed", nullptr, nullptr, "", Config(), ChangedBase(data),
       {"run.adap.check was written for other data than this run's: the sequences differ"}},
      {"half the sites", nullptr, nullptr, "", Config(), ReferenceSubset(10, 150),
       {"run.adap.check was written for other data than this run's: the checkpoint's data have "
        "300 sites, this data file has 150"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CopyCheckpoints(base, dir);
    if (c.missing != nullptr) std::remove(dir.File(c.missing).c_str());
    if (c.file != nullptr) dir.Write(c.file, c.contents);
    const std::string out = Run(dir, Restart(c.config), c.data, 1);
    EXPECT_NE(out.find("\nERROR: "), std::string::npos) << c.name << "\n" << out;
    for (const std::string& part : c.message) {
      EXPECT_NE(out.find(part), std::string::npos) << c.name << "\n" << out;
    }
    EXPECT_EQ(out.find("Restarting Genetic Algorithm"), std::string::npos) << c.name;
  }
}

// What a killed run leaves of its own is removed by the restart: the temporary files of
// interrupted writes and checkpoint files of sets that were never completed. Other files, and
// files of other prefixes, stay.
TEST_F(CheckpointTest, RestartRemovesWhatKilledRunsLeftBehind) {
  TempDir dir;
  Run(dir, Config().Master("stopgen", "40"));
  const std::vector<std::string> litter = {"run.best.tre.tmpAb12Cd", "run.pop.check.tmp0aZ9xQ",
                                           "run.adap.check.80", "run.swaps.check.120"};
  const std::vector<std::string> kept = {"other.best.tre.tmpAb12Cd", "run.notes",
                                         "run.adap.check.x1", "run.tmpAAAAAA", "run.best.tre"};
  for (const std::string& name : litter) dir.Write(name, "partial");
  for (const std::string& name : {kept[0], kept[1], kept[2], kept[3]}) dir.Write(name, "mine");
  const std::string out = Run(dir, Restart(Config()).Master("stopgen", "44"));
  EXPECT_NE(out.find("Restarting Genetic Algorithm from checkpoint"), std::string::npos) << out;
  for (const std::string& name : litter) EXPECT_FALSE(dir.Exists(name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(dir.Exists(name)) << name;
}

// Checkpoints and best trees at every generation, the program killed at arbitrary moments (the
// restarts too, so kills fall into the writing of checkpoints and of the best tree): every
// restart finds a usable set and continues from it, and the last one leaves nothing behind.
TEST_F(CheckpointTest, KillAtAnyMomentLeavesAUsableSet) {
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(10, 300));
  const ConfigText endless = Config()
                                 .General("saveevery", "1")
                                 .Master("stopgen", "100000000")
                                 .Master("intervallength", "1")
                                 .Master("intervalstostore", "1");
  std::mt19937 draw(20261222);
  std::uniform_int_distribution<int> delay(1, 40);
  int restartsSeen = 0;
  for (int round = 0; round < 6; ++round) {
    const bool restart = round > 0;
    dir.Write("tovek.conf", (restart ? Restart(endless) : endless).Text());
    const std::string outName = "out" + std::to_string(round) + ".txt";
    const pid_t pid = Start(dir, outName);
    ASSERT_GT(pid, 0);
    // Running generations: a checkpoint exists, or the restart has read one.
    const bool running = WaitFor([&] {
      const std::string out = dir.Read(outName);
      return restart ? out.find("\tgen ") != std::string::npos ||
                           out.find("ERROR") != std::string::npos
                     : dir.Exists("run.pop.check");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(draw)));
    Kill(pid);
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
  EXPECT_EQ(Litter(dir), std::vector<std::string>{});
}

// A bootstrap series killed at arbitrary moments leaves a complete tree file: every replicate
// line whole and the closing "end;" in place.
TEST_F(CheckpointTest, KilledBootstrapSeriesLeavesACompleteTreeFile) {
  std::mt19937 draw(20261224);
  std::uniform_int_distribution<int> delay(1, 60);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    dir.Write("data.phy", ReferenceSubset(10, 300));
    dir.Write("tovek.conf", Config()
                                .General("writecheckpoints", "0")
                                .Master("stopgen", "3")
                                .Master("bootstrapreps", "100000")
                                .Text());
    const pid_t pid = Start(dir, "out.txt");
    ASSERT_GT(pid, 0);
    const bool running = WaitFor(
        [&] { return dir.Read("out.txt").find("finished with bootstrap rep 2") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(draw)));
    Kill(pid);
    ASSERT_TRUE(running) << dir.Read("out.txt");
    const std::string trees = dir.Read("run.boot.tre");
    ASSERT_GE(trees.size(), 5u);
    EXPECT_EQ(trees.substr(trees.size() - 5), "end;\n") << trees.substr(trees.size() - 200);
    int replicates = 0;
    for (const std::string& line : Lines(trees)) {
      if (line.compare(0, 14, "  tree bootrep") != 0) continue;
      ++replicates;
      EXPECT_EQ(line.compare(14, std::to_string(replicates).size() + 1,
                             std::to_string(replicates) + "="),
                0)
          << line;
      EXPECT_EQ(line.back(), ';') << line;
    }
    EXPECT_GE(replicates, 2);
    EXPECT_EQ(Litter(dir), std::vector<std::string>{});
  }
}

// The tree log of a search killed at arbitrary moments is complete too: every tree line whole, in
// generation order, and the closing "end;" in place.
TEST_F(CheckpointTest, KilledSearchLeavesACompleteTreeLog) {
  std::mt19937 draw(20261225);
  std::uniform_int_distribution<int> delay(1, 60);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    dir.Write("data.phy", ReferenceSubset(10, 300));
    dir.Write("tovek.conf", Config()
                                .General("writecheckpoints", "0")
                                .General("outputeachbettertopology", "1")
                                .Master("stopgen", "100000000")
                                .Text());
    const pid_t pid = Start(dir, "out.txt");
    ASSERT_GT(pid, 0);
    const bool running = WaitFor([&] {
      const std::string log = dir.Read("run.treelog00.log");
      size_t lines = 0;
      for (size_t at = log.find("  tree gen"); at != std::string::npos;
           at = log.find("  tree gen", at + 1)) {
        ++lines;
      }
      return lines >= 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(draw)));
    Kill(pid);
    ASSERT_TRUE(running) << dir.Read("out.txt");
    const std::string trees = dir.Read("run.treelog00.log");
    ASSERT_GE(trees.size(), 5u);
    EXPECT_EQ(trees.substr(trees.size() - 5), "end;\n") << trees.substr(trees.size() - 200);
    int previous = -1;
    int count = 0;
    for (const std::string& line : Lines(trees)) {
      if (line.compare(0, 10, "  tree gen") != 0) continue;
      ++count;
      const int generation = std::stoi(line.substr(10));
      EXPECT_GT(generation, previous) << line;
      previous = generation;
      EXPECT_EQ(line.back(), ';') << line;
    }
    EXPECT_GE(count, 2);
  }
}

}  // namespace
}  // namespace tovek
