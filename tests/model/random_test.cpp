#include "base/random.h"
#include "model/deviates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/bounds.h"
#include "model/special.h"

namespace tovek {
namespace {

constexpr std::uint64_t kModulus = 2147483647;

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
  SeedRandom(1);
  const int firstStates[] = {16807, 282475249, 1622650073};
  for (int expected : firstStates) {
    const double u = NextRandom();
    EXPECT_EQ(RandomState(), expected);
    EXPECT_EQ(u, expected * 4.6566128575e-10);
  }
  for (int i = 3; i < 10000; ++i) NextRandom();
  EXPECT_EQ(RandomState(), 1043618065);
}

TEST(ParkMillerTest, ReductionIsExactForLargeAndBoundaryStates) {
  std::vector<int> states = {1, 2, 2836, 127773, 127774, 1073741823, 1073741824, 2147466840,
                             2147483645, 2147483646};
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> any(1, 2147483646);
  for (int i = 0; i < 200; ++i) states.push_back(any(engine));
  for (int s : states) {
    SetRandomState(s);
    NextRandom();
    EXPECT_EQ(static_cast<std::uint64_t>(RandomState()), 16807ULL * s % kModulus) << "state " << s;
  }
}

TEST(ParkMillerTest, ResultsStayInsideTheOpenUnitInterval) {
  // The state whose successor is the largest state, 2^31 - 2, found with the inverse of 16807.
  const std::uint64_t inverse = PowerMod(16807, kModulus - 2);
  SetRandomState(static_cast<int>((kModulus - 1) * inverse % kModulus));
  const double largest = NextRandom();
  EXPECT_EQ(RandomState(), 2147483646);
  EXPECT_LT(largest, 1.0);
  SetRandomState(static_cast<int>(inverse));
  const double smallest = NextRandom();
  EXPECT_EQ(RandomState(), 1);
  EXPECT_GT(smallest, 0.0);

  SeedRandom(12345);
  for (int i = 0; i < 100000; ++i) {
    const double u = NextRandom();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(ParkMillerTest, SeedAndStateRoundTrip) {
  SeedRandom(4242);
  EXPECT_EQ(RecordedSeed(), 4242);
  EXPECT_EQ(RandomState(), 4242);
  NextRandom();
  NextRandom();
  EXPECT_EQ(RecordedSeed(), 4242) << "the recorded seed does not evolve";

  const int saved = RandomState();
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) first.push_back(NextRandom());
  SetRandomState(saved);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NextRandom(), first[i]);
}

TEST(ParkMillerTest, OutOfRangeSeedsDoNotStickAtZero) {
  for (int seed : {0, -5, 2147483647}) {
    SeedRandom(seed);
    EXPECT_EQ(RecordedSeed(), seed);
    const double u = NextRandom();
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_GE(RandomState(), 1);
  }
}

TEST(ParkMillerTest, ClockSeedDiscardsOneHundredDraws) {
  SeedRandomFromClock();
  const int seed = RecordedSeed();
  ASSERT_GE(seed, 1);
  const int state = RandomState();
  SeedRandom(seed);
  for (int i = 0; i < 100; ++i) NextRandom();
  EXPECT_EQ(RandomState(), state);
}

struct ShapeCase {
  double shape;
  int draws;
};

TEST(GammaMultiplierTest, MeanOneAndVarianceOneOverShape) {
  const ShapeCase cases[] = {{0.5, 4000}, {1.0, 4000}, {4.0, 3000}, {1000.0, 2000}};
  SeedRandom(2024);
  for (const ShapeCase& c : cases) {
    double sum = 0.0;
    double sumSquares = 0.0;
    for (int i = 0; i < c.draws; ++i) {
      const double m = GammaMultiplier(c.shape);
      ASSERT_GT(m, 0.0);
      sum += m;
      sumSquares += m * m;
    }
    const double mean = sum / c.draws;
    const double variance = (sumSquares - c.draws * mean * mean) / (c.draws - 1);
    const double k = c.shape;
    // Standard errors of the sample mean and variance of a gamma(k, 1/k) variable.
    const double meanError = std::sqrt(1.0 / k / c.draws);
    const double varianceError = std::sqrt((2.0 / (k * k) + 6.0 / (k * k * k)) / c.draws);
    EXPECT_NEAR(mean, 1.0, 5 * meanError) << "shape " << k;
    EXPECT_NEAR(variance, 1.0 / k, 5 * varianceError) << "shape " << k;
  }
}

TEST(GammaMultiplierTest, LargeShapeStaysCloseToOne) {
  SeedRandom(99);
  for (int i = 0; i < 2000; ++i) {
    const double m = GammaMultiplier(1000.0);
    ASSERT_NEAR(m, 1.0, 0.2);
  }
}

TEST(GammaMultiplierTest, ShapeOneIsTheExponentialQuantileOfTheDraw) {
  // With two degrees of freedom the chi-square quantile is -2 ln(1 - u).
  for (int seed : {1, 77, 5000, 123456789}) {
    SeedRandom(seed);
    const double u = NextRandom();
    SeedRandom(seed);
    const double m = GammaMultiplier(1.0);
    const double expected = -std::log(1.0 - u);
    EXPECT_NEAR(m, expected, 1e-6 * expected) << "seed " << seed;
    EXPECT_EQ(RandomState(), static_cast<int>(16807ULL * seed % kModulus));
  }
}

TEST(GammaMultiplierTest, ShapeOneFollowsTheExponentialDistribution) {
  SeedRandom(31337);
  const int draws = 4000;
  const double cuts[] = {0.1, 0.5, 1.0, 2.0, 3.0};
  int below[5] = {};
  for (int i = 0; i < draws; ++i) {
    const double m = GammaMultiplier(1.0);
    for (int j = 0; j < 5; ++j) below[j] += m < cuts[j];
  }
  for (int j = 0; j < 5; ++j) {
    const double expected = 1.0 - std::exp(-cuts[j]);
    const double error = std::sqrt(expected * (1 - expected) / draws);
    EXPECT_NEAR(static_cast<double>(below[j]) / draws, expected, 5 * error) << "cut " << cuts[j];
  }
}

TEST(GammaMultiplierTest, ShapesWithoutADistributionReturnOne) {
  for (double shape : {0.0, -2.0, std::nan(""), HUGE_VAL}) EXPECT_EQ(GammaMultiplier(shape), 1.0);
}

// The binomial cumulative distribution computed directly.
double BinomialCdf(int n, double p, int k) {
  double total = 0.0;
  for (int i = 0; i <= k; ++i) {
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
  const BinomialCase cases[] = {{1, 0.3}, {5, 1.0}, {13, 2.0}, {40, 0.5}, {40, 10.0}};
  for (const BinomialCase& c : cases) {
    const double p = c.mean / c.n;
    for (int seed = 1; seed < 400; seed += 3) {
      SeedRandom(seed * 7919);
      const double u = NextRandom();
      SeedRandom(seed * 7919);
      const int k = BinomialCount(c.n, c.mean);
      ASSERT_GE(k, 0);
      ASSERT_LE(k, c.n);
      EXPECT_GE(BinomialCdf(c.n, p, k) + 1e-12, u) << "n " << c.n << " seed " << seed;
      if (k > 0) {
        EXPECT_LT(BinomialCdf(c.n, p, k - 1) - 1e-12, u) << "n " << c.n << " seed " << seed;
      }
      EXPECT_EQ(RandomState(), static_cast<int>(16807ULL * (seed * 7919) % kModulus))
          << "one draw per count";
    }
  }
}

TEST(BinomialCountTest, SampleMeanAndVarianceMatchTheBinomial) {
  SeedRandom(555);
  const int n = 20;
  const double mean = 3.0;
  const double p = mean / n;
  const int draws = 5000;
  double sum = 0.0;
  double sumSquares = 0.0;
  for (int i = 0; i < draws; ++i) {
    const int k = BinomialCount(n, mean);
    sum += k;
    sumSquares += static_cast<double>(k) * k;
  }
  const double sampleMean = sum / draws;
  const double sampleVariance = (sumSquares - draws * sampleMean * sampleMean) / (draws - 1);
  const double variance = n * p * (1 - p);
  EXPECT_NEAR(sampleMean, mean, 5 * std::sqrt(variance / draws));
  EXPECT_NEAR(sampleVariance, variance, 0.15 * variance);
}

TEST(BinomialCountTest, DegenerateMeans) {
  SeedRandom(8);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(BinomialCount(10, 0.0), 0);
    EXPECT_EQ(BinomialCount(10, 10.0), 10);
    EXPECT_EQ(BinomialCount(10, 25.0), 10);
    EXPECT_EQ(BinomialCount(0, 1.0), 0);
  }
}

}  // namespace
}  // namespace tovek
