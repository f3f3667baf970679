// Setters of starting values, the reset from the data and the model report.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "data/data_matrix.h"
#include "model/model.h"
#include "model/model_mutation.h"
#include "model/model_tuning.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;
using testing_support::ModelKind;

// Four taxa and three characters weighted 100 (constant G), 20 (autapomorphic, one T among A)
// and 80 (informative, AACC): base counts A 220, C 160, G 400, T 20 of 800.
class StartingDataTest : public ::testing::Test {
 protected:
  // The storage comes first, then the states and weights, and only then the two summaries computed
  // from them; changing a state or weight afterwards would leave those summaries out of date.
  void SetUp() override {
    // One bit per base in the order A, C, G, T, the same order in which the frequencies are
    // indexed.
    const unsigned char a = 1, c = 2, g = 4, t = 8;
    const unsigned char columns[3][4] = {{g, g, g, g}, {a, a, a, t}, {a, a, c, c}};
    data_.Allocate(4, 3);
    for (int taxon = 0; taxon < 4; ++taxon) {
      // The table is laid out by character and then taxon, the reverse of the argument order of
      // SetState.
      for (int j = 0; j < 3; ++j) data_.SetState(taxon, j, columns[j][taxon]);
    }
    // The weights multiply each column's bases: A is 3 * 20 + 2 * 80 = 220, C is 2 * 80 = 160, G
    // is 4 * 100 = 400 and T is 20, out of 4 * 200 = 800.
    data_.SetCount(0, 100);
    data_.SetCount(1, 20);
    data_.SetCount(2, 80);
    data_.ClassifyColumns();
    data_.ComputeEmpiricalFrequencies();
  }
  void TearDown() override { ResetModelSettings(); }

  HKYData data_;
};

// Guards the expectations of the later tests, which are derived from these counts. A failure here
// points to the data and not to the model.
TEST_F(StartingDataTest, TheDataHaveTheIntendedSummary) {
  EXPECT_EQ(data_.ConstantCount(), 100);
  EXPECT_EQ(data_.AutapomorphicCount(), 20);
  EXPECT_EQ(data_.InformativeCount(), 80);
  EXPECT_DOUBLE_EQ(data_.EmpiricalFrequencies()[0], 220.0 / 800);
  EXPECT_DOUBLE_EQ(data_.EmpiricalFrequencies()[2], 400.0 / 800);
}

TEST_F(StartingDataTest, ResetRestoresDefaultsAndTakesInvariantShareAndFrequenciesFromData) {
  RandomGenerator random;
  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  // fresh is left as constructed and supplies the default rates that the mutated model has to
  // return to.
  Model model, fresh;
  random.Seed(7);
  // Moves the parameters away from their defaults, so that a reset which skipped one of them could
  // be noticed.
  for (int n = 0; n < 20; ++n) MutateModel(model, 2.0, random);
  model.ResetToStartingValues(data_);
  // Constant characters make up 100 of 200, a share of 0.5. That share becomes the upper limit of
  // the invariant proportion, and the starting value is a quarter of it.
  EXPECT_EQ(model.proportionInvariant(), 0.125);
  EXPECT_EQ(modelSettings().maxInvariant, 0.5);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(model.rate(i), fresh.rate(i));
  EXPECT_EQ(model.alpha(), 0.5);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(model.categoryRates()[c], fresh.categoryRates()[c]);
    // The four categories divide the remaining 1 - 0.125 equally, 0.21875 each.
    EXPECT_DOUBLE_EQ(model.categoryProportions()[c], 0.875 / 4);
  }
  // The empirical counts over 800: 220, 160, 400 and 20.
  const double expected[4] = {0.275, 0.2, 0.5, 0.025};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model.frequencies()[i], expected[i], 1e-15);
  // Rates and frequencies have changed, so an eigen decomposition computed earlier no longer fits
  // and has to be marked for recomputation.
  EXPECT_TRUE(model.eigenDirty());
}

