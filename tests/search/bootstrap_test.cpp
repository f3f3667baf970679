// Bootstrap series through the built program: one tree line per finished replicate and the
// closing "end;", the progress lines of every replicate, the same trees from the same seed on any
// number of threads, and an interrupt confirmed mid-series that keeps the finished replicates.
#include <fcntl.h>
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

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text without its "Time used = " and "Threads: " lines and with the elapsed seconds of run-log lines blanked.
std::string WithoutTimes(const std::string& text) {
  std::string out;
  const std::regex elapsed("\\b\\d+:\\d\\d:\\d\\d\\b");
  for (const std::string& screenLine : Lines(text)) {
    if (StartsWith(screenLine, "Time used = ") || StartsWith(screenLine, "Threads: ")) continue;
    const std::string line = std::regex_replace(screenLine, elapsed, "[elapsed]");
    std::vector<std::string> f = Fields(line);
    if (f.size() == 4) f[2] = "";
    for (size_t k = 0; k < f.size(); ++k) out += (k ? "\t" : "") + f[k];
    out += "\n";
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

std::string TreesHeader(const std::vector<std::string>& names) {
  std::string text = "#NEXUS\n\nbegin trees;\ntranslate\n";
  for (size_t i = 0; i < names.size(); ++i) {
    text +=
        "  " + std::to_string(i + 1) + "  " + names[i] + (i + 1 < names.size() ? ",\n" : ";\n");
  }
  return text;
}

// The report of a series says what it is: its replicates and its files, and no tree or model
// (the last replicate's would be no result of the run).
void CheckSeriesReport(const TempDir& dir, int finished, int requested) {
  const std::string report = dir.Read("run.report.txt");
  EXPECT_NE(report.find("Type of analysis: bootstrap series, one maximum-likelihood tree search "
                        "by a genetic algorithm per replicate\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(Format("\nReplicates finished: %d of %d requested\n", finished, requested)),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  tovek --support TREEFILE run.boot.tre\n"), std::string::npos) << report;
  for (const char* result :
       {"Log-likelihood", "Rate parameter", "pi(A)", "Number of generations"}) {
    EXPECT_EQ(report.find(result), std::string::npos) << result << "\n" << report;
  }
  const std::vector<std::string> files = testing::ReportedFiles(report);
  for (const char* file : {"run.boot.tre", "run.boot.tre.phy", "run.log00.log", "run.screen.log"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file << "\n" << report;
  }
  for (const std::string& file : files) EXPECT_TRUE(dir.Exists(file)) << file;
}

// What the screen shows of one replicate.
struct Replicate {
  int seed = 0;
  std::string finalScore;
};

// Splits the screen into replicates at their progress lines and checks the lines of each: the
// replicate's seed line, a fresh random start without the model report, the search without the
// seed line of a plain run, the final optimization and the closing line with its empty line.
// `abandoned` is the number of an interrupted replicate (0 for none).
std::vector<Replicate> CheckProgress(const std::string& screen, int replicates, int abandoned) {
  std::vector<Replicate> seen;
  // The last line names the tree files.
  const std::string endLine =
      "Bootstrap trees: run.boot.tre.phy (Newick), run.boot.tre (NEXUS); report: run.report.txt\n";
  EXPECT_TRUE(screen.size() > endLine.size() &&
              screen.compare(screen.size() - endLine.size(), endLine.size(), endLine) == 0)
      << screen;
  const std::string out = screen.substr(0, screen.size() - std::min(screen.size(), endLine.size()));
  EXPECT_EQ(Count(out, "MODEL REPORT:"), 1u) << "the report comes once, before the series";
  EXPECT_EQ(out.find("Running Genetic Algorithm"), std::string::npos);
  EXPECT_EQ(out.find("\nfinished\n"), std::string::npos);
  size_t at = out.find("MODEL REPORT:");
  const int last = abandoned > 0 ? abandoned : replicates;
  for (int r = 1; r <= last; ++r) {
    const std::string start = "\nbootstrap replicate " + std::to_string(r) + " (seed ";
    const size_t begin = out.find(start, at);
    if (begin == std::string::npos) {
      ADD_FAILURE() << "no replicate " << r << "\n" << out;
      return seen;
    }
    const size_t lineEnd = out.find('\n', begin + 1);
    EXPECT_EQ(out[lineEnd - 1], ')');
    Replicate replicate;
    replicate.seed = std::atoi(out.c_str() + begin + start.size());
    const std::string next = "\nbootstrap replicate " + std::to_string(r + 1) + " (";
    const size_t end = std::min(out.find(next, lineEnd), out.size());
    // Up to and with the line end before the next replicate's line.
    const std::string block = out.substr(lineEnd + 1, end - lineEnd);
    EXPECT_TRUE(StartsWith(block, "creating random starting tree...\nInitial ln Likelihood: "))
        << r << "\n" << block;
    EXPECT_NE(block.find("\tgen       current_lnL    precision last_tree_improvement  time     "
                         "no_impr/stop\n\t0 "),
              std::string::npos)
        << r;
    const size_t final = block.find("\nFinal score = ");
    EXPECT_NE(final, std::string::npos) << r << "\n" << block;
    if (final != std::string::npos) {
      replicate.finalScore = block.substr(final + 15, block.find('\n', final + 1) - final - 15);
    }
    const std::string closing = r == abandoned
                                    ? Format("abandoning bootstrap rep %d ....terminating\n", r)
                                    : Format("finished with bootstrap rep %d\n\n", r);
    EXPECT_TRUE(block.size() >= closing.size() &&
                block.compare(block.size() - closing.size(), closing.size(), closing) == 0)
        << r << "\n" << block;
    seen.push_back(replicate);
    at = end;
  }
  EXPECT_EQ(out.find("\nbootstrap replicate " + std::to_string(last + 1) + " ("),
            std::string::npos);
  return seen;
}

// Checks the bootstrap tree file: the trees header, one line per finished replicate carrying the
// replicate's final score as the run log has it, every taxon once, then "end;". Returns the lines.
std::vector<std::string> CheckBootTrees(const std::string& boot, const std::string& runLog,
                                        const std::vector<std::string>& names, int finished) {
  std::vector<std::string> finalScores;
  for (const std::string& line : Lines(runLog)) {
    const std::string key = "Score after final optimization: ";
    if (StartsWith(line, key)) finalScores.push_back(line.substr(key.size()));
  }
  const std::string header = TreesHeader(names);
  EXPECT_TRUE(StartsWith(boot, header)) << boot;
  const std::vector<std::string> lines = Lines(boot.substr(std::min(header.size(), boot.size())));
  EXPECT_EQ(lines.size(), static_cast<size_t>(finished) + 1) << boot;
  EXPECT_TRUE(boot.size() >= 5 && boot.compare(boot.size() - 5, 5, "end;\n") == 0) << boot;
  std::vector<std::string> trees;
  for (int r = 1; r <= finished && r <= static_cast<int>(lines.size()); ++r) {
    const std::string& line = lines[static_cast<size_t>(r) - 1];
    const std::string start = "  tree bootrep" + std::to_string(r) + "= [&U] [";
    EXPECT_TRUE(StartsWith(line, start)) << line;
    const size_t space = line.find(' ', start.size());
    if (static_cast<size_t>(r) <= finalScores.size()) {
      EXPECT_EQ(line.substr(start.size(), space - start.size()), finalScores[r - 1]) << line;
    }
    // The model string begins with its own blank: " r ... ] " then the description.
    EXPECT_EQ(line.compare(space, 4, "  r "), 0) << line;
    const size_t description = line.find("] (", space);
    EXPECT_NE(description, std::string::npos) << line;
    EXPECT_EQ(line.back(), ';');
    std::vector<int> taxa = TaxonNumbers(line.substr(description + 2));
    std::sort(taxa.begin(), taxa.end());
    std::vector<int> all(names.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k) + 1;
    EXPECT_EQ(taxa, all) << line;
    trees.push_back(line);
  }
  if (!lines.empty()) {
    EXPECT_EQ(lines.back(), "end;");
  }
  return trees;
}

class BootstrapTest : public ::testing::Test {
 protected:
  // Short replicates that end by stopgen. No improvement counts as topological, so the precision
  // is reduced at every interval end (by 0.049 from 0.5) and must be back at 0.5 for the next
  // replicate.
  static ConfigText Config(int replicates) {
    ConfigText config;
    config.General("randseed", "11")
        .General("enforcetermconditions", "0")
        .General("significanttopochange", "1000000")
        .General("saveevery", "10")
        .General("writecheckpoints", "1")
        .Master("nindivs", "4")
        .Master("stopgen", "20")
        .Master("stoptime", "1000000")
        .Master("intervallength", "10")
        .Master("intervalstostore", "1")
        .Master("bootstrapreps", std::to_string(replicates));
    return config;
  }

  // Runs the program in dir on that many threads; its console output.
  static std::string Run(const TempDir& dir, const ConfigText& config, const std::string& data,
                         int threads) {
    dir.Write("data.phy", data);
    dir.Write("tovek.conf", config.Text());
    EXPECT_EQ(RunProgram(dir.path(), TOVEK_BINARY, threads), 0) << dir.Read("err.txt");
    const std::string out = dir.Read("out.txt");
    EXPECT_EQ(dir.Read("run.screen.log"), out);
    return out;
  }
};

// Three replicates on the whole alignment, whose 1152 patterns are enough for the likelihood
// kernels to split them over two threads (with the first ten taxa there are too few for any loop
// to be split), so the thread-count comparison means something; one replicate on a small part.
TEST_F(BootstrapTest, EveryFinishedReplicateGivesOneTreeLineTheSameOnAnyThreadCount) {
  for (int replicates : {1, 3}) {
    SCOPED_TRACE(replicates);
    std::vector<std::string> names;
    const std::string data =
        replicates == 1 ? ReferenceSubset(kTaxa, 300, &names) : ReferenceSubset(17, 1998, &names);
    TempDir one;
    const std::string out = Run(one, Config(replicates), data, 1);
    const std::vector<Replicate> seen = CheckProgress(out, replicates, 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(replicates)) << out;
    // Nothing draws from the generator before the first resample.
    EXPECT_EQ(seen[0].seed, 11);
    const std::string runLog = one.Read("run.log00.log");
    const std::vector<std::string> trees =
        CheckBootTrees(one.Read("run.boot.tre"), runLog, names, replicates);
    ASSERT_EQ(trees.size(), static_cast<size_t>(replicates));

    // The run log: every replicate from generation 0 to its final lines, in sequence.
    const std::vector<std::string> log = Lines(runLog);
    EXPECT_EQ(log[0], "random seed = 11");
    EXPECT_EQ(log[1], "gen\tbest_like\ttime\toptPrecision");
    std::vector<std::string> firstFields;
    for (size_t k = 2; k < log.size(); ++k) {
      const bool score = StartsWith(log[k], "Score after final optimization: ");
      firstFields.push_back(score ? "Score" : Fields(log[k])[0]);
    }
    std::vector<std::string> expected;
    for (int r = 0; r < replicates; ++r) {
      expected.insert(expected.end(), {"0", "10", "20", "Score", "Final"});
    }
    EXPECT_EQ(firstFields, expected) << runLog;
    for (int r = 0; r < replicates; ++r) {
      const std::vector<std::string> first = Fields(log[2 + 5 * r]);
      const std::vector<std::string> final = Fields(log[2 + 5 * r + 4]);
      ASSERT_EQ(first.size(), 4u);
      ASSERT_EQ(final.size(), 4u);
      // The screen's four decimals of the score the tree line carries.
      EXPECT_EQ(Format("%.4f", std::stod(final[1])), seen[r].finalScore);
      EXPECT_EQ(first[3], "0.5") << r;
      EXPECT_EQ(final[3], "0.402") << r;
    }

    // No best-tree file and no checkpoints: a replicate's best tree is its line above.
    EXPECT_FALSE(one.Exists("run.best.tre"));
    EXPECT_FALSE(one.Exists("run.pop.check"));
    EXPECT_FALSE(one.Exists("run.adap.check"));
    CheckSeriesReport(one, replicates, replicates);

    if (replicates == 1) continue;
    // Each replicate has its own data and its own generator state.
    std::set<std::string> scores;
    std::set<int> seeds;
    for (const Replicate& r : seen) {
      scores.insert(r.finalScore);
      seeds.insert(r.seed);
    }
    EXPECT_EQ(scores.size(), seen.size());
    EXPECT_EQ(seeds.size(), seen.size());

    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      TempDir two;
      const std::string out2 = Run(two, Config(replicates), data, threads);
      EXPECT_EQ(two.Read("run.boot.tre"), one.Read("run.boot.tre"));
      EXPECT_EQ(WithoutTimes(out2), WithoutTimes(out));
      EXPECT_EQ(WithoutTimes(two.Read("run.log00.log")), WithoutTimes(runLog));
    }
  }
}

// The same starting tree and model scored on every replicate's counts: the scores differ from one
// replicate to the next and from the real data's, and spread around the real score as resampled
// sums of site log-likelihoods do (the mean of the resampled counts is the real counts).
TEST_F(BootstrapTest, ReplicatesScoreTheStartingSolutionOnResampledCounts) {
  std::vector<std::string> names;
  const std::string data = ReferenceSubset(kTaxa, 300, &names);
  const std::vector<std::string>& n = names;
  const std::string start = "r 1 4 1 1 4 b .3 .2 .2 a .5 p .1 (((" + n[0] + "," + n[1] + ")," +
                            n[2] + ")," + n[3] + ",((" + n[4] + "," + n[5] + "),(" + n[6] +
                            ",(" + n[7] + ",(" + n[8] + "," + n[9] + ")))));\n";
  constexpr int kReplicates = 8;
  const auto initialScores = [&](int replicates) {
    TempDir dir;
    dir.Write("start.txt", start);
    const std::string out = Run(dir,
                                Config(replicates)
                                    .General("streefname", "start.txt")
                                    .General("refinestart", "0")
                                    .Master("stopgen", "0"),
                                data, 1);
    std::vector<double> scores;
    const std::string key = "\nInitial ln Likelihood: ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      scores.push_back(std::stod(out.substr(at + key.size())));
    }
    return scores;
  };
  const std::vector<double> real = initialScores(0);
  ASSERT_EQ(real.size(), 1u);
  const std::vector<double> replicates = initialScores(kReplicates);
  ASSERT_EQ(replicates.size(), static_cast<size_t>(kReplicates));
  EXPECT_EQ(std::set<double>(replicates.begin(), replicates.end()).size(), replicates.size());
  double mean = 0.0;
  for (double score : replicates) {
    EXPECT_NE(score, real[0]);
    mean += score / kReplicates;
  }
  double variance = 0.0;
  for (double score : replicates) variance += (score - mean) * (score - mean) / (kReplicates - 1);
  EXPECT_GT(variance, 0.0);
  EXPECT_LT(std::fabs(mean - real[0]), 4.0 * std::sqrt(variance / kReplicates))
      << "mean " << mean << ", real " << real[0];
}

// An interrupt answered with y during replicate 3 of 10: the two finished replicates stay in the
// tree file, which is closed as usual, and the series ends after the interrupted replicate's
// final optimization.
TEST_F(BootstrapTest, ConfirmedInterruptKeepsTheFinishedReplicates) {
  std::vector<std::string> names;
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(kTaxa, 600, &names));
  // Replicates long enough that the interrupt, sent once replicate 2 has left its generation loop,
  // reaches replicate 3 while its loop runs.
  dir.Write("tovek.conf", Config(10).Master("stopgen", "300").Text());
  TerminalRun run(dir.path(), TOVEK_BINARY);
  ASSERT_TRUE(run.started());
  // Replicate 2's final optimization has begun: its last interrupt check is behind it.
  const bool second = TerminalRun::WaitFor(
      [&] {
        const std::string out = dir.Read("out.txt");
        const size_t at = out.find("bootstrap replicate 2 (seed ");
        return at != std::string::npos && out.find("Current score = ", at) != std::string::npos;
      },
      60000);
  EXPECT_TRUE(second) << dir.Read("out.txt");
  if (second) {
    EXPECT_TRUE(run.InterruptAndAnswer('y', 60000)) << "the question never came";
  }
  int status = 0;
  ASSERT_TRUE(run.Finish(60000, &status));
  const std::string out = dir.Read("out.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;

  const std::vector<Replicate> seen = CheckProgress(out, 10, 3);
  EXPECT_EQ(seen.size(), 3u) << out;
  const std::string runLog = dir.Read("run.log00.log");
  CheckBootTrees(dir.Read("run.boot.tre"), runLog, names, 2);
  // The interrupted replicate still ends with its final optimization, but its tree is not kept.
  EXPECT_EQ(Count(runLog, "\nFinal\t"), 3u);
  EXPECT_EQ(Count(runLog, "\nScore after final optimization: "), 3u);
  EXPECT_NE(runLog.find("\n***NOTE: Run was terminated before termination condition was reached!\n"
                        "Likelihood scores, topologies and model estimates obtained may not be "
                        "fully optimal!***\n"),
            std::string::npos)
      << runLog;
  EXPECT_FALSE(dir.Exists("run.best.tre"));
  CheckSeriesReport(dir, 2, 10);
  EXPECT_NE(dir.Read("run.report.txt").find("NOTE: the series was interrupted"), std::string::npos);
}

}  // namespace
}  // namespace tovek
