// The search followed by a bootstrap series, through the built program: its files, support values
// that are the split frequencies of the written replicates, the resume of a killed series, and the
// standalone support mode on trees from another program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"
#include "tree/newick.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::Lines;
using testing::ReferenceSubset;
using testing::ReportedFiles;
using testing::RunProgram;
using testing::StartsWith;
using testing::TempDir;

const std::vector<std::string> kSupportFiles = {"run.boot.tre",      "run.boot.tre.phy",
                                                "run.support.tre",   "run.support.nwk",
                                                "run.support.tbe.nwk", "run.mr.nwk",
                                                "run.mre.nwk"};

ConfigText SeriesConfig(const std::string& replicates) {
  ConfigText config;
  config.General("randseed", "5")
      .General("enforcetermconditions", "0")
      .General("writecheckpoints", "1")
      .Master("nindivs", "4")
      .Master("stopgen", "30")
      .Master("stoptime", "1000000")
      .Master("intervallength", "10")
      .Master("intervalstostore", "1")
      .Master("bootstrapreps", replicates)
      .Master("bootstrapmode", "withsearch");
  return config;
}

// Taxon sets below each inner node of a tree read back from a file, with the node's label.
std::map<std::set<std::string>, std::string> LabelledClades(const PlainTree& tree) {
  std::vector<std::set<std::string>> below(tree.nodes.size());
  std::map<std::set<std::string>, std::string> clades;
  for (int v : tree.PostOrder()) {
    if (tree.IsTip(v)) below[v].insert(tree.nodes[v].name);
    if (tree.nodes[v].parent >= 0) {
      below[tree.nodes[v].parent].insert(below[v].begin(), below[v].end());
      if (!tree.IsTip(v)) clades[below[v]] = tree.nodes[v].name;
    }
  }
  return clades;
}

// The side of a split without `first`, given either side.
std::set<std::string> Side(const std::set<std::string>& side, const std::set<std::string>& all,
                           const std::string& first) {
  if (!side.count(first)) return side;
  std::set<std::string> other;
  for (const std::string& name : all) {
    if (!side.count(name)) other.insert(name);
  }
  return other;
}

// Every labelled branch of the support tree carries the percentage of replicates holding its split,
// counted here from the Newick replicate file with plain sets.
void CheckProportions(const std::string& supportFile, const std::string& replicateFile,
                      const std::vector<std::string>& names) {
  const std::set<std::string> all(names.begin(), names.end());
  const std::vector<PlainTree> replicates = ReadTreeFile(replicateFile);
  std::map<std::set<std::string>, int> counts;
  for (const PlainTree& tree : replicates) {
    std::set<std::set<std::string>> seen;
    for (const auto& clade : LabelledClades(tree)) seen.insert(Side(clade.first, all, names[0]));
    for (const auto& split : seen) ++counts[split];
  }
  const PlainTree best = ReadTreeFile(supportFile)[0];
  int labelled = 0;
  for (const auto& clade : LabelledClades(best)) {
    const std::set<std::string> split = Side(clade.first, all, names[0]);
    if (split.size() < 2 || split.size() > names.size() - 2) continue;
    const int expected = static_cast<int>(
        std::lround(100.0 * counts[split] / static_cast<double>(replicates.size())));
    EXPECT_EQ(clade.second, std::to_string(expected));
    ++labelled;
  }
  EXPECT_EQ(labelled, static_cast<int>(names.size()) - 3);
}

