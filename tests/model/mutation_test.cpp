// Parameter mutations and the model mutation, checked draw by draw: each test predicts the
// random draws from the same seed and compares the outcome and the generator state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/random.h"
#include "model/deviates.h"
#include "model/model.h"
#include "model/model_mutation.h"
#include "model/model_tuning.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;

// Predict and the mutations must be given the same shape, or the same seed would lead to different
// multipliers.
constexpr double kShape = 3.0;

// The draws of an index-then-multiplier mutation starting from a seed.
struct Draw {
  // Stays 0 for a parameter with a single value, where no index is drawn.
  int index = 0;
  double m = 0.0;
  // Comparing this with the real generator reveals a draw too many or too few, even when the
  // resulting values agree.
  int stateAfter = 0;
};

// The order of draws is part of what is tested: first the index, then the multiplier. The index is
// the truncated product, so a draw of 0.6 with 4 values picks index 2.
Draw Predict(int seed, int valueCount) {
  RandomGenerator random(seed);
  Draw d;
  if (valueCount > 1) d.index = static_cast<int>(random.Next() * valueCount);
  d.m = GammaMultiplier(kShape, random);
  d.stateAfter = random.state();
  return d;
}

// The first seed whose draws satisfy the condition.
int FindSeed(int valueCount, const std::function<bool(const Draw&)>& wanted) {
  for (int n = 1; n < 100000; ++n) {
    // The product is formed in long long because it passes the int range for larger n. The
    // remainder plus 1 lies in 1 to 2147483646, so a seed is never 0; n = 1 gives 35791394.
    const int seed = static_cast<int>((n * 35791393LL) % 2147483646 + 1);
    if (wanted(Predict(seed, valueCount))) return seed;
  }
  // This marks the running test as failed but does not stop it, so a usable seed still has to be
  // returned.
  ADD_FAILURE() << "no seed found";
  return 1;
}

// Tests replace the shared model settings through ApplyKind, so they are reset after each test.
class MutationTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetModelSettings(); }
};

TEST_F(MutationTest, FrequencyMutationTradesAgainstTheOthersAndKeepsTheSum) {
  RandomGenerator random;
  ApplyKind({"", "estimate", "6rate", "none", "none", 1});
  Model model;
  BaseParameter& freqs = model.parameter(0);
  ASSERT_EQ(freqs.type(), kParameterFrequencies);
  // The searched seed guarantees that index 0 is covered; the other two seeds are arbitrary.
  for (int seed : {FindSeed(4, [](const Draw& d) { return d.index == 0; }), 17, 4242}) {
    const double start[3] = {0.25, 0.25, 0.25};
    // Every pass starts again from equal frequencies, since the expected values below are computed
    // from 0.25.
    model.SetFrequencies(start);
    // The prediction covers a single multiplier, so it fits only seeds with m below 4: from 0.25,
    // a larger one would propose a frequency of 1 or more and be drawn again.
    const Draw d = Predict(seed, 4);
    random.Seed(seed);
    freqs.Mutate(kShape, random);
    EXPECT_EQ(random.state(), d.stateAfter);
    const double changed = d.m * 0.25;
    for (int j = 0; j < 4; ++j) {
      // With index 0 and m = 2 this is (0.5, 1/6, 1/6, 1/6).
      const double expected = j == d.index ? changed : 0.25 * (1 - changed) / 0.75;
      EXPECT_DOUBLE_EQ(model.frequencies()[j], expected);
    }
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) sum += model.frequencies()[j];
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
}

