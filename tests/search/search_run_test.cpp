// Whole searches through the built program on a small alignment: the files a run leaves, the
// ways a search ends, and the same files from the same seed on any number of threads.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/program_run.h"
#include "support/terminal_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::RunProgram;

using testing::Fields;
using testing::Lines;
using testing::ReferenceSubset;
using testing::StartsWith;
using testing::TerminalRun;

using testing::ConfigText;
using testing::TempDir;

constexpr int kTaxa = 10;

// The number after the first occurrence of key, or NaN.
double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

// The text with the tab-separated field `column` of every line blanked (elapsed seconds).
std::string WithoutColumn(const std::string& text, size_t column) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> fields = Fields(line);
    if (fields.size() > column) fields[column] = "";
    for (size_t k = 0; k < fields.size(); ++k) out += (k ? "\t" : "") + fields[k];
    out += "\n";
  }
  return out;
}

// The screen without the clock: the "Time used" line and the status lines' elapsed times.
std::string WithoutTimeUsed(const std::string& text) {
  std::string out;
  const std::regex elapsed("\\b\\d+:\\d\\d:\\d\\d\\b");
  for (const std::string& line : Lines(text)) {
    if (!StartsWith(line, "Time used = ") && !StartsWith(line, "Threads: ")) out += std::regex_replace(line, elapsed, "[elapsed]") + "\n";
  }
  return out;
}

// Taxon numbers of a tree description (numbers not inside a branch length), in order.
std::vector<int> TaxonNumbers(const std::string& description) {
  std::vector<int> numbers;
  for (size_t i = 0; i < description.size(); ++i) {
    const char c = description[i];
    if ((c == '(' || c == ',') && i + 1 < description.size() && std::isdigit(description[i + 1])) {
      numbers.push_back(std::atoi(description.c_str() + i + 1));
    }
  }
  return numbers;
}

// The ten taxa's rows followed by two more copies of the alignment with the rows taken from
// other taxa: about 2,400 patterns, enough for every pattern loop (the Newton steps included) to
// be shared out over threads, so the thread-count comparison below means something.
std::string ReferenceBlocks(int taxa) {
  std::ifstream in(TOVEK_TEST_DATA_DIR "/ref/vertebrates17.phy");
  int allTaxa = 0, sites = 0;
  in >> allTaxa >> sites;
  std::vector<std::string> rowNames(static_cast<size_t>(allTaxa)), rows(rowNames.size());
  for (int i = 0; i < allTaxa; ++i) in >> rowNames[i] >> rows[i];
  std::string text = std::to_string(taxa) + " " + std::to_string(3 * sites) + "\n";
  for (int i = 0; i < taxa; ++i) {
    text += rowNames[i] + " " + rows[i] + rows[(i + 7) % allTaxa] + rows[(i + 4) % allTaxa] + "\n";
  }
  return text;
}

class SearchRunTest : public ::testing::Test {
 protected:
  // All sites of the ten taxa: about a thousand patterns, too few to split any loop, so the runs
  // of the layout and stop-rule tests take one thread.
  SearchRunTest() { data_ = ReferenceSubset(kTaxa, 1998, &names_); }

  // A configuration that keeps every output file and ends by stopgen.
  static ConfigText Config() {
    ConfigText config;
    config.General("randseed", "11")
        .General("outputeachbettertopology", "1")
        .General("outputmostlyuselessfiles", "1")
        .General("outputphyliptree", "1")
        .General("enforcetermconditions", "0")
        .General("saveevery", "50")
        .Master("nindivs", "5")
        .Master("stopgen", "120")
        .Master("stoptime", "1000000")
        .Master("intervallength", "20")
        .Master("intervalstostore", "2")
        .Master("numberofprecreductions", "3")
        .Master("uniqueswapbias", "0.5");
    return config;
  }

  // Runs the program in dir with the configuration on that many threads; its console output.
  std::string Run(const TempDir& dir, const ConfigText& config, int threads) {
    dir.Write("data.phy", data_);
    dir.Write("tovek.conf", config.Text());
    EXPECT_EQ(RunProgram(dir.path(), TOVEK_BINARY, threads), 0) << dir.Read("err.txt");
    const std::string out = dir.Read("out.txt");
    EXPECT_EQ(dir.Read("run.screen.log"), out);
    return out;
  }

  std::string data_;
  std::vector<std::string> names_;
};

