// Transition probabilities of every model kind against an extended-precision matrix exponential
// of the normalised rate matrix, and the derivatives against its finite differences.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <type_traits>

#include "base/bounds.h"
#include "model/model.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;
using testing_support::ExpectedTransition;
using testing_support::Matrix4;
using testing_support::ModelKind;

static_assert(!std::is_copy_constructible_v<Model> && !std::is_move_constructible_v<Model>,
              "parameters refer to the model's cells, so a model must stay where it was built");

// The label comes first and the category count last, with the settings for ApplyKind between them.
// SetTestValues holds four flex entries, so a flex kind can have at most four categories. Labels
// must stay distinct once the suite's name generator has dropped their punctuation.
const ModelKind kKinds[] = {
    {"JC", "equal", "1rate", "none", "none", 1},
    {"F81+I", "estimate", "1rate", "estimate", "none", 1},
    {"JC+I+G5", "equal", "1rate", "estimate", "gamma", 5},
    {"HKY+G", "empirical", "2rate", "none", "gamma", 4},
    {"HKY+I+G", "estimate", "2rate", "estimate", "gamma", 4},
    {"K80+Ifixed", "equal", "2rate", "fixed", "none", 1},
    {"HKY+flex3", "fixed", "2rate", "none", "flex", 3},
    {"GTR", "equal", "6rate", "none", "none", 1},
    {"GTR+I+G", "estimate", "6rate", "estimate", "gamma", 4},
    {"GTRfixed+Ifixed+Gfixed3", "fixed", "fixed", "fixed", "gammafixed", 3},
    {"GTR+flex4", "estimate", "6rate", "none", "flex", 4},
    {"GTR+G20", "empirical", "6rate", "estimate", "gamma", 20},
};

// Gives the model values away from the defaults, within what its kind allows.
void SetTestValues(Model& model) {
  const ModelSettings& kind = model.kind();
  if (model.rateCount() == 6) {
    // Five rates relative to a sixth that stays at 1, in the pair order 0-1, 0-2, 0-3, 1-2, 1-3,
    // 2-3.
    const double r[5] = {1.7, 5.2, 0.6, 1.3, 7.1};
    model.SetRates(r);
  } else if (model.rateCount() == 2) {
    const double r[5] = {2.0, 3.5, 2.0, 2.0, 3.5};
    model.SetRates(r);
  }
  if (!kind.equalFrequencies) {
    const double f[3] = {0.32, 0.18, 0.21};
    model.SetFrequencies(f);
  }
  if (kind.numratecats > 1) model.SetAlpha(0.73);
  if (kind.invariantSites) model.SetInvariantProportion(0.17);
  // Four categories average 0.02 + 0.21 + 0.56 + 0.60 = 1.39, and the first three proportions add
  // up to only 0.8. Without the normalising call the effective-time test could not expect
  // proportions that sum to 1 and a mean factor of 1.
  if (kind.flexRates) {
    const double props[4] = {0.1, 0.3, 0.4, 0.2};
    const double rates[4] = {0.2, 0.7, 1.4, 3.0};
    model.SetFlexCategories(props, rates);
    model.NormaliseFlexCategories();
  }
}

class TransitionTest : public ::testing::TestWithParam<ModelKind> {
 protected:
  // A Model takes its kind from the global settings when it is constructed, so ApplyKind has to
  // run before the test body declares one. The reset afterwards keeps these settings from reaching
  // the next test.
  void SetUp() override { ApplyKind(GetParam()); }
  void TearDown() override { ResetModelSettings(); }
};

// The output holds one row-major 4x4 block per category, so the probability of going from i to j
// in category c sits at c * 16 + i * 4 + j. The reference reads its parameters from the same
// model, so row sums and reversibility are checked independently of it.
TEST_P(TransitionTest, MatchesMatrixExponentialAndIsAReversibleStochasticMatrix) {
  Model model;
  SetTestValues(model);
  const int k = model.numratecats();
  const double* pi = model.frequencies();
  double out[kMaxRateCategories * 16];
  for (double t : {0.0, 1e-6, 0.01, 0.3, 2.0, 7.5}) {
    model.ComputeTransitionMatrices(t, out);
    for (int c = 0; c < k; ++c) {
      Matrix4 expected;
      ExpectedTransition(model, c, t, expected);
      const double* p = out + c * 16;
      for (int i = 0; i < 4; ++i) {
        double rowSum = 0.0;
        for (int j = 0; j < 4; ++j) {
          const double pij = p[i * 4 + j];
          EXPECT_NEAR(pij, static_cast<double>(expected[i][j]), 1e-12)
              << "t=" << t << " c=" << c << " i=" << i << " j=" << j;
          // The closed forms are not clamped and may round to a few ulps below zero.
          EXPECT_GE(pij, -1e-15);
          // Detailed balance: at equilibrium the flow from i to j equals the flow back. It holds
          // in each category because the categories share one rate matrix and differ only in
          // effective time.
          EXPECT_NEAR(pi[i] * pij, pi[j] * p[j * 4 + i], 1e-13);
          rowSum += pij;
        }
        EXPECT_NEAR(rowSum, 1.0, 1e-13);
      }
    }
  }
}