// The report lists exactly the files in dir that start with the prefix, but for the compressed
// copy of the data.
void CheckReportListsEveryFile(const TempDir& dir, const std::string& report) {
  const std::vector<std::string> listed = ReportedFiles(report);
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (StartsWith(name, "run.") && name.find(".comp") == std::string::npos) present.insert(name);
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), present) << report;
  EXPECT_EQ(listed.size(), present.size()) << "a file listed twice\n" << report;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(BootstrapWithSearch, BestTreeReplicatesSupportAndConsensus) {
  TempDir dir;
  std::vector<std::string> names;
  dir.Write("data.phy", ReferenceSubset(10, 400, &names));
  dir.Write("tovek.conf", SeriesConfig("6").Text());
  ASSERT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt");
  const std::string out = dir.Read("out.txt");
  // The search first, as a plain run prints it, then the series.
  const size_t search = out.find("Running Genetic Algorithm with initial seed=5");
  const size_t first = out.find("bootstrap replicate 1 (seed ");
  ASSERT_NE(search, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(search, first);
  EXPECT_LT(out.find("Final score = "), first);
  EXPECT_NE(out.find("finished with bootstrap rep 6"), std::string::npos);
  EXPECT_TRUE(dir.Exists("run.best.tre"));
  for (const std::string& file : kSupportFiles) EXPECT_TRUE(dir.Exists(file)) << file;

  EXPECT_EQ(ReadTreeFile(dir.File("run.boot.tre")).size(), 6u);
  const std::string boot = dir.Read("run.boot.tre");
  EXPECT_EQ(boot.substr(boot.size() - 5), "end;\n");
  EXPECT_EQ(Lines(dir.Read("run.boot.tre.phy")).size(), 6u);
  CheckProportions(dir.File("run.support.nwk"), dir.File("run.boot.tre.phy"), names);

  // The support trees are the search's best tree: the same splits as the best-tree file.
  PlainTree best = ReadTreeFile(dir.File("run.best.tre"))[0];
  PlainTree supported = ReadTreeFile(dir.File("run.support.nwk"))[0];
  std::set<std::set<std::string>> a;
  std::set<std::set<std::string>> b;
  const std::set<std::string> all(names.begin(), names.end());
  for (const auto& c : LabelledClades(best)) a.insert(Side(c.first, all, names[0]));
  for (const auto& c : LabelledClades(supported)) b.insert(Side(c.first, all, names[0]));
  EXPECT_EQ(a, b);

  // NEXUS support: both measures on every inner branch of the best tree, FigTree style.
  const std::string nexus = dir.Read("run.support.tre");
  EXPECT_TRUE(StartsWith(nexus, "#NEXUS\n\nbegin trees;\n"));
  const std::string bestLine = nexus.substr(nexus.find("  tree best = [&U] "));
  const std::string line = bestLine.substr(0, bestLine.find('\n'));
  size_t comments = 0;
  for (size_t at = line.find("[&support="); at != std::string::npos;
       at = line.find("[&support=", at + 1)) {
    ++comments;
    EXPECT_NE(line.find(",tbe=", at), std::string::npos);
  }
  EXPECT_EQ(comments, names.size() - 3);
  EXPECT_NE(nexus.find("  tree mr = [&U] "), std::string::npos);
  EXPECT_NE(nexus.find("  tree mre = [&U] "), std::string::npos);
  // The extended consensus holds at least the majority splits (it is resolved as far as the
  // replicates' compatible splits allow).
  const PlainTree mr = ReadTreeFile(dir.File("run.mr.nwk"))[0];
  const PlainTree mre = ReadTreeFile(dir.File("run.mre.nwk"))[0];
  EXPECT_LE(LabelledClades(mre).size(), names.size() - 3);
  EXPECT_GE(LabelledClades(mre).size(), LabelledClades(mr).size());

  // The picture of the best tree carries both values at every inner branch (which branch: the
  // output check, which reads it as XML).
  EXPECT_EQ(Count(dir.Read("run.best.svg"), "<text class=\"support\""), names.size() - 3);
  // The report, written at the end: the search's tree and model, the series, every file.
  const std::string report = dir.Read("run.report.txt");
  EXPECT_NE(report.find("Log-likelihood of the tree: "), std::string::npos) << report;
  EXPECT_NE(report.find("Rate parameter R:"), std::string::npos) << report;
  EXPECT_NE(report.find("\nBootstrap replicates: 6 (6 requested)\n"
                        "How the series ended: all 6 replicates finished\n"),
            std::string::npos)
      << report;
  CheckReportListsEveryFile(dir, report);
}

// Tree text with every ":length" removed.
std::string WithoutLengths(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] != ',' && text[i + 1] != ')' && text[i + 1] != ';') {
      ++i;
    }
  }
  return out;
}