// The translate table of the tree files for the subset's names.
std::string Translate(const std::vector<std::string>& names) {
  std::string table = "translate\n";
  for (size_t i = 0; i < names.size(); ++i) {
    table +=
        "  " + std::to_string(i + 1) + "  " + names[i] + (i + 1 < names.size() ? ",\n" : ";\n");
  }
  return table;
}

// The screen lines from the generation loop on: the status lines, then the final optimization.
void CheckScreen(const std::string& out, const std::vector<int>& statusGenerations) {
  const std::vector<std::string> lines = Lines(out);
  size_t k = 0;
  while (k < lines.size() && !StartsWith(lines[k], "Running Genetic Algorithm")) ++k;
  ASSERT_LT(k, lines.size()) << out;
  EXPECT_EQ(lines[k], "Running Genetic Algorithm with initial seed=11");
  ASSERT_LT(k + 1, lines.size());
  EXPECT_EQ(lines[k + 1],
            "\tgen       current_lnL    precision last_tree_improvement  time     no_impr/stop");
  std::vector<int> seen;
  for (; k < lines.size() && !StartsWith(lines[k], "Current score = "); ++k) {
    const std::string& line = lines[k];
    if (line.size() < 2 || line[0] != '\t' || !std::isdigit(line[1])) continue;
    std::istringstream in(line);
    int generation = 0, last = 0;
    double score = 0, precision = 0;
    in >> generation >> score >> precision >> last;
    const std::string state = Format("\t%-10d%-15.4f%-10.3f\t%-10d", generation, score, precision, last);
    EXPECT_EQ(line.substr(0, state.size()), state);
    // Then the elapsed time and the generations the convergence rule counts, which are those
    // since the last topological improvement until the first precision reduction; these runs
    // do not enforce the rule.
    std::string elapsed;
    in >> elapsed;
    EXPECT_TRUE(std::regex_match(elapsed, std::regex("0:00:[0-5][0-9]"))) << line;
    if (precision == 0.5) {
      EXPECT_EQ(line, state + "        " + Format("%-9s%d/-", elapsed.c_str(), generation - last));
    }
    seen.push_back(generation);
  }
  EXPECT_EQ(seen, statusGenerations);
  ASSERT_LT(k + 1, lines.size());
  EXPECT_EQ(lines[k + 1], "Performing final branch optimization...");
  // Passes that take every branch to its optimum: they only gain, and end after one that gained
  // less than 0.001.
  std::vector<double> passScores;
  for (k += 2; k < lines.size() && StartsWith(lines[k], "\tpass "); ++k) {
    const double score = std::stod(lines[k].substr(lines[k].find(' ', 6)));
    passScores.push_back(score);
    EXPECT_EQ(lines[k], Format("\tpass %d %.4f", static_cast<int>(passScores.size()), score));
  }
  ASSERT_FALSE(passScores.empty()) << out;
  for (size_t p = 1; p < passScores.size(); ++p) {
    EXPECT_GE(passScores[p], passScores[p - 1] - 1e-4);
    if (p + 1 < passScores.size()) {
      EXPECT_GE(passScores[p] - passScores[p - 1], 1e-3 - 1e-4);
    }
  }
  const double lastPass = passScores.back();
  ASSERT_LT(k + 4, lines.size()) << out;
  EXPECT_EQ(lines[k], Format("Final score = %.4f", lastPass));
  EXPECT_TRUE(StartsWith(lines[k + 1], "Time used = 0 hours, 0 minutes and ")) << lines[k + 1];
  // Then the model with the branch lengths, in rounds that end on one gaining under 1e-4.
  EXPECT_EQ(lines[k + 2], "Optimizing the model parameters with the branch lengths...");
  std::vector<double> roundScores;
  for (k += 3; k < lines.size() && StartsWith(lines[k], "\tround "); ++k) {
    std::istringstream in(lines[k].substr(7));
    int round = 0;
    double score = 0, model = 0, branches = 0;
    in >> round >> score;
    in.ignore(8) >> model;
    in.ignore(11) >> branches;
    EXPECT_EQ(lines[k], Format("\tround %d %.4f (model %+.4f, branches %+.4f)",
                               static_cast<int>(roundScores.size()) + 1, score, model, branches));
    EXPECT_GE(model, 0.0) << lines[k];
    roundScores.push_back(score);
  }
  ASSERT_FALSE(roundScores.empty()) << out;
  EXPECT_GE(roundScores.front(), lastPass - 1e-4);
  for (size_t r = 1; r < roundScores.size(); ++r) {
    EXPECT_GE(roundScores[r], roundScores[r - 1] - 1e-4);
  }
  ASSERT_EQ(lines.size(), k + 4) << out;
  EXPECT_EQ(lines[k], Format("Score with the optimized model = %.4f", roundScores.back()));
  EXPECT_TRUE(StartsWith(lines[k + 1], "Optimized model: r ")) << lines[k + 1];
  EXPECT_EQ(lines[k + 2], "finished");
  EXPECT_EQ(lines[k + 3], Format("Best tree: run.best.tre.phy (Newick), run.best.tre (NEXUS), "
                                 "lnL = %.4f; report: run.report.txt",
                                 NumberAfter(lines[k], "Score with the optimized model = ")));
  // A search never loses the best score it started from.
  EXPECT_GE(lastPass, NumberAfter(out, "lnL after optimization: "));
  EXPECT_GE(NumberAfter(out, "lnL after optimization: "),
            NumberAfter(out, "Initial ln Likelihood: "));
}

