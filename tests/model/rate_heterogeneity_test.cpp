// Discrete gamma categories against a numerical integration of the gamma density, and the flex
// normalisation invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/random.h"
#include "model/model.h"
#include "model/model_mutation.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;

// The gamma distribution of shape alpha and mean 1 by adaptive Simpson quadrature in extended
// precision. Below alpha = 1 the density is singular at 0, so the integration variable is
// u = x^alpha there, which turns x^(alpha-1) dx into du / alpha and leaves a smooth integrand.
class GammaByQuadrature {
 public:
  // The normalising constant of the density is alpha^alpha / Gamma(alpha). Under the substitution
  // the 1/alpha from du / alpha is folded in here, so the integrand itself carries no such factor.
  explicit GammaByQuadrature(long double alpha)
      : alpha_(alpha),
        substitute_(alpha < 1),
        constant_(std::pow(alpha, alpha) / std::tgamma(alpha) / (alpha < 1 ? alpha : 1.0L)) {}

  // Mean rate of each of k equal-probability categories: k times the partial mean between the
  // category's quantiles.
  std::vector<double> CategoryMeans(int k) const {
    // partial[i] is the part of the mean that lies below the i-th quantile. The ends are known
    // without quadrature: nothing lies below 0, and the whole mean is 1.
    std::vector<long double> partial(k + 1, 0.0L);
    for (int i = 1; i < k; ++i) {
      partial[i] = constant_ * Integrate(Quantile(static_cast<long double>(i) / k), true);
    }
    partial[k] = 1.0L;
    std::vector<double> means(k);
    // The differences telescope, so the k means average to 1 by construction. For alpha 0.5 and k
    // = 2, partial[1] is about 0.07, which gives 2 * 0.07 = 0.14 and 2 * 0.93 = 1.86.
    for (int i = 0; i < k; ++i) means[i] = static_cast<double>(k * (partial[i + 1] - partial[i]));
    return means;
  }

 private:
  // The integration variable s (x, or u = x^alpha) of the p-quantile: Newton steps on the
  // distribution function, falling back to bisection of the bracket.
  long double Quantile(long double p) const {
    // The bracket starts at 0 and at an x where exp(-alpha * x) has fallen to e^-60 or less, so
    // the probability beyond it is negligible. The search begins at the mean, x = 1.
    long double lo = 0, hi = Variable(60.0L + 60.0L / alpha_), s = Variable(1.0L);
    for (int i = 0; i < 200 && hi - lo > 1e-18L * hi; ++i) {
      const long double excess = constant_ * Integrate(s, false) - p;
      if (std::fabs(excess) < 1e-17L) break;
      (excess < 0 ? lo : hi) = s;
      // The derivative of the distribution function is the scaled integrand, so this is a plain
      // Newton step. The bracket was tightened just before, which lets the next line test the step
      // against the newest bounds.
      const long double next = s - excess / (constant_ * F(s, false));
      // A step that is infinite or NaN fails both comparisons as well, and the midpoint is taken
      // instead.
      s = (next > lo && next < hi) ? next : (lo + hi) / 2;
    }
    return s;
  }
  // Maps a rate x to the integration variable; F applies the inverse map.
  long double Variable(long double x) const { return substitute_ ? std::pow(x, alpha_) : x; }
  // The integrand of the distribution function (or of the partial mean) in s.
  long double F(long double s, bool mean) const {
    const long double x = substitute_ ? std::pow(s, 1 / alpha_) : s;
    // With the substitution, x^(alpha-1) has been absorbed by du, hence the factor 1. Without it
    // alpha is at least 1, so the power is finite at x = 0, where pow(0, 0) gives 1 for alpha = 1.
    const long double density = substitute_ ? 1.0L : std::pow(x, alpha_ - 1);
    return (mean ? x : 1.0L) * density * std::exp(-alpha_ * x);
  }
  // Takes the function values from the caller, so points shared by neighbouring intervals are not
  // evaluated again.
  static long double Simpson(long double a, long double b, long double fa, long double fm,
                             long double fb) {
    return (b - a) / 6 * (fa + 4 * fm + fb);
  }
  // Compares one Simpson estimate, whole, with the sum over the two halves and splits further
  // until they agree or depth runs out.
  long double Adaptive(long double a, long double b, long double fa, long double fm, long double fb,
                       long double whole, long double tol, int depth, bool mean) const {
    const long double m = (a + b) / 2;
    const long double lm = F((a + m) / 2, mean), rm = F((m + b) / 2, mean);
    const long double left = Simpson(a, m, fa, lm, fm), right = Simpson(m, b, fm, rm, fb);
    // Halving the interval cuts Simpson's error about 16-fold, so the two estimates differ by
    // about 15 times the error left in the finer one. That accounts for the 15 here and for the
    // correction added to the result.
    if (depth <= 0 || std::fabs(left + right - whole) <= 15 * tol) {
      return left + right + (left + right - whole) / 15;
    }
    // Each half receives half of the tolerance, so the total error allowed does not grow with the
    // number of splits.
    return Adaptive(a, m, fa, lm, fm, left, tol / 2, depth - 1, mean) +
           Adaptive(m, b, fm, rm, fb, right, tol / 2, depth - 1, mean);
  }
  long double Integrate(long double s, bool mean) const {
    if (s <= 0) return 0;
    const long double fa = F(0, mean), fm = F(s / 2, mean), fb = F(s, mean);
    return Adaptive(0, s, fa, fm, fb, Simpson(0, s, fa, fm, fb), 1e-13L, 40, mean);
  }