// Starts the program in dir and kills it once `ready` holds.
void RunAndKill(const TempDir& dir, const std::function<bool()>& ready) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("OMP_NUM_THREADS", "1", 1);
    if (!freopen("/dev/null", "r", stdin) || !freopen("out.txt", "w", stdout)) _exit(127);
    execl(TOVEK_BINARY, TOVEK_BINARY, "-b", "tovek.conf", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Killed during the series, the run continues at the next unfinished replicate; killed during the
// search, it continues the search from its checkpoint. Either way it ends with the files of a run
// that was never stopped.
TEST(BootstrapWithSearch, KilledRunResumesWithTheFilesOfAnUnstoppedOne) {
  std::vector<std::string> names;
  const std::string data = ReferenceSubset(10, 400, &names);
  ConfigText config = SeriesConfig("12");
  config.Master("stopgen", "300");
  TempDir whole;
  whole.Write("data.phy", data);
  whole.Write("tovek.conf", config.Text());
  ASSERT_EQ(RunProgram(whole.path(), TOVEK_BINARY), 0) << whole.Read("err.txt");

  for (bool inSeries : {true, false}) {
    SCOPED_TRACE(inSeries ? "killed during the series" : "killed during the search");
    TempDir killed;
    killed.Write("data.phy", data);
    killed.Write("tovek.conf", config.Text());
    RunAndKill(killed, [&] {
      return inSeries ? Lines(killed.Read("run.boot.tre.phy")).size() >= 3
                      : killed.Exists("run.pop.check");
    });
    const size_t kept = Lines(killed.Read("run.boot.tre.phy")).size();
    if (inSeries) {
      ASSERT_GE(kept, 3u);
      ASSERT_LT(kept, 12u) << "the run ended before it was killed";
      // A replicate line cut short by the kill is not a finished replicate.
      std::ofstream(killed.File("run.boot.tre"), std::ios::app)
          << "  tree bootrep" << kept + 1 << "= [&U] [-1234.5 r 1";
    } else {
      ASSERT_FALSE(killed.Exists("run.boot.ckp")) << "the search ended before it was killed";
    }
    ConfigText restart = config;
    restart.General("restart", "1");
    killed.Write("tovek.conf", restart.Text());
    ASSERT_EQ(RunProgram(killed.path(), TOVEK_BINARY), 0) << killed.Read("err.txt");
    const std::string out = killed.Read("out.txt");
    if (inSeries) {
      EXPECT_NE(out.find("continuing the bootstrap series after replicate " + std::to_string(kept)),
                std::string::npos)
          << out;
      // No replicate runs twice, and the search does not run again.
      for (size_t r = 1; r <= kept; ++r) {
        EXPECT_EQ(out.find("bootstrap replicate " + std::to_string(r) + " ("), std::string::npos);
      }
      EXPECT_EQ(out.find("Running Genetic Algorithm"), std::string::npos);
    } else {
      EXPECT_NE(out.find("Restarting Genetic Algorithm from checkpoint"), std::string::npos);
      EXPECT_NE(out.find("bootstrap replicate 1 ("), std::string::npos);
    }
    // The report of the run that finished the series: the search's report (the earlier run's,
    // when that run searched) followed by the whole series.
    const std::string report = killed.Read("run.restart1.report.txt");
    if (inSeries) {
      const std::string earlier = killed.Read("run.report.txt");
      const size_t files = earlier.find("Analysis results written to:\n");
      ASSERT_NE(files, std::string::npos) << earlier;
      EXPECT_EQ(report.substr(0, files), earlier.substr(0, files));
    } else {
      EXPECT_NE(report.find("Type of analysis: tree search by a genetic algorithm (maximum "
                            "likelihood), restarted from checkpoints\n"),
                std::string::npos)
          << report;
    }
    EXPECT_NE(report.find("\nBootstrap replicates: 12 (12 requested)\n"
                          "How the series ended: all 12 replicates finished\n"),
              std::string::npos)
        << report;
    for (const std::string& file : ReportedFiles(report)) EXPECT_TRUE(killed.Exists(file)) << file;
    // A search continued from its checkpoint may end with branch lengths that differ in the last
    // written digit; the replicates and every support value are the same.
    for (const std::string& file : kSupportFiles) {
      if (inSeries || StartsWith(file, "run.boot.")) {
        EXPECT_EQ(killed.Read(file), whole.Read(file)) << file;
      } else {
        EXPECT_EQ(WithoutLengths(killed.Read(file)), WithoutLengths(whole.Read(file))) << file;
      }
    }
  }
}

// The search keeps its own stop rule (here none can be met before stopgen); each replicate stops
// once its topology has gone bootstrapgenthresh generations without improvement at the final
// precision, however small the score threshold.
TEST(BootstrapWithSearch, ReplicatesStopByTheirOwnRule) {
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(10, 400));
  ConfigText config = SeriesConfig("2");
  config.General("enforcetermconditions", "1")
      .General("genthreshfortopoterm", "100000")
      .General("scorethreshforterm", "0")
      .Master("stopgen", "500")
      .Master("bootstrapgenthresh", "40")
      .Master("bootstrapprecreductions", "2");
  dir.Write("tovek.conf", config.Text());
  ASSERT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt");
  const std::string out = dir.Read("out.txt");
  const size_t series = out.find("bootstrap replicate 1 (");
  ASSERT_NE(series, std::string::npos) << out;
  const std::string search = out.substr(0, series);
  EXPECT_EQ(search.find("Reached termination condition!"), std::string::npos);
  EXPECT_NE(search.find("\t500 "), std::string::npos);
  const std::string replicates = out.substr(series);
  size_t stops = 0;
  for (size_t at = replicates.find("Reached termination condition!"); at != std::string::npos;
       at = replicates.find("Reached termination condition!", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 2u) << replicates;
  // Two reductions of the precision in each replicate, and the rule's count on the status line.
  size_t reductions = 0;
  for (size_t at = replicates.find("opt. precision reduced"); at != std::string::npos;
       at = replicates.find("opt. precision reduced", at + 1)) {
    ++reductions;
  }
  EXPECT_EQ(reductions, 4u);
  EXPECT_NE(replicates.find("/40\n"), std::string::npos);
}

// Six taxa whose replicates all agree: the first test, after 50 replicates, stops the series.
TEST(BootstrapWithSearch, AutoStopsOnceTheConsensusHasConverged) {
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(6, 1998));
  dir.Write("tovek.conf", SeriesConfig("auto").Text());
  ASSERT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt");
  const std::string out = dir.Read("out.txt");
  EXPECT_NE(out.find("bootstopping test after 50 replicates: mean weighted RF distance 0.00%, "
                     "100 of 100 permutations within 3%: converged\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("bootstrap replicate 51 ("), std::string::npos);
  EXPECT_EQ(Lines(dir.Read("run.boot.tre.phy")).size(), 50u);
  EXPECT_TRUE(dir.Exists("run.support.nwk"));
  EXPECT_NE(dir.Read("run.report.txt")
                .find("\nBootstrap replicates: 50 (bootstopping, at most 1000)\nHow the series "
                      "ended: bootstopping: the extended majority-rule consensus converged after "
                      "50 replicates\n"),
            std::string::npos)
      << dir.Read("run.report.txt");
}

TEST(BootstrapWithSearch, SettingsThatCannotWork) {
  struct Case {
    const char* reps;
    const char* mode;
    const char* expected;
  };
  const Case cases[] = {
      {"0", "withsearch", "bootstrapmode = withsearch needs bootstrapreps"},
      {"5", "both", "bootstrapmode = both (at line "},
      {"auto", "replicates", "bootstrapreps = auto needs bootstrapmode = withsearch"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("data.phy", ReferenceSubset(6, 50));
    ConfigText config = SeriesConfig(c.reps);
    config.Master("bootstrapmode", c.mode);
    dir.Write("tovek.conf", config.Text());
    EXPECT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 1);
    EXPECT_NE(dir.Read("out.txt").find(c.expected), std::string::npos) << dir.Read("out.txt");
  }
}

// `tovek --support TREE REPLICATES PREFIX` in dir; the exit status.
int RunSupport(const TempDir& dir, const std::string& tree, const std::string& replicates) {
  const std::string command = "cd '" + dir.path() + "' && '" + TOVEK_BINARY + "' --support '" +
                              tree + "' '" + replicates + "' out </dev/null >out.txt 2>err.txt";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandaloneSupport, MapsForeignNewickReplicatesOntoATree) {
  const std::string data = std::string(TOVEK_TEST_DATA_DIR) + "/support/";
  TempDir dir;
  ASSERT_EQ(RunSupport(dir, data + "reference.nwk", data + "replicates.nwk"), 0)
      << dir.Read("out.txt");
  for (const char* file : {"out.support.tre", "out.support.nwk", "out.support.tbe.nwk",
                           "out.mr.nwk", "out.mre.nwk"}) {
    EXPECT_TRUE(dir.Exists(file)) << file;
  }
  std::vector<std::string> names = TipNames(ReadTreeFile(data + "reference.nwk")[0]);
  std::sort(names.begin(), names.end());
  CheckProportions(dir.File("out.support.nwk"), data + "replicates.nwk", names);

  // A replicate with a taxon the tree lacks: the file and the tree are named.
  dir.Write("bad.nwk", "(t01,t02,(t03,t04));\n");
  EXPECT_EQ(RunSupport(dir, data + "reference.nwk", dir.File("bad.nwk")), 1);
  EXPECT_NE(dir.Read("out.txt").find("tree 1 of " + dir.File("bad.nwk") + " lacks 20 taxa"),
            std::string::npos)
      << dir.Read("out.txt");
}

}  // namespace
}  // namespace tovek