// The numbers of a model string (" r 1.2 3.4 ... a 0.5 p 0.2"), up to a closing bracket.
std::vector<double> ModelNumbers(const std::string& text) {
  std::istringstream in(text.substr(0, text.find(']')));
  std::vector<double> numbers;
  std::string token;
  while (in >> token) {
    if (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '-') {
      numbers.push_back(std::stod(token));
    }
  }
  return numbers;
}

void ExpectSameModel(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * std::fabs(b[i]) + 1e-6);
}

TEST_F(SearchRunTest, WritesEveryFileTheSameOnAnyThreadCount) {
  TempDir one;
  data_ = ReferenceBlocks(kTaxa);
  const std::string out = Run(one, Config(), 1);
  CheckScreen(out, {0, 50, 100});
  // Every output carries the score and model of the joint optimization that ends the run.
  const double final = NumberAfter(out, "Score with the optimized model = ");
  const size_t modelAt = out.find("Optimized model:") + 16;
  const std::vector<double> model =
      ModelNumbers(out.substr(modelAt, out.find('\n', modelAt) - modelAt));

  // Run log: seed, header, every tenth generation, the final score twice.
  const std::vector<std::string> log = Lines(one.Read("run.log00.log"));
  ASSERT_EQ(log.size(), 2u + 13u + 2u);
  EXPECT_EQ(log[0], "random seed = 11");
  EXPECT_EQ(log[1], "gen\tbest_like\ttime\toptPrecision");
  double previousScore = -1e300, previousPrecision = 1.0;
  for (int g = 0; g <= 12; ++g) {
    const std::vector<std::string> f = Fields(log[2 + g]);
    ASSERT_EQ(f.size(), 4u) << log[2 + g];
    EXPECT_EQ(f[0], std::to_string(10 * g));
    EXPECT_GE(std::stod(f[1]), previousScore) << "holdover 1 keeps the best";
    EXPECT_LE(std::stod(f[3]), previousPrecision);
    previousScore = std::stod(f[1]);
    previousPrecision = std::stod(f[3]);
  }
  EXPECT_LT(previousPrecision, 0.5) << "no precision reduction happened";
  EXPECT_NEAR(NumberAfter(log[15], "Score after final optimization: "), final, 1e-4);
  const std::vector<std::string> last = Fields(log[16]);
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[0], "Final");
  EXPECT_EQ(last[1], log[15].substr(log[15].find(": ") + 2));

  // Best tree: the translate table, the score and model, the tree, the PAUP block.
  const std::string best = one.Read("run.best.tre");
  const std::string head = "#nexus\n\nbegin trees;\n" + Translate(names_) + "tree best = [&U][";
  ASSERT_TRUE(StartsWith(best, head)) << best;
  EXPECT_NEAR(std::stod(best.substr(head.size())), final, 1e-3);
  ExpectSameModel(ModelNumbers(best.substr(best.find("][ r ", head.size()) + 2)), model);
  const size_t treeAt = best.find("]", best.find("][ r ", head.size()) + 3) + 1;
  const size_t treeEnd = best.find(";\nend;\nbegin paup;\n", treeAt);
  ASSERT_NE(treeEnd, std::string::npos) << best;
  const std::string description = best.substr(treeAt, treeEnd - treeAt);
  std::vector<int> taxa = TaxonNumbers(description);
  std::sort(taxa.begin(), taxa.end());
  EXPECT_EQ(taxa, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << description;
  EXPECT_NE(best.find("gett file=run.best.tre storebr;\nlset userbr nst=6 rmat=("),
            std::string::npos);
  EXPECT_TRUE(best.size() > 5 && best.substr(best.size() - 5) == "end;\n");
  EXPECT_EQ(best.find("NOTE"), std::string::npos);

  const std::string plain = one.Read("run.best.tre.phy");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back(), ';');
  for (const std::string& name : names_) EXPECT_NE(plain.find(name + ":"), std::string::npos);

  // Tree log: the starting tree, each new best topology, the final tree.
  const std::string treeLog = one.Read("run.treelog00.log");
  ASSERT_TRUE(StartsWith(treeLog, "#NEXUS\n\nbegin trees;\n" + Translate(names_))) << treeLog;
  std::vector<std::string> trees;
  for (const std::string& line : Lines(treeLog)) {
    if (StartsWith(line, "  tree gen")) trees.push_back(line);
  }
  ASSERT_GE(trees.size(), 3u) << "no improving topology was logged";
  EXPECT_TRUE(StartsWith(trees.front(), "  tree gen0= [&U] [")) << trees.front();
  EXPECT_NE(trees.front().find("\tmut=-1][  r "), std::string::npos);
  EXPECT_TRUE(StartsWith(trees.back(), "  tree gen-1= [&U] [")) << trees.back();
  EXPECT_NE(trees.back().find("\tmut=-1][  r "), std::string::npos);
  EXPECT_NEAR(std::stod(trees.back().substr(trees.back().find("[&U] [") + 6)), final, 1e-3)
      << trees.back();
  ExpectSameModel(ModelNumbers(trees.back().substr(trees.back().find("][  r ") + 3)), model);
  int previousGeneration = 0;
  for (size_t k = 1; k + 1 < trees.size(); ++k) {
    const int g = std::atoi(trees[k].c_str() + 10);
    EXPECT_GT(g, previousGeneration);
    EXPECT_LE(g, 120);
    previousGeneration = g;
    const int mut = std::atoi(trees[k].c_str() + trees[k].find("mut=") + 4);
    EXPECT_NE(mut & 0x307f, 0) << trees[k];
  }
  EXPECT_TRUE(treeLog.size() > 5 && treeLog.substr(treeLog.size() - 5) == "end;\n");

  // Fate log: every individual of every generation.
  const std::vector<std::string> fate = Lines(one.Read("run.fate00.log"));
  ASSERT_EQ(fate.size(), 1u + 121u * 5u);
  EXPECT_EQ(fate[0], "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision");
  for (size_t k = 1; k < fate.size(); ++k) {
    const std::vector<std::string> f = Fields(fate[k]);
    ASSERT_EQ(f.size(), 8u) << fate[k];
    const int g = static_cast<int>((k - 1) / 5);
    const int i = static_cast<int>((k - 1) % 5);
    EXPECT_EQ(f[0], std::to_string(g));
    EXPECT_EQ(f[1], std::to_string(i));
    const int parent = std::stoi(f[2]);
    EXPECT_TRUE(g == 0 ? parent == -1 : parent >= 0 && parent < 5) << fate[k];
    if (g > 0) {
      // Only the holdover copy, individual 0, is not mutated.
      EXPECT_EQ(f[4] == "0", i == 0) << fate[k];
    }
  }

  // Probabilities from generation 0, then at every interval end from half the stored span on.
  const std::vector<std::string> prob = Lines(one.Read("run.problog00.log"));
  ASSERT_EQ(prob.size(), 2u + 6u);
  EXPECT_EQ(prob[0], "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR");
  for (size_t k = 1; k < prob.size(); ++k) {
    const std::vector<std::string> f = Fields(prob[k]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], std::to_string(20 * (k - 1)));
  }

  const std::vector<std::string> swaps = Lines(one.Read("run.swap.log"));
  ASSERT_EQ(swaps.size(), 3u);
  EXPECT_EQ(swaps[0], "gen\tuniqueSwaps\ttotalSwaps");
  EXPECT_TRUE(StartsWith(swaps[1], "50\t"));
  EXPECT_TRUE(StartsWith(swaps[2], "100\t"));

  // The same seed gives the same files on any thread count, elapsed seconds aside: the four
  // offspring are finished by 2, 3 or 4 workers at once (8 threads: as many as there are
  // offspring), in whatever order the workers happen to take them.
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    TempDir two;
    const std::string out2 = Run(two, Config(), threads);
    EXPECT_NE(out2.find("Threads: " + std::to_string(threads) + ", as " +
                        std::to_string(std::min(threads, 4)) + " offspring workers"),
              std::string::npos);
    EXPECT_EQ(WithoutTimeUsed(out2), WithoutTimeUsed(out));
    EXPECT_EQ(WithoutColumn(two.Read("run.log00.log"), 2),
              WithoutColumn(one.Read("run.log00.log"), 2));
    EXPECT_EQ(WithoutColumn(two.Read("run.fate00.log"), 6),
              WithoutColumn(one.Read("run.fate00.log"), 6));
    for (const char* name : {"run.best.tre", "run.best.tre.phy", "run.treelog00.log",
                             "run.problog00.log", "run.swap.log"}) {
      EXPECT_EQ(two.Read(name), one.Read(name)) << name;
    }
  }
}