  long double alpha_;
  bool substitute_;
  long double constant_;
};

class RateHeterogeneityTest : public ::testing::Test {
 protected:
  // The tests choose a kind through global settings, which would otherwise carry over into the
  // next test.
  void TearDown() override { ResetModelSettings(); }
};

TEST_F(RateHeterogeneityTest, GammaCategoriesAreTheMeanRatesOfEqualProbabilityCategories) {
  struct Case {
    double alpha;
    int k;
  };
  // The shapes lie on both sides of 1, so both forms of the quadrature are used.
  for (const Case& c : {Case{0.5, 4}, Case{1.0, 4}, Case{0.5, 2}, Case{0.2, 8}, Case{2.0, 5},
                        Case{7.5, 3}, Case{0.9, 20}}) {
    // The kind has to be applied before the model is constructed, because the model takes its
    // number of categories from the settings.
    ApplyKind({"gamma", "estimate", "6rate", "none", "gamma", c.k});
    Model model;
    model.ComputeGammaCategories(c.alpha);
    const std::vector<double> expected = GammaByQuadrature(c.alpha).CategoryMeans(c.k);
    double mean = 0.0;
    for (int i = 0; i < c.k; ++i) {
      // The tolerance is nearly absolute for rates close to 0 and nearly relative for large ones.
      EXPECT_NEAR(model.categoryRates()[i], expected[i], 1e-6 * (1 + expected[i]))
          << "alpha " << c.alpha << " K " << c.k << " category " << i;
      EXPECT_DOUBLE_EQ(model.categoryProportions()[i], 1.0 / c.k);
      mean += model.categoryRates()[i] / c.k;
    }
    EXPECT_NEAR(mean, 1.0, 1e-6);
  }
}

TEST_F(RateHeterogeneityTest, GammaCategoriesMatchPublishedRoundedValues) {
  struct Case {
    double alpha;
    std::vector<double> rates;
  };
  for (const Case& c : {Case{0.5, {0.03, 0.25, 0.82, 2.89}}, Case{1.0, {0.14, 0.48, 1.0, 2.39}},
                        Case{0.5, {0.14, 1.86}}}) {
    const int k = static_cast<int>(c.rates.size());
    ApplyKind({"gamma", "estimate", "6rate", "none", "gamma", k});
    Model model;
    model.ComputeGammaCategories(c.alpha);
    // Published values are rounded to two decimals, so up to 0.005 of the difference is rounding.
    for (int i = 0; i < k; ++i) EXPECT_NEAR(model.categoryRates()[i], c.rates[i], 0.006);
  }
}