TEST_F(StartingDataTest, ResetOfEachKind) {
  // invariant and maxInvariant are the values expected after the reset. empirical tells whether
  // the frequencies come from the data, which holds here for each kind except equal.
  struct Case {
    ModelKind kind;
    double invariant, maxInvariant;
    bool empirical;
  };
  const Case cases[] = {
      {{"", "estimate", "6rate", "none", "gamma", 4}, 0.0, 0.0, true},
      {{"", "equal", "2rate", "fixed", "none", 1}, 0.125, 0.5, false},
      {{"", "fixed", "1rate", "estimate", "gammafixed", 3}, 0.125, 0.5, true},
      {{"", "empirical", "fixed", "none", "flex", 4}, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    ApplyKind(c.kind);
    // A value that is neither 0 nor 0.5, so that the expected results can only come from the reset
    // writing the setting. It follows ApplyKind, which might otherwise replace it.
    modelSettings().maxInvariant = 0.3;
    Model model;
    model.ResetToStartingValues(data_);
    EXPECT_EQ(model.proportionInvariant(), c.invariant);
    EXPECT_EQ(modelSettings().maxInvariant, c.maxInvariant);
    // G tells the two sources apart: it is 0.5 in the data and 0.25 under equal frequencies.
    EXPECT_NEAR(model.frequencies()[2], c.empirical ? 0.5 : 0.25, 1e-15);
    // Invariable sites count towards the total probability, so the sum starts from their
    // proportion. They add nothing to the mean because their rate is 0.
    double sum = model.proportionInvariant(), mean = 0.0;
    for (int k = 0; k < model.numratecats(); ++k) {
      sum += model.categoryProportions()[k];
      mean += model.categoryProportions()[k] * model.categoryRates()[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    // The unit mean over all categories is a rule for flex rates. In the gammafixed case the
    // variable categories share only 0.875, so their weighted mean is about 0.875.
    if (model.kind().flexRates) {
      EXPECT_NEAR(mean, 1.0, 1e-15);
    }
  }
}

TEST_F(StartingDataTest, ResetWithoutClassifiedCharactersLeavesNoInvariableSites) {
  // The columns are not classified here, so there is no count of constant characters to take a
  // share of. Both the proportion and its limit must come out as exactly 0, and a NaN from 0 / 0
  // would fail these comparisons.
  HKYData empty;
  empty.Allocate(2, 1);
  empty.SetState(0, 0, 1);
  empty.SetState(1, 0, 2);
  empty.ComputeEmpiricalFrequencies();
  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  model.ResetToStartingValues(empty);
  EXPECT_EQ(model.proportionInvariant(), 0.0);
  EXPECT_EQ(modelSettings().maxInvariant, 0.0);

  // Without ComputeEmpiricalFrequencies there are no base frequencies to start from, and the reset
  // must throw instead of using unset values.
  HKYData uncounted;
  uncounted.Allocate(2, 1);
  EXPECT_THROW(model.ResetToStartingValues(uncounted), ErrorException);
}

class SetterTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetModelSettings(); }
};

TEST_F(SetterTest, RatesFollowTheAliasedCells) {
  ApplyKind({"", "estimate", "2rate", "none", "none", 1});
  Model two;
  // The five values are the rates relative to the sixth, G-T. Positions 1 and 4 are the
  // transitions, the others transversions.
  const double r[5] = {2, 4, 2, 2, 4};
  two.SetRates(r);
  // The transversions share the cell of the sixth rate and read back as 1 although 2 was given.
  // The transitions keep their 4, so nothing is rescaled.
  const double expected[6] = {1, 4, 1, 1, 4, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(two.rate(i), expected[i]);

  ApplyKind({"", "estimate", "1rate", "none", "none", 1});
  Model one;
  // With a single rate, equal values of any size are accepted and all read back as 1.
  const double same[5] = {3, 3, 3, 3, 3};
  one.SetRates(same);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(one.rate(i), 1.0);

  ApplyKind({"", "estimate", "6rate", "none", "none", 1});
  Model six;
  // With six rates each value has its own cell and is stored unchanged; only the sixth is fixed at
  // 1 as the reference.
  const double gtr[5] = {0.5, 3, 0.7, 1.1, 2.5};
  six.SetRates(gtr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(six.rate(i), gtr[i]);
  EXPECT_EQ(six.rate(5), 1.0);
}

// Returns an empty string when nothing is thrown, so a setter that wrongly accepts a value fails
// the comparison with its expected message. Exceptions of other types pass through and fail the
// test.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ErrorException& e) {
    return e.message();
  }
  return "";
}

TEST_F(SetterTest, SettersRejectValuesThatDisagreeWithTheSettings) {
  // NaN makes each ordered comparison false, so a check for alpha <= 0 would let it through. It is
  // rejected only if the condition is that alpha is greater than 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case pairs a kind with one setter call that must be refused under it and with the
  // complete text of the error.
  struct Case {
    ModelKind kind;
    std::function<void(Model&)> set;
    const char* message;
  };
  const Case cases[] = {
      {{"", "estimate", "1rate", "none", "none", 1},
       [](Model& m) {
         // One differing value is enough to break the single rate.
         const double r[5] = {1, 2, 1, 1, 1};
         m.SetRates(r);
       },
       "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n"},
      {{"", "estimate", "2rate", "none", "none", 1},
       [](Model& m) {
         // The two transitions agree, but the transversion at position 3 differs from the others.
         const double r[5] = {1, 4, 1, 2, 4};
         m.SetRates(r);
       },
       "Config file specifies ratematrix = 2rate, but starting model does not match!\n"},
      {{"", "estimate", "2rate", "none", "none", 1},
       [](Model& m) {
         // Here the transversions agree and the transitions, 4 and 5, do not. The message is the
         // same as for the case above.
         const double r[5] = {1, 4, 1, 1, 5};
         m.SetRates(r);
       },
       "Config file specifies ratematrix = 2rate, but starting model does not match!\n"},
      {{"", "estimate", "6rate", "none", "none", 1},
       [](Model& m) {
         // Six free rates need not agree with one another, so only the sign can be at fault.
         const double r[5] = {1, -4, 1, 1, 5};
         m.SetRates(r);
       },
       "Starting model has a negative relative rate (-4)!\n"},
      {{"", "equal", "6rate", "none", "none", 1},
       [](Model& m) {
         const double f[3] = {0.25, 0.25, 0.3};
         m.SetFrequencies(f);
       },
       "Config file specifies equal statefrequencies, but starting model has nonequal "
       "frequencies!\n"},
      {{"", "equal", "6rate", "none", "none", 1},
       [](Model& m) {
         // The three values equal one another, but the fourth is then 0.1. Equal frequencies
         // therefore means each is 0.25, not merely that the given ones match.
         const double f[3] = {0.3, 0.3, 0.3};
         m.SetFrequencies(f);
       },
       "Config file specifies equal statefrequencies, but starting model has nonequal "
       "frequencies!\n"},
      {{"", "estimate", "6rate", "none", "none", 1},
       [](Model& m) {
         // Each value is valid alone, but the sum of 1.1 would leave a negative fourth frequency.
         const double f[3] = {0.5, 0.4, 0.2};
         m.SetFrequencies(f);
       },
       "Starting model has invalid base frequencies (0.5 0.4 0.2): each must be at least 0 and "
       "their sum at most 1!\n"},
      {{"", "estimate", "6rate", "none", "none", 1},
       [](Model& m) {
         // The sum of 0.6 is acceptable, so this case depends on the test of the single values.
         const double f[3] = {0.5, -0.1, 0.2};
         m.SetFrequencies(f);
       },
       "Starting model has invalid base frequencies (0.5 -0.1 0.2): each must be at least 0 and "
       "their sum at most 1!\n"},
      {{"", "estimate", "6rate", "none", "gamma", 4},
       [](Model& m) {
         // The values themselves are valid; the call is refused because the kind is gamma and not
         // flex.
         const double v[4] = {1, 1, 1, 1};
         m.SetFlexCategories(v, v);
       },
       "Flex rate values specified in start file,\nbut ratehetmodel is = flex in conf "
       "file."},
      {{"", "estimate", "6rate", "none", "flex", 2},
       [](Model& m) {
         // The proportions are in order, which leaves the negative rate as the only reason for the
         // error.
         const double p[2] = {0.5, 0.5};
         const double r[2] = {1, -1};
         m.SetFlexCategories(p, r);
       },
       "Starting model has a negative flex rate or proportion!\n"},
      {{"", "estimate", "6rate", "none", "none", 1}, [](Model& m) { m.SetAlpha(0.5); },
       "Config file specifies ratehetmodel = none, but starting model contains alpha!\n"},
      {{"", "estimate", "6rate", "none", "gamma", 4}, [](Model& m) { m.SetAlpha(0.0); },
       "Starting model specifies alpha = 0, but alpha must be positive!\n"},
      {{"", "estimate", "6rate", "none", "gamma", 4}, [](Model& m) { m.SetAlpha(-2.5); },
       "Starting model specifies alpha = -2.5, but alpha must be positive!\n"},
      {{"", "estimate", "6rate", "none", "gamma", 4}, [nan](Model& m) { m.SetAlpha(nan); },
       "Starting model specifies alpha = nan, but alpha must be positive!\n"},
      {{"", "estimate", "6rate", "none", "gamma", 4},
       [](Model& m) { m.SetInvariantProportion(0.1); },
       "Config file specifies invariantsites = none, but starting model contains it!\n"},
      {{"", "estimate", "6rate", "estimate", "gamma", 4},
       [](Model& m) { m.SetInvariantProportion(1.0); },
       "Starting model specifies a proportion of invariable sites of 1, but it must be at least "
       "0 and below 1!\n"},
      {{"", "estimate", "6rate", "estimate", "gamma", 4},
       [](Model& m) { m.SetInvariantProportion(-0.1); },
       "Starting model specifies a proportion of invariable sites of -0.1, but it must be at "
       "least 0 and below 1!\n"},
  };
  for (const Case& c : cases) {
    ApplyKind(c.kind);
    // A new model for each case, so that a refused call cannot influence the next one.
    Model model;
    EXPECT_EQ(MessageOf([&] { c.set(model); }), c.message);
  }
}

TEST_F(SetterTest, AcceptedValuesUpdateTheDependentQuantities) {
  ApplyKind({"", "equal", "6rate", "none", "none", 1});
  Model equal;
  // Setters are not barred by a fixed kind as such: values that agree with the settings pass.
  const double quarter[3] = {0.25, 0.25, 0.25};
  equal.SetFrequencies(quarter);
  // A proportion of 0 is consistent with having no invariable sites, whereas 0.1 is refused under
  // the same setting.
  equal.SetInvariantProportion(0.0);
  // Only three frequencies are given; the fourth is what they leave of 1.
  EXPECT_EQ(equal.frequencies()[3], 0.25);

  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  Model model, reference;
  // A frequency of 0 is raised to the least one a model takes; the largest gives up the rest.
  const double f[3] = {0.5, 0.3, 0.2};
  model.SetFrequencies(f);
  // The three values sum to 1, so T would be 0. It takes kMinFrequency, and A as the largest pays
  // for it, which keeps the sum at 1 and leaves C untouched.
  EXPECT_EQ(model.frequencies()[3], kMinFrequency);
  EXPECT_NEAR(model.frequencies()[0], 0.5 - kMinFrequency, 1e-15);
  EXPECT_EQ(model.frequencies()[1], 0.3);
  model.SetInvariantProportion(0.4);
  // The four categories now share 1 - 0.4, which is 0.15 each.
  for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(model.categoryProportions()[c], 0.15);
  model.SetAlpha(1.7);
  EXPECT_EQ(model.alpha(), 1.7);
  // The reference model keeps a different invariant proportion, so equal rates also show that the
  // gamma rates depend on alpha alone. The proportions set before must survive the change of
  // alpha.
  reference.ComputeGammaCategories(1.7);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(model.categoryRates()[c], reference.categoryRates()[c]);
    EXPECT_DOUBLE_EQ(model.categoryProportions()[c], 0.15);
  }
}

