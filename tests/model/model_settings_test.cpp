/*
 * Checks how the text values of the model settings become flags, which combinations are refused
 * and with what message, and which parameters a Model then creates. The settings live in one
 * global object reached through modelSettings(). ApplyKind writes a whole combination into it and
 * a default-constructed Model takes its kind from there, so the settings have to be applied before
 * the Model is made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;
using testing_support::ModelKind;

// Resets on both sides of a test: before it, so that leftovers from other tests in the process
// cannot matter, and after it, so that none are passed on.
class ModelSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetModelSettings(); }
  void TearDown() override { ResetModelSettings(); }
};

// Turns acceptance into a comparable value: the error's message when the combination is refused,
// an empty string when it is accepted. Exceptions of other types pass through and fail the test.
std::string MessageOf(const ModelKind& kind) {
  try {
    ApplyKind(kind);
  } catch (const ErrorException& e) {
    return e.message();
  }
  return "";
}

TEST_F(ModelSettingsTest, InitialValues) {
  const ModelSettings& s = modelSettings();
  EXPECT_EQ(s.stateCount, 4);
  EXPECT_EQ(s.rateCount, 6);
  EXPECT_EQ(s.numratecats, 4);
  EXPECT_TRUE(s.invariantSites);
  // The flags are joined with or, so a single one that starts out true fails the check.
  EXPECT_FALSE(s.equalFrequencies || s.empiricalFrequencies || s.fixedFrequencies || s.fixedRates ||
               s.flexRates || s.fixedInvariant || s.fixedAlpha);
  EXPECT_FALSE(s.ratesGiven || s.frequenciesGiven || s.alphaGiven || s.flexGiven ||
               s.invariantGiven);
  EXPECT_EQ(s.maxInvariant, 0.0);
}

TEST_F(ModelSettingsTest, ParsersSetTheFlags) {
  ModelSettings& s = modelSettings();
  struct FrequencyCase {
    const char* value;
    bool equal, empirical, fixed;
  };
  for (const FrequencyCase& c : {FrequencyCase{"equal", true, false, true},
                                 FrequencyCase{"estimate", false, false, false},
                                 FrequencyCase{"empirical", false, true, true},
                                 FrequencyCase{"fixed", false, false, true}}) {
    // Parsing two other values first leaves flags set that the value under test has to clear.
    // "estimate", for example, must switch off the empirical and fixed flags that "empirical" has
    // just set.
    s.ParseStateFrequencies("equal");
    s.ParseStateFrequencies("empirical");
    s.ParseStateFrequencies(c.value);
    EXPECT_EQ(s.equalFrequencies, c.equal) << c.value;
    EXPECT_EQ(s.empiricalFrequencies, c.empirical) << c.value;
    EXPECT_EQ(s.fixedFrequencies, c.fixed) << c.value;
  }
  s.ParseRateMatrix("2rate");
  EXPECT_EQ(s.rateCount, 2);
  s.ParseRateMatrix("1rate");
  EXPECT_EQ(s.rateCount, 1);
  s.ParseRateMatrix("6rate");
  EXPECT_EQ(s.rateCount, 6);
  s.ParseRateMatrix("fixed");
  EXPECT_EQ(s.rateCount, 6);
  EXPECT_TRUE(s.fixedRates);

  // The order matters: "estimate" has to clear the fixed flag left by "fixed", and "none" has to
  // end with both flags off.
  s.ParseInvariantSites("fixed");
  EXPECT_TRUE(s.invariantSites && s.fixedInvariant);
  s.ParseInvariantSites("estimate");
  EXPECT_TRUE(s.invariantSites && !s.fixedInvariant);
  s.ParseInvariantSites("none");
  EXPECT_FALSE(s.invariantSites || s.fixedInvariant);

  // "gammafixed" comes first so that "gamma" has a fixed shape to undo.
  s.ParseRateHetModel("gammafixed");
  EXPECT_TRUE(s.fixedAlpha && !s.flexRates);
  s.ParseRateHetModel("gamma");
  EXPECT_FALSE(s.fixedAlpha || s.flexRates);
  s.ParseRateHetModel("flex");
  EXPECT_TRUE(s.flexRates);
  s.SetCategoryCount(7);
  EXPECT_EQ(s.numratecats, 7);
}

TEST_F(ModelSettingsTest, CombinationsAreAcceptedOrRejectedWithTheirMessages) {
  struct Case {
    ModelKind kind;
    const char* message;  // empty when accepted
  };
  // The rows probe both sides of each limit. 20 categories pass and 21 do not, while 0 and -3
  // share one message. "none" needs exactly one category, and the other heterogeneity models need
  // more than one. Values are matched exactly, so a capital letter or a trailing space makes them
  // unknown.
  const Case cases[] = {
      {{"", "estimate", "6rate", "estimate", "none", 1}, ""},
      {{"", "estimate", "6rate", "estimate", "none", 4},
       "ratehetmodel set to \"none\", but numratecats is equal to 4!"},
      {{"", "estimate", "6rate", "estimate", "flex", 4},
       "Sorry, invariant sites models cannot be used with the \"flex\" model of rate "
       "heterogeneity"},
      {{"", "estimate", "6rate", "none", "flex", 4}, ""},
      {{"", "estimate", "6rate", "none", "flex", 1},
       "ratehetmodel set to \"flex\", but numratecats is equal to 1!"},
      {{"", "estimate", "6rate", "none", "gamma", 1},
       "ratehetmodel set to \"gamma\", but numratecats is equal to 1!"},
      {{"", "estimate", "6rate", "none", "gammafixed", 1},
       "ratehetmodel set to \"gammafixed\", but numratecats is equal to 1!"},
      {{"", "estimate", "6rate", "none", "gamma", 0}, "1 is the minimum value for numratecats."},
      {{"", "estimate", "6rate", "none", "gamma", -3}, "1 is the minimum value for numratecats."},
      {{"", "estimate", "6rate", "none", "gamma", 20}, ""},
      {{"", "estimate", "6rate", "none", "gamma", 21},
       "20 is the maximum value for numratecats (21 given)."},
      {{"", "Equal", "6rate", "none", "gamma", 4}, "Unknown setting for statefrequencies: Equal"},
      {{"", "equal", "3rate", "none", "gamma", 4}, "Unknown setting for ratematrix: 3rate"},
      {{"", "equal", "6rate", "estimated", "gamma", 4},
       "Unknown setting for proportioninvariant: estimated"},
      {{"", "equal", "6rate", "none", "gamma ", 4}, "Unknown setting for ratehetmodel: gamma "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(c.kind), c.message)
        << c.kind.frequencies << " " << c.kind.matrix << " " << c.kind.invariant << " "
        << c.kind.heterogeneity << " " << c.kind.categories;
  }
}

// A fixed matrix still has six rates to compute with, but they must not appear among the model's
// parameters.
TEST_F(ModelSettingsTest, FixedRateMatrixHasSixRatesButNoRateParameter) {
  ApplyKind({"", "estimate", "fixed", "none", "gamma", 4});
  EXPECT_EQ(modelSettings().rateCount, 6);
  Model model;
  EXPECT_EQ(model.rateCount(), 6);
  for (int i = 0; i < model.parameterCount(); ++i) {
    EXPECT_NE(model.parameter(i).type(), kParameterRates);
  }
}

// The parameter list of each kind: order, names, types, counts, bounds and weights.
TEST_F(ModelSettingsTest, ModelsCreateTheParametersTheirKindAllows) {
  // What one parameter has to report. The types are written as plain numbers, so renumbering the
  // parameter type constants fails this test.
  struct Expected {
    const char* name;
    int type, count;
    double max, weight;
  };
  const Expected invariant{"proportion invariant", 6, 1, 999.9, 1.0};
  const Expected props5{"Rate props", 5, 5, 1.0, 5.0};
  const Expected mults5{"Rate mults", 4, 5, 999.9, 5.0};
  const Expected alpha{"alpha", 3, 1, 999.9, 1.0};
  const Expected freqs{"Base frequencies", 1, 4, 1.0, 4.0};
  const Expected six{"Rate matrix", 2, 6, 999.9, 6.0};
  // The two-rate matrix holds a single value but has weight 2, so here the weight is not the value
  // count as it is for the six-rate matrix.
  const Expected two{"Rate matrix", 2, 1, 999.9, 2.0};
  struct Case {
    ModelKind kind;
    std::vector<Expected> parameters;
  };
  // Only what may vary becomes a parameter. Equal, empirical or fixed frequencies, a single rate,
  // a fixed matrix, a fixed invariant proportion and a fixed shape add nothing, so the fourth kind
  // has an empty list. Flex replaces alpha with proportions and multipliers, each with one value
  // per category, here 5.
  const Case cases[] = {
      {{"", "estimate", "6rate", "estimate", "gamma", 4}, {invariant, alpha, freqs, six}},
      {{"", "estimate", "6rate", "none", "flex", 5}, {props5, mults5, freqs, six}},
      {{"", "equal", "2rate", "fixed", "gammafixed", 4}, {two}},
      {{"", "empirical", "1rate", "none", "none", 1}, {}},
      {{"", "fixed", "fixed", "estimate", "gamma", 4}, {invariant, alpha}},
      {{"", "equal", "1rate", "estimate", "gammafixed", 4}, {invariant}},
  };
  for (const Case& c : cases) {
    ApplyKind(c.kind);
    Model model;
    // Has to stop the test on a mismatch, because the loop below indexes the expected list by the
    // model's own count and could run past its end.
    ASSERT_EQ(model.parameterCount(), static_cast<int>(c.parameters.size()));
    for (int i = 0; i < model.parameterCount(); ++i) {
      const BaseParameter& p = model.parameter(i);
      const Expected& e = c.parameters[i];
      EXPECT_EQ(p.name(), e.name);
      EXPECT_EQ(p.type(), e.type);
      EXPECT_EQ(p.valueCount(), e.count);
      EXPECT_EQ(p.maxValue(), e.max);
      EXPECT_EQ(p.selectionWeight(), e.weight);
    }
  }
}

}  // namespace
}  // namespace tovek