TEST_F(RateHeterogeneityTest, ConstructionStartsFromShapeHalfWithEqualProportionsBesideP) {
  ApplyKind({"GTR+I+G", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  EXPECT_EQ(model.alpha(), 0.5);
  EXPECT_EQ(model.proportionInvariant(), 0.2);
  // The categories share what the invariable sites leave: (1 - 0.2) / 4 = 0.2.
  for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(model.categoryProportions()[c], 0.2);
  EXPECT_NEAR(model.categoryRates()[3], 2.89, 0.006);

  ApplyKind({"GTR", "estimate", "6rate", "none", "none", 1});
  Model single;
  EXPECT_EQ(single.categoryRates()[0], 1.0);
  EXPECT_EQ(single.categoryProportions()[0], 1.0);
  EXPECT_EQ(single.proportionInvariant(), 0.0);
  single.SetEqualProportions();
  EXPECT_EQ(single.categoryProportions()[0], 1.0);
}

TEST_F(RateHeterogeneityTest, FlexNormalisationGivesUnitMeanRate) {
  ApplyKind({"flex", "estimate", "6rate", "none", "flex", 4});
  Model model;
  const double props[4] = {1, 1, 1, 1};
  const double rates[4] = {1, 2, 3, 4};
  model.SetFlexCategories(props, rates);
  model.NormaliseFlexCategories();
  // The proportions 1, 1, 1, 1 become 0.25 each, which makes the mean rate 2.5. Dividing the rates
  // 1, 2, 3, 4 by it gives these values.
  const double expected[4] = {0.4, 0.8, 1.2, 1.6};
  for (int c = 0; c < 4; ++c) {
    EXPECT_DOUBLE_EQ(model.categoryProportions()[c], 0.25);
    EXPECT_NEAR(model.categoryRates()[c], expected[c], 1e-15);
  }
}

// Both sums are tested after every mutation, so a proposal that skips the normalisation, or
// rounding that builds up over the 300 steps, shows at the step where it appears.
TEST_F(RateHeterogeneityTest, FlexInvariantsHoldThroughMutations) {
  RandomGenerator random;
  ApplyKind({"flex", "estimate", "6rate", "none", "flex", 5});
  Model model;
  random.Seed(12345);
  for (int n = 0; n < 300; ++n) {
    MutateModel(model, 4.0, random);
    double sum = 0.0, mean = 0.0;
    for (int c = 0; c < 5; ++c) {
      EXPECT_GT(model.categoryProportions()[c], 0.0);
      sum += model.categoryProportions()[c];
      mean += model.categoryProportions()[c] * model.categoryRates()[c];
    }
    ASSERT_NEAR(sum, 1.0, 1e-12);
    ASSERT_NEAR(mean, 1.0, 1e-12);
  }
}

TEST_F(RateHeterogeneityTest, SettingAlphaInAFlexModelKeepsTheFlexInvariants) {
  ApplyKind({"flex", "estimate", "6rate", "none", "flex", 3});
  Model model;
  // Setting a gamma shape on a flex model is accepted and must still leave proportions that sum to
  // 1 with a weighted mean rate of 1.
  model.SetAlpha(2.0);
  double sum = 0.0, mean = 0.0;
  for (int c = 0; c < 3; ++c) {
    sum += model.categoryProportions()[c];
    mean += model.categoryProportions()[c] * model.categoryRates()[c];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  EXPECT_NEAR(mean, 1.0, 1e-15);
}

}  // namespace
}  // namespace tovek
