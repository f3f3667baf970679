// Alignments at the edges of what the likelihood can take, through the built program: no
// variation, one state, hundreds of copies of one sequence, a sequence of gaps only, the fewest
// taxa, very many sites. Their scores on fixed trees and models match IQ-TREE's
// (tests/data/degenerate/iqtree_loglik.tsv, written by make_degenerate.py beside it), searches on
// them end with finite scores, and data that cannot be analysed are refused with a clear error.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::RunProgram;
using testing::TempDir;

const std::string kDir = std::string(TOVEK_TEST_DATA_DIR) + "/degenerate/";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after the first occurrence of key, or NaN.
double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

bool MentionsNonNumber(const std::string& text) {
  return text.find("nan") != std::string::npos || text.find("inf ") != std::string::npos ||
         text.find("inf\n") != std::string::npos;
}

// The values of one "+"-separated part of an IQ-TREE model string, e.g. "GTR{1,2,...}".
std::vector<double> PartValues(const std::string& model, const std::string& name) {
  std::vector<double> values;
  const size_t at = model.find(name + "{");
  if (at == std::string::npos) return values;
  const size_t open = at + name.size() + 1;
  std::stringstream in(model.substr(open, model.find('}', open) - open));
  std::string value;
  while (std::getline(in, value, ',')) values.push_back(std::stod(value));
  return values;
}

// The settings and starting-model items of a row's model, every parameter fixed.
void FixModel(const std::string& label, const std::string& model, ConfigText& config,
              std::string& items) {
  std::ostringstream out;
  out.precision(17);
  if (label == "JC") {
    config.General("ratematrix", "1rate").General("statefrequencies", "equal");
    config.General("ratehetmodel", "none").General("numratecats", "1");
    config.General("invariantsites", "none");
  } else if (label == "HKY+F") {
    // The frequencies in the reference are the counted ones: the program counts them itself.
    const double kappa = PartValues(model, "HKY").at(0);
    out << "r 1 " << kappa << " 1 1 " << kappa << ' ';
    config.General("ratematrix", "fixed").General("statefrequencies", "empirical");
    config.General("ratehetmodel", "none").General("numratecats", "1");
    config.General("invariantsites", "none");
  } else {
    const std::vector<double> r = PartValues(model, "GTR");
    const std::vector<double> f = PartValues(model, "F");
    out << "r " << r.at(0) << ' ' << r.at(1) << ' ' << r.at(2) << ' ' << r.at(3) << ' ' << r.at(4)
        << " b " << f.at(0) << ' ' << f.at(1) << ' ' << f.at(2) << " p "
        << PartValues(model, "I").at(0) << " a " << PartValues(model, "G4").at(0) << ' ';
    config.General("ratematrix", "fixed").General("statefrequencies", "fixed");
    config.General("ratehetmodel", "gammafixed").General("numratecats", "4");
    config.General("invariantsites", "fixed");
  }
  items = out.str();
}

TEST(DegenerateData, ScoresOfFixedTreesMatchIqtree) {
  std::ifstream table(kDir + "iqtree_loglik.tsv");
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    std::string alignment, label, model, value;
    std::getline(fields, alignment, '\t');
    std::getline(fields, label, '\t');
    std::getline(fields, model, '\t');
    std::getline(fields, value, '\t');
    SCOPED_TRACE(alignment + " " + label);
    ++rows;
    TempDir dir;
    ConfigText config;
    config.General("streefname", "start.txt").General("refinestart", "0");
    config.Master("stopgen", "0");
    std::string items;
    FixModel(label, model, config, items);
    dir.Write("data.phy", ReadText(kDir + alignment + ".phy"));
    dir.Write("start.txt", items + ReadText(kDir + alignment + ".tree"));
    dir.Write("tovek.conf", config.Text());
    ASSERT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt") << dir.Read("out.txt");
    const double ours = NumberAfter(dir.Read("out.txt"), "Initial ln Likelihood: ");
    EXPECT_TRUE(std::isfinite(ours)) << dir.Read("out.txt");
    EXPECT_NEAR(ours, std::stod(value), 0.01);
  }
  EXPECT_EQ(rows, 24);
}

struct SearchCase {
  const char* name;
  std::string data;
  std::vector<std::pair<std::string, std::string>> settings;
  bool converges = false;  // ends by the convergence rule, long before stopgen
};

std::string Copies(int taxa, const std::string& sequence) {
  std::string text = std::to_string(taxa) + " " + std::to_string(sequence.size()) + "\n";
  for (int t = 1; t <= taxa; ++t) text += "t" + std::to_string(t) + " " + sequence + "\n";
  return text;
}