TEST_P(TransitionTest, ZeroLengthIsIdentityAndLongBranchesReachEquilibrium) {
  Model model;
  SetTestValues(model);
  double out[kMaxRateCategories * 16];
  model.ComputeTransitionMatrices(0.0, out);
  for (int c = 0; c < model.numratecats(); ++c) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(out[c * 16 + i * 4 + j], i == j ? 1.0 : 0.0, 1e-14);
    }
  }
  // 5000 is long enough for the slowest category of every kind in the table. The stationary
  // eigenvalue is zero only to rounding: an absurd length (a starting tree's 1e43) must still give
  // the equilibrium, not an infinite probability.
  for (double t : {5000.0, 7.88e43}) {
    model.ComputeTransitionMatrices(t, out);
    for (int c = 0; c < model.numratecats(); ++c) {
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          EXPECT_NEAR(out[c * 16 + i * 4 + j], model.frequencies()[j], 1e-11)
              << "t=" << t << " c=" << c;
        }
      }
    }
    // A stationary eigenvalue of 1e-16 instead of 0, times 7.88e43, gives an exponent near 1e28
    // and an infinite exp. The derivatives use the eigensystem for closed-form kinds too, so they
    // are checked for finite values here. The assert stops at the first bad cell of up to 320.
    const TransitionDerivatives d = model.ComputeTransitionDerivatives(t);
    for (int k = 0; k < model.numratecats() * 16; ++k) {
      ASSERT_TRUE(std::isfinite(d.first[k]) && std::isfinite(d.second[k])) << "t=" << t;
    }
  }
}

// Central differences over t - h, t and t + h approximate the derivatives, so the smallest t must
// exceed h. The reference needs extended precision: the second difference divides by h * h = 1e-8,
// which would magnify a double rounding error of 1e-16 to 1e-8.
TEST_P(TransitionTest, DerivativesMatchFiniteDifferencesOfTheExponential) {
  Model model;
  SetTestValues(model);
  const int k = model.numratecats();
  double closed[kMaxRateCategories * 16];
  for (double t : {0.05, 0.4, 1.3}) {
    model.ComputeTransitionMatrices(t, closed);
    const TransitionDerivatives d = model.ComputeTransitionDerivatives(t);
    EXPECT_FALSE(model.eigenDirty());
    const long double h = 1e-4L;
    for (int c = 0; c < k; ++c) {
      Matrix4 minus, mid, plus;
      ExpectedTransition(model, c, t - h, minus);
      ExpectedTransition(model, c, t, mid);
      ExpectedTransition(model, c, t + h, plus);
      for (int ij = 0; ij < 16; ++ij) {
        const int i = ij / 4, j = ij % 4;
        const long double first = (plus[i][j] - minus[i][j]) / (2 * h);
        const long double second = (plus[i][j] - 2 * mid[i][j] + minus[i][j]) / (h * h);
        // The tolerance grows with the curvature: a second derivative of 9 gives a scale of 10 and
        // allows an error of 1e-5 on it.
        const double scale = 1.0 + std::fabs(static_cast<double>(second));
        EXPECT_NEAR(d.p[c * 16 + ij], static_cast<double>(mid[i][j]), 1e-12);
        EXPECT_NEAR(d.first[c * 16 + ij], static_cast<double>(first), 1e-7 * scale);
        EXPECT_NEAR(d.second[c * 16 + ij], static_cast<double>(second), 1e-6 * scale);
        // The closed forms and the eigensystem agree.
        EXPECT_NEAR(closed[c * 16 + ij], d.p[c * 16 + ij], 1e-13);
      }
    }
  }
}

