// The model optimized inside the search (optimizemodelinsearch), through the built program: at the
// start every individual gets the optimized model, at each precision reduction the best one does,
// and the scores only rise.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::Fields;
using testing::Lines;
using testing::ReferenceSubset;
using testing::StartsWith;
using testing::TempDir;

struct Step {
  double before;
  double after;
};

// The "model optimized (when): a -> b" lines of a run.
std::vector<Step> ModelSteps(const std::string& out, const std::string& when) {
  std::vector<Step> steps;
  const std::regex line("model optimized \\(" + when + "\\): (-[0-9.]+) -> (-[0-9.]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    steps.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return steps;
}

TEST(ModelInSearch, StartAndPrecisionReductionsRaiseTheBestScore) {
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(10, 1998));
  ConfigText config;
  config.General("randseed", "5")
      .General("enforcetermconditions", "0")
      .General("logevery", "1")
      .Master("nindivs", "4")
      .Master("stopgen", "150")
      .Master("stoptime", "1000000")
      .Master("intervallength", "20")
      .Master("intervalstostore", "2")
      .Master("numberofprecreductions", "3")
      .Master("modweight", "0.2")
      .Master("optimizemodelinsearch", "1");
  dir.Write("tovek.conf", config.Text());
  ASSERT_EQ(testing::RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt");
  const std::string out = dir.Read("out.txt");
  const std::vector<std::string> log = Lines(dir.Read("run.log00.log"));
  // The logged best of a generation, or NaN.
  const auto logged = [&](int generation) {
    for (const std::string& line : log) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() >= 2 && f[0] == std::to_string(generation)) return std::stod(f[1]);
    }
    return std::nan("");
  };

  // After the starting passes, and the starting generation is made of copies of the result.
  const std::vector<Step> start = ModelSteps(out, "start");
  ASSERT_EQ(start.size(), 1u) << out;
  const size_t refined = out.find("lnL after optimization: ");
  ASSERT_NE(refined, std::string::npos);
  EXPECT_NEAR(std::stod(out.substr(refined + 24)), start[0].before, 1e-3);
  // The default model is far from the data's: a sweep gains much.
  EXPECT_GT(start[0].after, start[0].before + 10.0) << out;
  EXPECT_NEAR(logged(0), start[0].after, 1e-3);

  // Each reduction follows the branch pass it starts from; the best never falls below it.
  const std::vector<Step> reductions = ModelSteps(out, "precision reduction");
  ASSERT_GE(reductions.size(), 1u) << out;
  const std::regex reduced("opt. precision reduced, optimizing branchlengths:-[0-9.]+ -> "
                           "(-[0-9.]+)\nmodel optimized \\(precision reduction\\): (-[0-9.]+) ");
  size_t checked = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), reduced);
       it != std::sregex_iterator(); ++it, ++checked) {
    EXPECT_NEAR(std::stod((*it)[1]), std::stod((*it)[2]), 1e-3);
  }
  EXPECT_EQ(checked, reductions.size());
  double last = -1e300;
  for (const Step& step : reductions) {
    EXPECT_GE(step.after, step.before - 1e-6);
    EXPECT_GT(step.before, last);
    last = step.after;
  }
  const size_t final = out.find("Final score = ");
  ASSERT_NE(final, std::string::npos);
  EXPECT_GE(std::stod(out.substr(final + 14)), reductions.back().after - 1e-6);
}

}  // namespace
}  // namespace tovek