// Builds a model of the given kind and returns what its report writes to the screen log.
std::string ReportOf(const ModelKind& kind) {
  ApplyKind(kind);
  Model model;
  std::ostringstream out;
  // The screen logger is shared, so its console is pointed at a local stream just for the duration
  // of the report.
  Screen().SetConsole(&out);
  model.PrintModelReport();
  // The logger holds a pointer to the local stream, so it has to be redirected before that stream
  // is destroyed at the end of this function.
  Screen().SetConsole(&std::cout);
  return out.str();
}

TEST_F(SetterTest, ModelReportDescribesTheKind) {
  // The part of the report common to all kinds; body holds what varies, and the two closing
  // newlines are added in the comparison.
  const std::string head = "\nMODEL REPORT:\n\tNumber of states = 4 (nucleotide data)\n";
  struct Case {
    ModelKind kind;
    const char* body;
  };
  // Together the cases cover the wording for estimated and for user-specified parameters. An
  // invariant category adds a line beside gamma rates, but without them it takes the place of the
  // text about no rate heterogeneity.
  const Case cases[] = {
      {{"", "estimate", "6rate", "estimate", "gamma", 4},
       "\tRelative Rate Matrix: 6 rates\n\tEquilibrium State Frequencies: estimated\n"
       "\tRate Heterogeneity Model:\n\t\t4 discrete gamma distributed rate cats, alpha param "
       "estimated\n\t\twith an invariant (invariable) site category\n"},
      {{"", "equal", "fixed", "none", "gammafixed", 6},
       "\tRelative Rate Matrix: specified by user (fixed)\n\tEquilibrium State Frequencies: equal "
       "(0.25, fixed)\n\tRate Heterogeneity Model:\n\t\t6 discrete gamma distributed rate cats, "
       "alpha param specified by user (fixed)\n"},
      {{"", "empirical", "2rate", "none", "flex", 3},
       "\tRelative Rate Matrix: 2 rates (transition and transversion)\n\tEquilibrium State "
       "Frequencies: empirical values (fixed)\n\tRate Heterogeneity Model:\n\t\t3 FLEX rate "
       "categories, rate and proportion of each estimated\n"},
      {{"", "fixed", "1rate", "none", "none", 1},
       "\tRelative Rate Matrix: 1 rate\n\tEquilibrium State Frequencies: specified by user "
       "(fixed)\n\tRate Heterogeneity Model:\n\t\tno rate heterogeneity\n"},
      {{"", "fixed", "1rate", "fixed", "none", 1},
       "\tRelative Rate Matrix: 1 rate\n\tEquilibrium State Frequencies: specified by user "
       "(fixed)\n\tRate Heterogeneity Model:\n\t\tonly an invariant (invariable) site category,\n"
       "\t\tproportion specified by user (fixed)\n"},
      {{"", "estimate", "6rate", "estimate", "none", 1},
       "\tRelative Rate Matrix: 6 rates\n\tEquilibrium State Frequencies: estimated\n"
       "\tRate Heterogeneity Model:\n\t\tonly an invariant (invariable) site category,\n"
       "\t\tproportion estimated\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportOf(c.kind), head + c.body + "\n\n") << c.body;
  }
}

}  // namespace
}  // namespace tovek