TEST_P(TransitionTest, EffectiveTimesAverageToOneSubstitutionPerUnitLength) {
  Model model;
  SetTestValues(model);
  // The scale and time factors are read directly below, with no matrix call to bring them up to
  // date after SetTestValues.
  model.PrepareEigensystem();
  // The scale is the reciprocal of the mean rate of the unscaled matrix.
  const double* pi = model.frequencies();
  const int from[6] = {0, 0, 0, 1, 1, 2};
  const int to[6] = {1, 2, 3, 2, 3, 3};
  double meanRate = 0.0;
  for (int p = 0; p < 6; ++p) {
    // Each pair counts twice, for i to j and for j to i. With equal rates and frequencies the mean
    // is 6 * 2 / 16 = 0.75, which gives a scale of 4/3.
    meanRate += 2.0 * pi[from[p]] * pi[to[p]] * (p < 5 ? model.rate(p) : 1.0);
  }
  EXPECT_NEAR(model.branchLengthScale() * meanRate, 1.0, 1e-14);
  // Over the categories (and no change at invariable sites) the mean factor is 1, up to the
  // accuracy of the gamma quantiles.
  double meanFactor = 0.0;
  // Invariable sites count towards the total proportion but add nothing to the mean factor. With
  // 0.17 invariable the categories hold 0.83 between them, so their factors must be larger to
  // bring the mean back to 1.
  double sumProportions = model.proportionInvariant();
  for (int c = 0; c < model.numratecats(); ++c) {
    meanFactor += model.categoryProportions()[c] * model.EffectiveTimeFactor(c);
    sumProportions += model.categoryProportions()[c];
  }
  EXPECT_NEAR(meanFactor / model.branchLengthScale(), 1.0, 1e-6);
  EXPECT_NEAR(sumProportions, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TransitionTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ModelKind>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             // GoogleTest needs plain, unique parameter names: HKY+I+G becomes
                             // HKYIG.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

class TransitionCasesTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetModelSettings(); }
};

TEST_F(TransitionCasesTest, EqualRatesAndFrequenciesGiveTheJukesCantorForm) {
  ApplyKind({"JC", "equal", "1rate", "none", "none", 1});
  Model model;
  double out[16];
  for (double t : {0.0, 0.1, 1.0, 3.0}) {
    model.ComputeTransitionMatrices(t, out);
    EXPECT_EQ(model.branchLengthScale(), 4.0 / 3.0);
    // One decay term is enough here. At t = 0 the cells are exactly 1 and 0; at t = 3 the term is
    // exp(-4) = 0.018 and the diagonal is down to 0.264.
    const double e = std::exp(-4.0 * t / 3.0);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(out[i * 4 + j], i == j ? 0.25 + 0.75 * e : 0.25 - 0.25 * e, 1e-15);
      }
    }
  }
}

TEST_F(TransitionCasesTest, TwoRateScaleIsTheReciprocalOfTheExpectedRate) {
  ApplyKind({"HKY", "estimate", "2rate", "none", "none", 1});
  Model model;
  const double f[3] = {0.1, 0.2, 0.3};
  model.SetFrequencies(f);
  double out[16];
  model.ComputeTransitionMatrices(0.5, out);
  // The fourth frequency is 0.4. Pairs 0-2 and 1-3 contribute 2 * (0.03 + 0.08) = 0.22 and the
  // other four pairs 0.48. With the default ratio of 4 between the two rates the mean is 0.48 + 4
  // * 0.22 = 1.36.
  EXPECT_NEAR(model.branchLengthScale(), 1.0 / 1.36, 1e-15);
  model.RefreshEigensystem();
  EXPECT_NEAR(model.branchLengthScale(), 1.0 / 1.36, 1e-15);
}

TEST_F(TransitionCasesTest, SixRatesOfTheTwoRatePatternEqualTheTwoRateModel) {
  const double f[3] = {0.1, 0.2, 0.3};
  ApplyKind({"GTR", "estimate", "6rate", "none", "gamma", 4});
  Model six;
  six.SetFrequencies(f);
  // The settings change while six is alive, which must not affect it, since its kind was fixed at
  // construction. Neither model's rates are set, so this compares the defaults of the two kinds.
  ApplyKind({"HKY", "estimate", "2rate", "none", "gamma", 4});
  Model two;
  two.SetFrequencies(f);
  double a[4 * 16], b[4 * 16];
  for (double t : {0.02, 0.7, 4.0}) {
    six.ComputeTransitionMatrices(t, a);
    two.ComputeTransitionMatrices(t, b);
    for (int n = 0; n < 4 * 16; ++n) EXPECT_NEAR(a[n], b[n], 1e-13);
  }
}