// Whole searches with every parameter estimated. Frequencies of bases that never occur were 0
// and gave NaN scores that no stop rule ever fired on; with every site constant the proportion
// of invariable sites could reach 1 and every transition probability became 0, which was
// reported as a failed rescaling.
TEST(DegenerateData, SearchesEndWithFiniteScores) {
  std::istringstream identical(ReadText(kDir + "identical300.phy"));
  std::string sequence;
  identical >> sequence >> sequence >> sequence >> sequence;
  const std::vector<SearchCase> cases = {
      {"one site, one state", "3 1\na A\nb A\nc A\n", {}},
      {"one state, empirical frequencies",
       Copies(10, std::string(200, 'A')),
       {{"statefrequencies", "empirical"}, {"stopgen", "20000"}, {"genthreshfortopoterm", "100"}},
       true},
      {"one state, estimated frequencies", Copies(10, std::string(200, 'A')), {}},
      // Large model steps take the invariable proportion to its bound within a few generations.
      {"300 identical sequences",
       Copies(300, sequence),
       {{"gammashapemodel", "2"}, {"modweight", "1.0"}, {"stopgen", "300"}}},
      {"1000 identical sequences",
       ReadText(kDir + "identical1000.phy"),
       {{"gammashapemodel", "2"}, {"modweight", "1.0"}, {"stopgen", "300"}}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConfigText config;
    config.Master("stoptime", "100000");
    config.General("ratematrix", "6rate").General("statefrequencies", "estimate");
    config.General("ratehetmodel", "gamma").General("numratecats", "4");
    config.General("invariantsites", "estimate");
    for (const auto& setting : c.settings) {
      if (setting.first == "stopgen" || setting.first == "gammashapemodel" ||
          setting.first == "modweight") {
        config.Master(setting.first, setting.second);
      } else {
        config.General(setting.first, setting.second);
      }
    }
    dir.Write("data.phy", c.data);
    dir.Write("tovek.conf", config.Text());
    const int status = RunProgram(dir.path(), TOVEK_BINARY);
    EXPECT_EQ(status, 0) << dir.Read("err.txt") << dir.Read("out.txt");
    if (status != 0) continue;
    const std::string out = dir.Read("out.txt");
    if (c.converges) {
      EXPECT_NE(out.find("Reached termination condition!"), std::string::npos) << out;
    }
    const double score = NumberAfter(out, "Final score = ");
    EXPECT_TRUE(std::isfinite(score) && score <= 0.0) << out;
    EXPECT_FALSE(MentionsNonNumber(out + dir.Read("run.log00.log") + dir.Read("run.best.tre")))
        << out;
  }
}

TEST(DegenerateData, DataThatCannotBeAnalysedAreRefused) {
  const struct {
    const char* data;
    const char* message;
  } cases[] = {
      {"2 4\na ACGT\nb ACGA\n", "at least 3 taxa"},
      {"4 3\na ---\nb ?\?-\nc NNN\nd ---\n", "entirely missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    TempDir dir;
    dir.Write("data.phy", c.data);
    dir.Write("tovek.conf", ConfigText().Text());
    EXPECT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 1);
    EXPECT_NE((dir.Read("out.txt") + dir.Read("err.txt")).find(c.message), std::string::npos)
        << dir.Read("out.txt") << dir.Read("err.txt");
  }
}

// Starting values far outside the model's bounds made scores infinite (found by fuzzing the
// starting conditions file): they are refused with the file named; values at the bounds work.
TEST(DegenerateData, StartingValuesBeyondTheBoundsAreRefused) {
  const struct {
    const char* start;
    const char* message;  // null: the run works
  } cases[] = {
      {"r 612666666667 0.18 0.2167 0.261 5.3 b 0.31 0.2 0.25 p 0.15\n",
       "Starting model in file start.txt has a relative rate of 6.12667e+11, but relative rates "
       "(GT = 1) must be at most 999.9!"},
      {"r 1 2 1 1 2 a 1e300\n",
       "Starting model in file start.txt specifies alpha = 1e+300, but alpha must be at most "
       "999.9!"},
      {"r 999.9 0.0001 0.0001 0.0001 999.9 b 0.9997 0.0001 0.0001 a 999.9 p 0.9\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TempDir dir;
    ConfigText config;
    config.General("streefname", "start.txt").Master("stoptime", "100000");
    dir.Write("data.phy", testing::ReferenceSubset(8, 200));
    dir.Write("start.txt", c.start);
    dir.Write("tovek.conf", config.Text());
    const int status = RunProgram(dir.path(), TOVEK_BINARY);
    const std::string out = dir.Read("out.txt");
    if (c.message != nullptr) {
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 0) << out << dir.Read("err.txt");
      const double score = NumberAfter(out, "Final score = ");
      EXPECT_TRUE(std::isfinite(score)) << out;
    }
  }
}

}  // namespace
}  // namespace tovek
