/*
 * Compares two sets of special functions, one in the enclosing namespace and one in deviate, with
 * slow references in extended precision, the standard library, closed forms and published values.
 * The references build on each other: the incomplete gamma series is inverted by bisection to give
 * chi-square quantiles. The two sets agree on valid input within the tolerances but report errors
 * differently: the first returns a sentinel value, while the second also sets an integer code.
 * Those codes are preset to -1, so a 0 afterwards shows that the call wrote it.
 */
#include "model/special.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tovek {
namespace {

// P(alpha, x) by its power series in extended precision; every term is positive, so the sum is
// accurate for any x.
long double ReferenceIncompleteGamma(long double x, long double alpha) {
  // At x = 0 the logarithm in the prefactor would be infinite, though the function is simply 0
  // there.
  if (x == 0) return 0;
  long double term = 1;
  long double sum = 1;
  for (int k = 1; k < 100000; ++k) {
    // Each term is the last times x / (alpha + k), so the terms may grow while k is below x -
    // alpha and then shrink. The cut-off is reached only on the shrinking side.
    term *= x / (alpha + k);
    sum += term;
    if (term < 1e-24L * sum) break;
  }
  // The prefactor x^alpha * e^-x / Gamma(alpha + 1) is formed in logarithms, because its parts can
  // overflow when alpha is large.
  return std::exp(alpha * std::log(x) - x - std::lgamma(alpha + 1)) * sum;
}

// The chi-square quantile by bisection on the reference incomplete gamma, halving the ratio of
// the bounds because quantiles of small v and p are tiny.
double ReferenceChi2Quantile(double p, double v) {
  // The lower bound must be positive: a geometric midpoint with 0 would stay at 0.
  long double lo = 1e-300L;
  // The mean v plus 20 standard deviations of sqrt(2v), with 50 more for small v. For v = 2 this
  // is 2 + 40 + 50 = 92.
  long double hi = v + 20 * std::sqrt(2 * v) + 50;
  for (int i = 0; i < 100; ++i) {
    const long double mid = std::sqrt(lo * hi);
    (ReferenceIncompleteGamma(mid / 2, v / 2.0L) < p ? lo : hi) = mid;
  }
  return static_cast<double>(std::sqrt(lo * hi));
}

// The standard normal quantile by bisection on erfc in extended precision.
double ReferenceNormalQuantile(double p) {
  // The distribution function at z is erfc(-z / sqrt(2)) / 2. In the lower tail this yields the
  // small value directly, without the cancellation of a subtraction from 1, so p = 1e-15 still
  // resolves.
  long double lo = -40;
  long double hi = 40;
  for (int i = 0; i < 200; ++i) {
    const long double mid = 0.5L * (lo + hi);
    (0.5L * std::erfc(-mid / std::sqrt(2.0L)) < p ? lo : hi) = mid;
  }
  return static_cast<double>(0.5L * (lo + hi));
}

const double kGammaArguments[] = {1e-6, 0.01, 0.1,  0.5,  0.999, 1.0,   1.25,   1.5,  2.0,
                                  2.5,  3.7,  6.99, 7.0,  7.5,   10.25, 14.999, 15.0, 33.3,
                                  50.0, 99.0, 99.5, 100,  101,   250.5, 999.9,  1000, 12345.6,
                                  1e6};

TEST(LnGammaTest, MatchesTheStandardLibrary) {
  for (double x : kGammaArguments) {
    const double expected = std::lgamma(x);
    // The floor of 1 turns the tolerance absolute near x = 1 and x = 2, where ln gamma is 0 and a
    // relative tolerance would be 0 too.
    EXPECT_NEAR(LnGamma(x), expected, 1e-10 * std::fmax(1.0, std::fabs(expected))) << "x " << x;
  }
}

TEST(GamlnTest, MatchesTheStandardLibraryToDoublePrecision) {
  for (double x : kGammaArguments) {
    const double expected = std::lgamma(x);
    EXPECT_NEAR(deviate::GAMLN(x), expected, 1e-14 * std::fmax(1.0, std::fabs(expected)))
        << "x " << x;
  }
  // Integers up to 120 are held to a tolerance ten times tighter than the general arguments.
  for (int x = 1; x <= 120; ++x) {
    const double expected = std::lgamma(static_cast<double>(x));
    EXPECT_NEAR(deviate::GAMLN(x), expected, 1e-15 * std::fmax(1.0, expected)) << "x " << x;
  }
  EXPECT_EQ(deviate::GAMLN(1.0), 0.0);
  EXPECT_EQ(deviate::GAMLN(2.0), 0.0);
}

TEST(GamlnTest, NonPositiveArgumentWarnsAndReturnsZero) {
  for (double x : {0.0, -1.5}) {
    testing::internal::CaptureStderr();
    const double value = deviate::GAMLN(x);
    // Fetching the text also ends the capture, which must happen before the next iteration starts
    // another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GAMLN  ARGUMENT IS LESS THAN OR EQUAL TO ZERO \n");
    EXPECT_EQ(value, 0.0);
  }
}

TEST(IncompleteGammaTest, BothSetsMatchAnExtendedPrecisionSeries) {
  const double alphas[] = {0.05, 0.3, 1.0, 2.5, 10.0, 60.0};
  const double xs[] = {1e-4, 0.2, 0.9, 1.0, 1.5, 3.0, 9.0, 12.0, 40.0, 75.0, 150.0};
  for (double alpha : alphas) {
    for (double x : xs) {
      const double expected = static_cast<double>(ReferenceIncompleteGamma(x, alpha));
      // The third argument is ln gamma(alpha), which the caller has to supply.
      EXPECT_NEAR(IncompleteGamma(x, alpha, std::lgamma(alpha)), expected, 1e-7)
          << "alpha " << alpha << " x " << x;
      int error = -1;
      EXPECT_NEAR(deviate::IncompleteGamma(x, alpha, std::lgamma(alpha), &error), expected, 1e-7)
          << "alpha " << alpha << " x " << x;
      EXPECT_EQ(error, 0);
    }
  }
}

TEST(IncompleteGammaTest, ExponentialCaseHasAClosedForm) {
  for (double x : {0.01, 0.5, 1.0, 2.0, 7.0, 30.0}) {
    // For alpha = 1 the function is 1 - e^-x, and ln gamma(1) is the 0 passed in. expm1 keeps the
    // digits that 1 - exp(-x) would lose at small x.
    EXPECT_NEAR(IncompleteGamma(x, 1.0, 0.0), -std::expm1(-x), 1e-8) << "x " << x;
  }
}

TEST(IncompleteGammaTest, ErrorsOfTheTwoSets) {
  // x = 0 is valid and gives 0; -1 marks errors because no probability can equal it.
  EXPECT_EQ(IncompleteGamma(0.0, 2.0, 0.0), 0.0);
  EXPECT_EQ(IncompleteGamma(-1.0, 2.0, 0.0), -1.0);
  EXPECT_EQ(IncompleteGamma(1.0, 0.0, 0.0), -1.0);
  EXPECT_EQ(IncompleteGamma(1.0, -3.0, 0.0), -1.0);

  int error = -1;
  EXPECT_EQ(deviate::IncompleteGamma(0.0, 2.0, 0.0, &error), 0.0);
  EXPECT_EQ(error, 0);
  // The second set returns 0 on failure, which is also the valid result at x = 0, so only the code
  // tells them apart: 1 for a bad alpha, 2 for a bad x.
  EXPECT_EQ(deviate::IncompleteGamma(1.0, 0.0, 0.0, &error), 0.0);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(deviate::IncompleteGamma(-1.0, 2.0, 0.0, &error), 0.0);
  EXPECT_EQ(error, 2);
  deviate::IncompleteGamma(1.0, 2.0, 0.0, &error);
  EXPECT_EQ(error, 0) << "a successful call clears the code";
}

TEST(PointNormalTest, MatchesExactQuantiles) {
  const double ps[] = {1e-15, 1e-8, 1e-4, 0.001, 0.01, 0.025, 0.05, 0.1,  0.2,  0.3,
                       0.45,  0.55, 0.7,  0.9,   0.95, 0.975, 0.99, 0.999, 0.9999};
  for (double p : ps) {
    const double expected = ReferenceNormalQuantile(p);
    const double tolerance = 1e-7 * std::fmax(1.0, std::fabs(expected));
    EXPECT_NEAR(PointNormal(p), expected, tolerance) << "p " << p;
    EXPECT_NEAR(deviate::PointNormal(p), expected, tolerance) << "p " << p;
  }
  EXPECT_NEAR(PointNormal(0.975), 1.959963985, 1e-7);
  EXPECT_NEAR(PointNormal(0.05), -1.644853627, 1e-7);
}

TEST(PointNormalTest, DifferencesOfTheTwoSets) {
  // At the median the first set is only required to come close to 0, while the second must return
  // it exactly.
  EXPECT_NEAR(PointNormal(0.5), 0.0, 1e-6);
  int error = -1;
  EXPECT_EQ(deviate::PointNormal(0.5, &error), 0.0);
  EXPECT_EQ(error, 0);
  // 1e-21 is rejected although it is a valid probability. The second set answers 0.0, which is
  // also its median, so callers must look at the code.
  for (double p : {0.0, 1e-21, 1.0}) {
    EXPECT_EQ(PointNormal(p), -9999.0) << "p " << p;
    EXPECT_EQ(deviate::PointNormal(p, &error), 0.0) << "p " << p;
    EXPECT_EQ(error, 1);
  }
}

TEST(PointChi2Test, PublishedQuantiles) {
  struct Quantile {
    double p;
    double v;
    double value;
  };
  // The first entry is the square of the normal quantile at 0.975: 1.959964^2 = 3.841459.
  const Quantile table[] = {{0.95, 1, 3.841459}, {0.95, 2, 5.991465}, {0.95, 5, 11.070498},
                            {0.95, 10, 18.307038}, {0.05, 10, 3.940299}, {0.5, 1, 0.454936}};
  for (const Quantile& q : table) {
    EXPECT_NEAR(PointChi2(q.p, q.v), q.value, 1e-6 * q.value) << "p " << q.p << " v " << q.v;
    EXPECT_NEAR(deviate::PointChi2(q.p, q.v), q.value, 1e-6 * q.value)
        << "p " << q.p << " v " << q.v;
  }
  // With two degrees of freedom the quantile is -2 ln(1 - p), which at p = 0.5 is 2 ln 2, about
  // 1.386.
  EXPECT_NEAR(PointChi2(0.5, 2), 2 * std::log(2.0), 5e-7 * 2 * std::log(2.0));
  EXPECT_NEAR(deviate::PointChi2(0.5, 2), 2 * std::log(2.0), 5e-7 * 2 * std::log(2.0));
}

TEST(PointChi2Test, InvertsThePreciseIncompleteGamma) {
  // Covers the three starting values: the small-p power law, Wilson-Hilferty, and the small-v
  // iteration.
  const double ps[] = {0.00001, 0.001, 0.03, 0.25, 0.5, 0.8, 0.99, 0.99999};
  const double vs[] = {0.1, 0.3, 0.7, 1.0, 2.0, 3.5, 8.0, 30.0, 200.0, 2000.0};
  for (double v : vs) {
    for (double p : ps) {
      const double expected = ReferenceChi2Quantile(p, v);
      const double a = PointChi2(p, v);
      int error = -1;
      const double b = deviate::PointChi2(p, v, &error);
      // The tolerance has to be relative: for p = 0.00001 and v = 0.1 the quantile is near 1e-100,
      // and any ordinary absolute tolerance would accept 0.
      EXPECT_NEAR(a, expected, 2e-6 * expected + 1e-300) << "p " << p << " v " << v;
      EXPECT_NEAR(b, expected, 2e-6 * expected + 1e-300) << "p " << p << " v " << v;
      EXPECT_EQ(error, 0) << "p " << p << " v " << v;
    }
  }
}

TEST(PointChi2Test, ArgumentErrors) {
  int error = -1;
  // The accepted range is narrower than (0, 1): 0.00001 and 0.99999 work in the test above, while
  // these values just outside it are refused. A quantile cannot be negative, so -1 is unambiguous
  // in both sets.
  for (double p : {0.000001, 0.9999991, 0.0, 1.0}) {
    EXPECT_EQ(PointChi2(p, 2.0), -1.0) << "p " << p;
    EXPECT_EQ(deviate::PointChi2(p, 2.0, &error), -1.0) << "p " << p;
    EXPECT_EQ(error, 1);
  }
  EXPECT_EQ(PointChi2(0.5, 0.0), -1.0);
  EXPECT_EQ(PointChi2(0.5, -1.0), -1.0);
  // The second set takes the logarithm of gamma before it checks the arguments.
  testing::internal::CaptureStderr();
  EXPECT_EQ(deviate::PointChi2(0.5, 0.0, &error), -1.0);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GAMLN  ARGUMENT IS LESS THAN OR EQUAL TO ZERO \n");
  // A valid call after the failure must replace the code 2 left by it.
  EXPECT_EQ(deviate::PointChi2(0.5, 1.0, &error) > 0, true);
  EXPECT_EQ(error, 0);
}

}  // namespace
}  // namespace tovek
