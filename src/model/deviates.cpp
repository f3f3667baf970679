#include "model/deviates.h"

#include <cmath>

#include "model/model_tuning.h"
#include "model/special.h"

namespace tovek {

namespace {

// (1 - p)^n by repeated squaring.
double PowerBySquaring(double base, int n) {
  double result = 1.0;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

}  // namespace

double GammaMultiplier(double shape, RandomGenerator& random) {
  // A shape that is not a positive number has no distribution; leave the value unchanged.
  if (!(shape > 0.0) || !std::isfinite(shape)) return 1.0;
  const double v = 2.0 * shape;
  for (int draw = 0; draw < kGammaMultiplierMaxDraws; ++draw) {
    const double m = deviate::PointChi2(random.Next(), v);
    if (m >= 0.0) return m / v;
  }
  return 1.0;
}

int BinomialCount(int n, double meanChanges, RandomGenerator& random) {
  const double u = random.Next();
  if (n <= 0) return 0;
  const double p = meanChanges / n;
  // With a mean of n or more every trial succeeds; the recurrence below needs p < 1.
  if (p >= 1.0) return n;
  double probability = PowerBySquaring(1.0 - p, n);
  if (u <= probability) return 0;
  double cumulative = probability;
  for (int k = 0; k < n; ++k) {
    probability = probability * (n - k) / (k + 1) * p / (1.0 - p);
    cumulative += probability;
    if (u <= cumulative) return k + 1;
  }
  return n;
}

}  // namespace tovek
