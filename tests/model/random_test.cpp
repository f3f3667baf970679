/*
 * Checks the uniform generator against exact modular arithmetic, and the gamma and binomial
 * deviates against their distributions. Several deviate tests rest on replay: seed, take one
 * uniform u, seed again with the same value, then ask for the deviate, which consumes that same u
 * and can be compared with the quantile or count that u implies. The statistical tests use fixed
 * seeds, so a run repeats exactly, with tolerances set from the sampling error. The generator's
 * state after a call also shows how many draws the call consumed.
 */
#include "base/random.h"
#include "model/deviates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "model/special.h"

namespace tovek {
namespace {

// The prime 2^31 - 1. Held in 64 bits because the product of two residues can approach 2^62, which
// a 32-bit type would overflow.
constexpr std::uint64_t kModulus = 2147483647;

// Square-and-multiply: base runs through the successive squares and result takes those whose
// exponent bit is set. PowerMod(3, 5) has bits 101, so result becomes 3, the square 9 is skipped,
// and 3 * 81 gives 243.
std::uint64_t PowerMod(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  base %= kModulus;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % kModulus;
    base = base * base % kModulus;
    exponent >>= 1;
  }
  return result;
}

TEST(ParkMillerTest, PublishedMinimalStandardSequence) {
  RandomGenerator random;
  random.Seed(1);
  const int firstStates[] = {16807, 282475249, 1622650073};
  for (int expected : firstStates) {
    const double u = random.Next();
    EXPECT_EQ(random.state(), expected);
    // Exact equality holds only if the generator forms its result as this same single double
    // multiplication.
    EXPECT_EQ(u, expected * 4.6566128575e-10);
  }
  // Three draws are already made, so 9997 more reach the ten-thousandth state, the usual check
  // value for this generator.
  for (int i = 3; i < 10000; ++i) random.Next();
  EXPECT_EQ(random.state(), 1043618065);
}

TEST(ParkMillerTest, ReductionIsExactForLargeAndBoundaryStates) {
  RandomGenerator random;
  // 127773 and 2836 are the quotient and remainder of 2147483647 by 16807, where a reduction that
  // splits the state changes branch. The others include both sides of 2^30 and the ends of the
  // valid range 1 to 2^31 - 2.
  std::vector<int> states = {1, 2, 2836, 127773, 127774, 1073741823, 1073741824, 2147466840,
                             2147483645, 2147483646};
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> any(1, 2147483646);
  for (int i = 0; i < 200; ++i) states.push_back(any(engine));
  for (int s : states) {
    random.SetState(s);
    random.Next();
    // The unsigned 64-bit literal widens the product before it is formed; 16807 * s stays below
    // 2^46.
    EXPECT_EQ(static_cast<std::uint64_t>(random.state()), 16807ULL * s % kModulus) << "state " << s;
  }
}

TEST(ParkMillerTest, ResultsStayInsideTheOpenUnitInterval) {
  RandomGenerator random;
  // The state whose successor is the largest state, 2^31 - 2, found with the inverse of 16807.
  const std::uint64_t inverse = PowerMod(16807, kModulus - 2);
  // By Fermat's theorem 16807^(m-2) is the inverse of 16807 modulo the prime m. Stepping (m-1) *
  // inverse multiplies it by 16807 and leaves m-1.
  random.SetState(static_cast<int>((kModulus - 1) * inverse % kModulus));
  const double largest = random.Next();
  EXPECT_EQ(random.state(), 2147483646);
  // The scale factor is slightly below 1/(2^31 - 1), so even the largest state maps to about 4e-9
  // under 1.
  EXPECT_LT(largest, 1.0);
  // Stepping the inverse itself gives 1, the smallest state and so the smallest possible result.
  random.SetState(static_cast<int>(inverse));
  const double smallest = random.Next();
  EXPECT_EQ(random.state(), 1);
  EXPECT_GT(smallest, 0.0);

  random.Seed(12345);
  for (int i = 0; i < 100000; ++i) {
    const double u = random.Next();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(ParkMillerTest, SeedAndStateRoundTrip) {
  RandomGenerator random;
  random.Seed(4242);
  EXPECT_EQ(random.recordedSeed(), 4242);
  EXPECT_EQ(random.state(), 4242);
  random.Next();
  random.Next();
  EXPECT_EQ(random.recordedSeed(), 4242) << "the recorded seed does not evolve";

  // The state alone must determine the rest of the sequence, so restoring it has to reproduce the
  // same doubles bit for bit.
  const int saved = random.state();
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) first.push_back(random.Next());
  random.SetState(saved);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(random.Next(), first[i]);
}

TEST(ParkMillerTest, OutOfRangeSeedsDoNotStickAtZero) {
  RandomGenerator random;
  // 0 and 2147483647 are both 0 modulo m, a fixed point of a purely multiplicative generator, and
  // -5 lies outside the valid states. The seed is recorded as given even though the working state
  // must differ from it.
  for (int seed : {0, -5, 2147483647}) {
    random.Seed(seed);
    EXPECT_EQ(random.recordedSeed(), seed);
    const double u = random.Next();
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_GE(random.state(), 1);
  }
}

struct ShapeCase {
  double shape;
  int draws;
};

TEST(GammaMultiplierTest, MeanOneAndVarianceOneOverShape) {
  RandomGenerator random;
  const ShapeCase cases[] = {{0.5, 4000}, {1.0, 4000}, {4.0, 3000}, {1000.0, 2000}};
  random.Seed(2024);
  for (const ShapeCase& c : cases) {
    double sum = 0.0;
    double sumSquares = 0.0;
    for (int i = 0; i < c.draws; ++i) {
      const double m = GammaMultiplier(c.shape, random);
      ASSERT_GT(m, 0.0);
      sum += m;
      sumSquares += m * m;
    }
    const double mean = sum / c.draws;
    const double variance = (sumSquares - c.draws * mean * mean) / (c.draws - 1);
    const double k = c.shape;
    // Standard errors of the sample mean and variance of a gamma(k, 1/k) variable.
    const double meanError = std::sqrt(1.0 / k / c.draws);
    // The variance of a sample variance is about (fourth central moment - variance^2) / draws.
    // Here that moment is 3/k^2 + 6/k^3 and variance^2 is 1/k^2. For k = 1 and 4000 draws the
    // error is sqrt(8/4000), about 0.045.
    const double varianceError = std::sqrt((2.0 / (k * k) + 6.0 / (k * k * k)) / c.draws);
    EXPECT_NEAR(mean, 1.0, 5 * meanError) << "shape " << k;
    EXPECT_NEAR(variance, 1.0 / k, 5 * varianceError) << "shape " << k;
  }
}

TEST(GammaMultiplierTest, LargeShapeStaysCloseToOne) {
  RandomGenerator random;
  random.Seed(99);
  for (int i = 0; i < 2000; ++i) {
    const double m = GammaMultiplier(1000.0, random);
    // The standard deviation is sqrt(1/1000), about 0.032, so the band is more than six deviations
    // wide on each side.
    ASSERT_NEAR(m, 1.0, 0.2);
  }
}

TEST(GammaMultiplierTest, ShapeOneIsTheExponentialQuantileOfTheDraw) {
  RandomGenerator random;
  // With two degrees of freedom the chi-square quantile is -2 ln(1 - u).
  for (int seed : {1, 77, 5000, 123456789}) {
    random.Seed(seed);
    const double u = random.Next();
    random.Seed(seed);
    const double m = GammaMultiplier(1.0, random);
    // The multiplier is the chi-square quantile with 2 * shape degrees of freedom divided by 2 *
    // shape, which for shape 1 reduces to -ln(1 - u).
    const double expected = -std::log(1.0 - u);
    EXPECT_NEAR(m, expected, 1e-6 * expected) << "seed " << seed;
    EXPECT_EQ(random.state(), static_cast<int>(16807ULL * seed % kModulus));
  }
}

TEST(GammaMultiplierTest, ShapeOneFollowsTheExponentialDistribution) {
  RandomGenerator random;
  random.Seed(31337);
  const int draws = 4000;
  const double cuts[] = {0.1, 0.5, 1.0, 2.0, 3.0};
  int below[5] = {};
  for (int i = 0; i < draws; ++i) {
    const double m = GammaMultiplier(1.0, random);
    // The counts are cumulative: m = 0.3 adds one to every cut from 0.5 up and nothing to the cut
    // at 0.1.
    for (int j = 0; j < 5; ++j) below[j] += m < cuts[j];
  }
  for (int j = 0; j < 5; ++j) {
    const double expected = 1.0 - std::exp(-cuts[j]);
    // Standard error of an observed proportion. At the cut 1.0 the expected share is 0.632 and the
    // error about 0.0076, giving a tolerance of 0.038.
    const double error = std::sqrt(expected * (1 - expected) / draws);
    EXPECT_NEAR(static_cast<double>(below[j]) / draws, expected, 5 * error) << "cut " << cuts[j];
  }
}

TEST(GammaMultiplierTest, ShapesWithoutADistributionReturnOne) {
  RandomGenerator random;
  // Zero, negative, NaN and infinite shapes all have to yield exactly 1, which leaves whatever is
  // multiplied unchanged.
  for (double shape : {0.0, -2.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(GammaMultiplier(shape, random), 1.0);
}

// The binomial cumulative distribution computed directly.
double BinomialCdf(int n, double p, int k) {
  double total = 0.0;
  for (int i = 0; i <= k; ++i) {
    // Working in logarithms keeps the factorials from overflowing. It needs p strictly between 0
    // and 1, since log(p) or log1p(-p) would be infinite at the ends.
    total += std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                      i * std::log(p) + (n - i) * std::log1p(-p));
  }
  return total;
}

struct BinomialCase {
  int n;
  double mean;
};

TEST(BinomialCountTest, InversionGivesTheSmallestCountWhoseCdfReachesTheDraw) {
  RandomGenerator random;
  const BinomialCase cases[] = {{1, 0.3}, {5, 1.0}, {13, 2.0}, {40, 0.5}, {40, 10.0}};
  for (const BinomialCase& c : cases) {
    const double p = c.mean / c.n;
    for (int seed = 1; seed < 400; seed += 3) {
      // The factor spreads the first draws over the unit interval. Seed 1 itself would give u near
      // 7.8e-6, while 7919 gives about 0.062. The largest product, 397 * 7919, still fits an int.
      random.Seed(seed * 7919);
      const double u = random.Next();
      random.Seed(seed * 7919);
      const int k = BinomialCount(c.n, c.mean, random);
      ASSERT_GE(k, 0);
      ASSERT_LE(k, c.n);
      // The slack of 1e-12 absorbs rounding differences between this sum and the one inside the
      // generator when u falls almost on a step of the distribution.
      EXPECT_GE(BinomialCdf(c.n, p, k) + 1e-12, u) << "n " << c.n << " seed " << seed;
      if (k > 0) {
        EXPECT_LT(BinomialCdf(c.n, p, k - 1) - 1e-12, u) << "n " << c.n << " seed " << seed;
      }
      EXPECT_EQ(random.state(), static_cast<int>(16807ULL * (seed * 7919) % kModulus))
          << "one draw per count";
    }
  }
}

TEST(BinomialCountTest, SampleMeanAndVarianceMatchTheBinomial) {
  RandomGenerator random;
  random.Seed(555);
  const int n = 20;
  const double mean = 3.0;
  const double p = mean / n;
  const int draws = 5000;
  double sum = 0.0;
  double sumSquares = 0.0;
  for (int i = 0; i < draws; ++i) {
    const int k = BinomialCount(n, mean, random);
    sum += k;
    sumSquares += static_cast<double>(k) * k;
  }
  const double sampleMean = sum / draws;
  const double sampleVariance = (sumSquares - draws * sampleMean * sampleMean) / (draws - 1);
  const double variance = n * p * (1 - p);
  EXPECT_NEAR(sampleMean, mean, 5 * std::sqrt(variance / draws));
  // With 5000 draws the relative standard error of the variance is about 2 percent, so 15 percent
  // leaves roughly seven errors of room.
  EXPECT_NEAR(sampleVariance, variance, 0.15 * variance);
}

// At a mean of 0 or n the count is certain. A mean above n would imply a probability over 1 and
// must be capped at n, and n = 0 must give 0 instead of dividing by it.
TEST(BinomialCountTest, DegenerateMeans) {
  RandomGenerator random;
  random.Seed(8);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(BinomialCount(10, 0.0, random), 0);
    EXPECT_EQ(BinomialCount(10, 10.0, random), 10);
    EXPECT_EQ(BinomialCount(10, 25.0, random), 10);
    EXPECT_EQ(BinomialCount(0, 1.0, random), 0);
  }
}

}  // namespace
}  // namespace tovek
