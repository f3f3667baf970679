/*
 * Tests the rules that end a search: convergence, the generation threshold that convergence uses,
 * and the time limit. Converging() supplies an adaptation state that passes, and the tests
 * override single fields to see which condition blocks the stop. Where a rule prints, the screen
 * is captured, so its text is checked along with its answer.
 */
#include "search/termination.h"

#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "data/data_test_util.h"
#include "search/adaptation.h"

namespace tovek {
namespace {

// The 100 generations per interval times 5 stored intervals match the "last 500 gen" in the
// messages expected below, so change them together.
Adaptation Converging() {
  VornConfig s;
  s.intervallength = 100;
  s.intervalstostore = 5;
  s.startoptprec = 0.5;
  s.minoptprec = 0.01;
  s.numberofprecreductions = 4;
  s.topoweight = 1.0;
  s.modweight = 0.1;
  s.brlenweight = 0.1;
  s.randnniweight = s.randsprweight = s.limsprweight = 1.0;
  Adaptation a(s);
  // Precision equal to its minimum counts as finished; the table below shows that 0.0101 against
  // 0.01 does not.
  a.precision = a.minPrecision;
  a.recentImprovement = 0.01;
  return a;
}

TEST(ConvergenceRule, AllThreeConditionsNeeded) {
  const struct {
    const char* label;
    int generation, lastTopo, lastPrecision;
    double topoProb, recent, precision;
    bool converged;
  } cases[] = {
      {"all hold", 2000, 500, 800, 0.5, 0.01, 0.01, true},
      {"exactly the threshold since the last change", 1800, 500, 800, 0.5, 0.01, 0.01, false},
      {"the later of the two changes counts", 2000, 1500, 800, 0.5, 0.01, 0.01, false},
      {"recent improvement not below the threshold", 2000, 500, 800, 0.5, 0.05, 0.01, false},
      {"precision reductions not finished", 2000, 500, 800, 0.5, 0.01, 0.0101, false},
      {"no topology mutations: the generation test is off", 1000, 900, 950, 0.0, 0.01, 0.01, true},
      {"no topology mutations, precision not final", 1000, 900, 950, 0.0, 0.01, 0.2, false},
  };
  // The generation test is strict and counts from the later change: 1800 - 800 is exactly 1000 and
  // fails, while 2000 - 800 = 1200 passes.
  for (const auto& c : cases) {
    Adaptation a = Converging();
    a.topoProb = c.topoProb;
    a.recentImprovement = c.recent;
    a.precision = c.precision;
    testing::CapturedScreen screen;
    EXPECT_EQ(ConvergenceReached(c.generation, c.lastTopo, c.lastPrecision, 1000, 0.05, a),
              c.converged)
        << c.label;
    if (!c.converged) {
      EXPECT_EQ(screen.text(), "") << c.label;
    }
  }
}

TEST(ConvergenceRule, Messages) {
  {
    Adaptation a = Converging();
    testing::CapturedScreen screen;
    ASSERT_TRUE(ConvergenceReached(2000, 500, 800, 1000, 0.05, a));
    EXPECT_EQ(screen.text(),
              "Reached termination condition!\nlast topological improvement at gen 500\n"
              "Improvement over last 500 gen = 0.01000\n");
  }
  {
    Adaptation a = Converging();
    // Without topology mutations the line about the last topological improvement is left blank,
    // and 300 - 200 = 100 generations are enough despite the threshold of 1000.
    a.topoProb = 0.0;
    a.recentImprovement = 0.0;
    testing::CapturedScreen screen;
    ASSERT_TRUE(ConvergenceReached(300, 0, 200, 1000, 0.05, a));
    EXPECT_EQ(screen.text(),
              "Reached termination condition!\n\nImprovement over last 500 gen = 0.00000\n");
  }
}

// The scaled threshold: per-taxon generations rounded up, never more than the fixed one; 0 or
// less leaves the fixed threshold alone.
TEST(ConvergenceRule, ThresholdScalesWithTheTaxa) {
  // Worked values: 20 x 17 = 340, 2.5 x 17 = 42.5 becomes 43, and 20 x 251 = 5020 is cut to 5000.
  const struct {
    int fixed;
    double perTaxon;
    int taxa;
    int threshold;
  } cases[] = {
      {5000, 0.0, 17, 5000}, {5000, -3.0, 17, 5000}, {5000, 20.0, 17, 340},
      {5000, 20.0, 250, 5000}, {5000, 20.0, 251, 5000}, {5000, 2.5, 17, 43},
      {300, 50.0, 54, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopologyStopThreshold(c.fixed, c.perTaxon, c.taxa), c.threshold)
        << c.fixed << " " << c.perTaxon << " " << c.taxa;
  }
}

TEST(TimeLimit, StopsWithLessThanTwoMinutesLeft) {
  // At 3480 of 3600 seconds exactly 120 remain and the run goes on; at 3481 it stops. A limit
  // below two minutes stops at once, and 0 does not mean unlimited.
  const struct {
    int stoptime;
    int64_t elapsed;
    bool stop;
  } cases[] = {
      {100, 0, true}, {3600, 3479, false}, {3600, 3480, false}, {3600, 3481, true},
      {3600, 10000, true}, {0, 0, true},
  };
  for (const auto& c : cases) {
    testing::CapturedScreen screen;
    EXPECT_EQ(TimeLimitReached(c.stoptime, c.elapsed), c.stop) << c.stoptime << " " << c.elapsed;
    EXPECT_EQ(screen.text(), c.stop ? "time limit of " + std::to_string(c.stoptime) +
                                          " seconds reached...\n"
                                    : "");
  }
}

}  // namespace
}  // namespace tovek