TEST_F(SearchRunTest, GenerationAndTimeLimitsStillEndWithTheFinalOptimization) {
  const struct {
    const char* stopgen;
    const char* stoptime;
    std::vector<int> logged;
    const char* message;
  } cases[] = {
      {"0", "1000000", {0}, nullptr},
      {"1000", "100", {0, 1}, "time limit of 100 seconds reached...\nCurrent score = "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = Run(dir,
                                Config()
                                    .General("logevery", "1")
                                    .General("outputmostlyuselessfiles", "0")
                                    .Master("stopgen", c.stopgen)
                                    .Master("stoptime", c.stoptime),
                                1);
    CheckScreen(out, {0});
    if (c.message != nullptr) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    const std::vector<std::string> log = Lines(dir.Read("run.log00.log"));
    ASSERT_EQ(log.size(), 2 + c.logged.size() + 2) << c.stopgen;
    for (size_t k = 0; k < c.logged.size(); ++k) {
      EXPECT_EQ(Fields(log[2 + k])[0], std::to_string(c.logged[k]));
    }
    EXPECT_TRUE(StartsWith(log[log.size() - 2], "Score after final optimization: "));
    EXPECT_TRUE(StartsWith(log.back(), "Final\t"));
    EXPECT_TRUE(dir.Exists("run.best.tre"));
  }
}

TEST_F(SearchRunTest, ConvergenceEndsTheSearchAtAnIntervalEnd) {
  const struct {
    const char* topoweight;
    const char* message;
  } cases[] = {
      {"1.0", "Reached termination condition!\nlast topological improvement at gen "},
      {"0", "Reached termination condition!\n\nImprovement over last 20 gen = "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = Run(dir,
                                Config()
                                    .General("enforcetermconditions", "1")
                                    .General("genthreshfortopoterm", "20")
                                    .General("scorethreshforterm", "1000")
                                    .General("outputmostlyuselessfiles", "0")
                                    .General("saveevery", "1000")
                                    .Master("stopgen", "100000")
                                    .Master("intervallength", "10")
                                    .Master("numberofprecreductions", "1")
                                    .Master("topoweight", c.topoweight),
                                1);
    const size_t at = out.find(c.message);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Improvement over last 20 gen = ", at), std::string::npos);
    // The one reduction goes straight to the final precision, which convergence needs.
    EXPECT_NE(out.find("opt. precision reduced, optimizing branchlengths:"), std::string::npos);
    const std::vector<std::string> log = Lines(dir.Read("run.log00.log"));
    ASSERT_GE(log.size(), 5u);
    const int lastLogged = std::stoi(Fields(log[log.size() - 3])[0]);
    EXPECT_EQ(lastLogged % 10, 0);
    EXPECT_LT(lastLogged, 1000);
    EXPECT_EQ(Fields(log.back())[3], "0.01");
  }
}

// An interrupt answered with y at the console ends the search through the final optimization, and
// every output says that the run was cut short.
TEST_F(SearchRunTest, ConfirmedInterruptMarksEveryOutput) {
  TempDir dir;
  dir.Write("data.phy", data_);
  dir.Write("tovek.conf", Config()
                              .General("logevery", "10")
                              .General("outputmostlyuselessfiles", "0")
                              .Master("stopgen", "100000000")
                              .Text());
  TerminalRun run(dir.path(), TOVEK_BINARY);
  ASSERT_TRUE(run.started());
  // The handler is installed once the generation-0 line is written; wait for generation 10.
  const bool running = TerminalRun::WaitFor(
      [&] { return dir.Read("run.log00.log").find("\n10\t") != std::string::npos; }, 30000);
  EXPECT_TRUE(running) << dir.Read("out.txt");
  if (running) {
    EXPECT_TRUE(run.InterruptAndAnswer('y', 30000)) << "the question never came";
  }
  int status = 0;
  ASSERT_TRUE(run.Finish(30000, &status));
  const std::string out = dir.Read("out.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;

  EXPECT_NE(out.find("NOTE: ***Run was terminated before termination condition was reached!\n"
                     "Likelihood scores, topologies and model estimates obtained may not\n"
                     "be fully optimal!***\nfinished\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Performing final branch optimization..."), std::string::npos);
  const std::string best = dir.Read("run.best.tre");
  EXPECT_NE(best.find("[NOTE: TOVEK Run was terminated"), std::string::npos);
  EXPECT_NE(best.find("[! ****NOTE: TOVEK Run was terminated"), std::string::npos);
  EXPECT_NE(dir.Read("run.log00.log").find("***NOTE: Run was terminated"), std::string::npos);
  EXPECT_NE(dir.Read("run.treelog00.log").find("[! ***NOTE: TOVEK run was terminated"),
            std::string::npos);
  EXPECT_NE(dir.Read("run.report.txt").find("NOTE: the run was interrupted before its termination"),
            std::string::npos);
}

// A second interrupt, at the question or within two seconds of the first, ends the run at once:
// no final optimization, the best tree so far with the interrupted-run notes, exit status 130.
TEST_F(SearchRunTest, SecondInterruptStopsAtOnce) {
  for (const bool atTheQuestion : {true, false}) {
    TempDir dir;
    dir.Write("data.phy", data_);
    dir.Write("tovek.conf", Config()
                                .General("logevery", "10")
                                .General("outputmostlyuselessfiles", "0")
                                .Master("stopgen", "100000000")
                                .Text());
    TerminalRun run(dir.path(), TOVEK_BINARY);
    ASSERT_TRUE(run.started());
    const bool running = TerminalRun::WaitFor(
        [&] { return dir.Read("run.log00.log").find("\n10\t") != std::string::npos; }, 30000);
    ASSERT_TRUE(running) << dir.Read("out.txt");
    run.Interrupt();
    if (atTheQuestion) {
      ASSERT_TRUE(run.WaitForQuestion(30000)) << "the question never came";
    } else {
      // Apart enough for two signals, well within the two seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.Interrupt();
    int status = 0;
    ASSERT_TRUE(run.Finish(30000, &status)) << atTheQuestion;
    const std::string out = dir.Read("out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status << out;
    EXPECT_EQ(WEXITSTATUS(status), 130) << out;

    EXPECT_NE(out.find("Second interrupt: stopping at once, without the final branch "
                       "optimization.\nCurrent score = "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Performing final branch optimization..."), std::string::npos) << out;
    EXPECT_NE(out.find("NOTE: ***Run was terminated before termination condition was reached!"),
              std::string::npos);
    EXPECT_EQ(out.find("Press enter"), std::string::npos);
    const std::string best = dir.Read("run.best.tre");
    EXPECT_NE(best.find("[NOTE: TOVEK Run was terminated"), std::string::npos);
    EXPECT_NE(best.find("[! ****NOTE: TOVEK Run was terminated"), std::string::npos);
    const std::string log = dir.Read("run.log00.log");
    EXPECT_NE(log.find("***NOTE: Run was terminated"), std::string::npos);
    EXPECT_EQ(log.find("Score after final optimization"), std::string::npos);
    // The best tree is the one the search had: its score is the run log's final line's.
    const std::vector<std::string> lines = Lines(log);
    std::string finalScore;
    for (const std::string& line : lines) {
      if (StartsWith(line, "Final\t")) finalScore = Fields(line)[1];
    }
    ASSERT_FALSE(finalScore.empty()) << log;
    EXPECT_NEAR(NumberAfter(best, "tree best = [&U]["), std::stod(finalScore), 1e-3);
    // The report and the pictures are written for a stopped run as well, and the report says
    // how it ended.
    const std::string report = dir.Read("run.report.txt");
    EXPECT_NE(report.find("NOTE: the run was stopped at once by a second interrupt"),
              std::string::npos)
        << report;
    EXPECT_NEAR(NumberAfter(report, "Log-likelihood of the tree: "), std::stod(finalScore), 1e-3);
    EXPECT_TRUE(dir.Exists("run.trace.svg"));
    EXPECT_TRUE(dir.Exists("run.best.svg"));
  }
}

}  // namespace
}  // namespace tovek