TEST_F(TransitionCasesTest, HalfTheSitesInvariableDoublesEveryEffectiveTime) {
  ApplyKind({"GTR+I+G", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  model.SetInvariantProportion(0.0);
  model.PrepareEigensystem();
  double plain[4];
  for (int c = 0; c < 4; ++c) plain[c] = model.EffectiveTimeFactor(c);
  double at2t[4 * 16], halfInvariant[4 * 16];
  model.ComputeTransitionMatrices(0.6, at2t);
  // With half the sites unable to change, the rest must change 1 / (1 - 0.5) = 2 times as fast to
  // keep the mean at 1. Length 0.3 then gives the matrices of length 0.6 without invariable sites.
  model.SetInvariantProportion(0.5);
  model.ComputeTransitionMatrices(0.3, halfInvariant);
  for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(model.EffectiveTimeFactor(c), 2.0 * plain[c]);
  for (int n = 0; n < 4 * 16; ++n) EXPECT_NEAR(halfInvariant[n], at2t[n], 1e-15);
}

TEST_F(TransitionCasesTest, EigensystemIsRefreshedOnlyWhenRatesOrFrequenciesChange) {
  ApplyKind({"GTR+I+G", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  EXPECT_TRUE(model.eigenDirty());
  double out[4 * 16];
  model.ComputeTransitionMatrices(0.1, out);
  EXPECT_FALSE(model.eigenDirty());
  // Alpha and the invariable proportion only rescale time per category. The rate matrix and its
  // decomposition stay valid, so no refresh is due.
  model.SetAlpha(1.3);
  model.SetInvariantProportion(0.1);
  EXPECT_FALSE(model.eigenDirty());
  const double r[5] = {1, 2, 3, 4, 5};
  model.SetRates(r);
  EXPECT_TRUE(model.eigenDirty());
  // This call clears the flag again, so the next check depends on SetFrequencies alone.
  model.ComputeTransitionMatrices(0.1, out);
  const double f[3] = {0.4, 0.3, 0.2};
  model.SetFrequencies(f);
  EXPECT_TRUE(model.eigenDirty());
  model.ComputeTransitionMatrices(0.1, out);
  Matrix4 expected;
  ExpectedTransition(model, 2, 0.1, expected);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_NEAR(out[2 * 16 + i * 4 + j], static_cast<double>(expected[i][j]), 1e-12);
    }
  }
  // The exposed eigensystem reproduces Q = V diag(lambda) V^-1.
  const double* v = model.eigenvectors();
  const double* vi = model.inverseEigenvectors();
  const double* lambda = model.eigenvalues();
  const double* q = model.rateMatrix();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += v[i * 4 + k] * lambda[k] * vi[k * 4 + j];
      EXPECT_NEAR(s, q[i * 4 + j], 1e-12);
    }
  }
}

TEST_F(TransitionCasesTest, CopyFromMakesEqualModelsWithEqualMatrices) {
  for (const ModelKind& kind : kKinds) {
    ApplyKind(kind);
    Model source, copy;
    SetTestValues(source);
    // Only the Jukes-Cantor model has nothing that SetTestValues could change.
    if (std::string(kind.label) != "JC") {
      EXPECT_FALSE(source.Equals(copy)) << kind.label;
    }
    double a[kMaxRateCategories * 16], b[kMaxRateCategories * 16];
    // Using the copy first gives it an up-to-date eigensystem for its old values. CopyFrom must
    // mark that as stale, or the later call would reuse it.
    copy.ComputeTransitionMatrices(0.2, b);
    copy.CopyFrom(source);
    EXPECT_TRUE(copy.eigenDirty());
    EXPECT_TRUE(copy.Equals(source)) << kind.label;
    EXPECT_TRUE(source.Equals(copy)) << kind.label;
    source.ComputeTransitionMatrices(0.2, a);
    copy.ComputeTransitionMatrices(0.2, b);
    for (int n = 0; n < kind.categories * 16; ++n) EXPECT_EQ(a[n], b[n]) << kind.label;
    // The copies keep their own cells: changing the copy leaves the source alone.
    if (source.kind().invariantSites) {
      copy.SetInvariantProportion(0.01);
      EXPECT_FALSE(copy.Equals(source)) << kind.label;
      EXPECT_EQ(source.proportionInvariant(), 0.17);
    }
  }
}

}  // namespace
}  // namespace tovek