TEST_F(MutationTest, FrequencyProposalOfOneOrMoreDrawsAnotherMultiplier) {
  RandomGenerator random;
  ApplyKind({"", "estimate", "6rate", "none", "none", 1});
  Model model;
  const double start[3] = {0.85, 0.05, 0.05};
  // Starting from 0.85, a multiplier of about 1.18 or more pushes the proposal to 1, so the first
  // multiplier of this seed must be rejected.
  const int seed = FindSeed(4, [](const Draw& d) { return d.index == 0 && d.m * 0.85 >= 1.0; });
  model.SetFrequencies(start);
  random.Seed(seed);
  // Replays the expected draws by hand: one for the index, one rejected multiplier, then
  // multipliers until the proposal is below 1. The index is drawn once and kept through the
  // retries.
  random.Next();
  GammaMultiplier(kShape, random);
  double m = GammaMultiplier(kShape, random);
  while (m * 0.85 >= 1.0) m = GammaMultiplier(kShape, random);
  const int stateAfter = random.state();

  // Seeding again makes the mutation consume the same sequence as the replay above.
  random.Seed(seed);
  model.parameter(0).Mutate(kShape, random);
  EXPECT_EQ(random.state(), stateAfter);
  EXPECT_DOUBLE_EQ(model.frequencies()[0], 0.85 * m);
  double sum = 0.0;
  for (int j = 0; j < 4; ++j) {
    EXPECT_GT(model.frequencies()[j], 0.0);
    sum += model.frequencies()[j];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);

  // At the bound, proposals that would take any frequency below it are drawn again: large steps
  // from a frequency of almost 1 never leave a frequency below kMinFrequency.
  const double all[3] = {1.0, 0.0, 0.0};
  model.SetFrequencies(all);
  // The zeros passed in are raised to the minimum when they are set, so the loop starts exactly at
  // the bound.
  EXPECT_EQ(model.frequencies()[1], kMinFrequency);
  random.Seed(11);
  for (int k = 0; k < 200; ++k) {
    // The mutations build on one another without a reset, so the bound is tested from many
    // different states.
    model.parameter(0).Mutate(0.5, random);
    double total = 0.0;
    for (int j = 0; j < 4; ++j) {
      EXPECT_GE(model.frequencies()[j], kMinFrequency);
      total += model.frequencies()[j];
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
  }
}

// Six indices can be drawn although the last rate is fixed at 1 as the reference. Scaling that one
// is expressed by dividing the other five, which leaves the same ratios between the rates.
TEST_F(MutationTest, SixRateMutationScalesOneRateOrAllButTheReference) {
  RandomGenerator random;
  ApplyKind({"", "fixed", "6rate", "none", "none", 1});
  Model model;
  BaseParameter& rates = model.parameter(0);
  ASSERT_EQ(rates.type(), kParameterRates);
  ASSERT_EQ(rates.valueCount(), 6);

  // The last index divides AC..CT by m, unbounded: (1, 4, 1, 1, 4) with m = 2 would become
  // (0.5, 2, 0.5, 0.5, 2).
  int seed = FindSeed(6, [](const Draw& d) { return d.index == 5 && d.m < 0.9; });
  // With m below 0.9, 950 / m exceeds 1055, well over the cap of 999.9 used for single rates, so a
  // cap on this path would show.
  const double big[5] = {950, 4, 1, 1, 4};
  model.SetRates(big);
  Draw d = Predict(seed, 6);
  random.Seed(seed);
  rates.Mutate(kShape, random);
  EXPECT_EQ(random.state(), d.stateAfter);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(model.rate(i), big[i] / d.m);
  EXPECT_GT(model.rate(0), 999.9);
  EXPECT_EQ(model.rate(5), 1.0);

  // Any other index multiplies that rate and caps it.
  seed = FindSeed(6, [](const Draw& d) { return d.index == 0 && d.m > 1.2; });
  // With m above 1.2 the product is over 1080, so the result must be exactly the cap.
  const double start[5] = {900, 4, 1, 1, 4};
  model.SetRates(start);
  random.Seed(seed);
  rates.Mutate(kShape, random);
  EXPECT_EQ(model.rate(0), 999.9);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(model.rate(i), start[i]);

  // An index in the middle shows that only the chosen rate moves; rate 0 keeps its 900.
  seed = FindSeed(6, [](const Draw& d) { return d.index == 3; });
  model.SetRates(start);
  d = Predict(seed, 6);
  random.Seed(seed);
  rates.Mutate(kShape, random);
  EXPECT_DOUBLE_EQ(model.rate(3), start[3] * d.m);
  EXPECT_EQ(model.rate(0), 900.0);
}

// One value means no index draw, so the multiplier is the first thing taken from the generator.
// Rates 1 and 4 are the two transitions and must change together, while the others stay at 1.
TEST_F(MutationTest, TransitionRateMutationDrawsOnlyTheMultiplierAndIsCapped) {
  RandomGenerator random;
  ApplyKind({"", "fixed", "2rate", "none", "none", 1});
  Model model;
  BaseParameter& kappa = model.parameter(0);
  ASSERT_EQ(kappa.valueCount(), 1);
  const double start[5] = {1, 900, 1, 1, 900};
  int seed = FindSeed(1, [](const Draw& d) { return d.m > 1.2; });
  model.SetRates(start);
  Draw d = Predict(seed, 1);
  random.Seed(seed);
  kappa.Mutate(kShape, random);
  EXPECT_EQ(random.state(), d.stateAfter);
  EXPECT_EQ(model.rate(1), 999.9);
  EXPECT_EQ(model.rate(4), 999.9);
  EXPECT_EQ(model.rate(0), 1.0);

  // A multiplier below 1 keeps 900 * m under the cap, so the plain product can be checked.
  seed = FindSeed(1, [](const Draw& d) { return d.m < 1.0; });
  model.SetRates(start);
  d = Predict(seed, 1);
  random.Seed(seed);
  kappa.Mutate(kShape, random);
  EXPECT_DOUBLE_EQ(model.rate(1), 900 * d.m);
}

TEST_F(MutationTest, FlexParametersCapAtTheirBoundsAndSingleValuesAreUnbounded) {
  RandomGenerator random;
  ApplyKind({"", "fixed", "fixed", "none", "flex", 3});
  Model model;
  BaseParameter& props = model.parameter(0);
  BaseParameter& mults = model.parameter(1);
  ASSERT_EQ(props.type(), kParameterFlexProportions);
  ASSERT_EQ(mults.type(), kParameterFlexRates);
  // With m above 1.5 the first proportion would be over 1.35, so it has to stop at 1.0.
  const double p[3] = {0.9, 0.05, 0.05};
  const double r[3] = {0.5, 1.0, 1.5};
  int seed = FindSeed(3, [](const Draw& d) { return d.index == 0 && d.m > 1.5; });
  model.SetFlexCategories(p, r);
  random.Seed(seed);
  props.Mutate(kShape, random);
  EXPECT_EQ(model.categoryProportions()[0], 1.0);

  // The multiplier is not restricted for this seed search; the third rate is expected to be the
  // uncapped product.
  seed = FindSeed(3, [](const Draw& d) { return d.index == 2; });
  const Draw d = Predict(seed, 3);
  random.Seed(seed);
  mults.Mutate(kShape, random);
  EXPECT_EQ(random.state(), d.stateAfter);
  EXPECT_DOUBLE_EQ(model.categoryRates()[2], 1.5 * d.m);

  // The new settings have to be in place before the second model is constructed from them.
  ApplyKind({"", "fixed", "fixed", "estimate", "gamma", 4});
  Model gamma;
  BaseParameter& invariant = gamma.parameter(0);
  BaseParameter& alpha = gamma.parameter(1);
  ASSERT_EQ(alpha.type(), kParameterAlpha);
  seed = FindSeed(1, [](const Draw& d) { return d.m > 1.5; });
  const Draw a = Predict(seed, 1);
  random.Seed(seed);
  alpha.Mutate(kShape, random);
  EXPECT_DOUBLE_EQ(gamma.alpha(), 0.5 * a.m);
  // 0.9 times a multiplier above 1.5 is over 1.35. Mutate on its own lets the value pass 1; the
  // limit from the settings is seen only through MutateModel, in a later test.
  gamma.SetInvariantProportion(0.9);
  random.Seed(seed);
  invariant.Mutate(kShape, random);
  EXPECT_DOUBLE_EQ(gamma.proportionInvariant(), 0.9 * a.m);
  EXPECT_GT(gamma.proportionInvariant(), 1.0);

  // Defaults are the values at construction.
  invariant.RestoreDefaults();
  alpha.RestoreDefaults();
  EXPECT_EQ(gamma.proportionInvariant(), 0.2);
  EXPECT_EQ(gamma.alpha(), 0.5);
}

TEST_F(MutationTest, ModelWithoutMutableParametersReturnsZeroAndDrawsNothing) {
  RandomGenerator random;
  const testing_support::ModelKind fixedKinds[] = {
      {"", "equal", "1rate", "none", "none", 1},
      {"", "empirical", "fixed", "fixed", "gammafixed", 4},
      {"", "fixed", "1rate", "fixed", "none", 1},
  };
  for (const auto& kind : fixedKinds) {
    ApplyKind(kind);
    Model model;
    EXPECT_EQ(model.parameterCount(), 0);
    // An untouched generator still reports the seed itself as its state, which makes even a single
    // draw visible.
    random.Seed(99);
    EXPECT_EQ(MutateModel(model, kShape, random), 0);
    EXPECT_EQ(random.state(), 99);
  }
}

TEST_F(MutationTest, ParameterIsChosenByCumulativeWeightAndTheModelFollowsUp) {
  RandomGenerator random;
  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  // Must follow ApplyKind, which resets all settings first.
  modelSettings().maxInvariant = 0.1;
  // Running sums of the weights 1, 1, 4 and 6 out of 12 for the proportion, alpha, the frequencies
  // and the rates, in parameter order.
  const double cumulative[4] = {1.0 / 12, 2.0 / 12, 6.0 / 12, 1.0};
  const int codes[4] = {kInvariantMutation, kRateHeterogeneityMutation, kFrequencyMutation,
                        kRateMatrixMutation};
  int seen[4] = {0, 0, 0, 0};
  for (int n = 1; n <= 60; ++n) {
    // Small seeds give small first draws; spread them over the generator's range.
    const int seed = static_cast<int>((n * 35791393LL) % 2147483646 + 1);
    // Both models are new in each pass, so every mutation starts from the default values and the
    // reference stays unmutated.
    Model model, reference;
    // Leaves the eigensystem up to date, so the dirty flag afterwards tells what the mutation
    // itself did.
    model.PrepareEigensystem();
    random.Seed(seed);
    // Takes the first draw separately to predict the choice: the first parameter whose cumulative
    // weight exceeds it. A draw of 0.3 passes 1/12 and 2/12 and picks the frequencies at 6/12.
    const double u = random.Next();
    int chosen = 0;
    while (chosen < 3 && !(cumulative[chosen] > u)) ++chosen;
    ++seen[chosen];

    random.Seed(seed);
    EXPECT_EQ(MutateModel(model, kShape, random), codes[chosen]) << "seed " << seed;
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(model.parameter(i).cumulativeProbability(), cumulative[i], 1e-15);
    }
    switch (chosen) {
      case 0:  // p starts at 0.2, above the share of constant characters, and is capped there.
        EXPECT_LE(model.proportionInvariant(), 0.1);
        // The gamma categories share what is left evenly: a capped proportion of 0.1 gives 0.225
        // to each of the four.
        for (int c = 0; c < 4; ++c) {
          EXPECT_DOUBLE_EQ(model.categoryProportions()[c], (1 - model.proportionInvariant()) / 4);
        }
        EXPECT_FALSE(model.eigenDirty());
        break;
      case 1:
        // Rates recomputed from the new alpha must match bit for bit, so stale category rates
        // would be caught.
        reference.ComputeGammaCategories(model.alpha());
        for (int c = 0; c < 4; ++c) {
          EXPECT_EQ(model.categoryRates()[c], reference.categoryRates()[c]);
        }
        EXPECT_NE(model.alpha(), 0.5);
        EXPECT_FALSE(model.eigenDirty());
        break;
      // Frequencies and rates both enter the rate matrix, so either choice makes the stored
      // eigensystem out of date.
      default: {
        EXPECT_TRUE(model.eigenDirty());
        // The rate matrix already shows the new values.
        const double* q = model.rateMatrix();
        const double* pi = model.frequencies();
        // The matrix is stored row by row, and an off-diagonal cell is the rate times the
        // frequency of the target state. The next check uses the pair with the reference rate 1.
        EXPECT_DOUBLE_EQ(q[0 * 4 + 1], model.rate(0) * pi[1]);
        EXPECT_DOUBLE_EQ(q[3 * 4 + 2], 1.0 * pi[2]);
        EXPECT_DOUBLE_EQ(q[1 * 4 + 3], model.rate(4) * pi[3]);
        break;
      }
    }
  }
  // Without this, a set of seeds that misses a parameter would leave its branch above unchecked.
  for (int i = 0; i < 4; ++i) EXPECT_GT(seen[i], 0) << "parameter " << i << " never chosen";
}

// The only mutable values here are the flex proportions and rates. Whichever is changed, the
// proportions must sum to 1 again and the weighted mean rate must return to 1.
TEST_F(MutationTest, FlexModelMutationRenormalises) {
  RandomGenerator random;
  ApplyKind({"", "equal", "1rate", "none", "flex", 4});
  Model model;
  random.Seed(5);
  EXPECT_EQ(MutateModel(model, kShape, random), kRateHeterogeneityMutation);
  double sum = 0.0, mean = 0.0;
  for (int c = 0; c < 4; ++c) {
    sum += model.categoryProportions()[c];
    mean += model.categoryProportions()[c] * model.categoryRates()[c];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  EXPECT_NEAR(mean, 1.0, 1e-15);
}

}  // namespace
}  // namespace tovek
