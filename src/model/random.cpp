#include "model/random.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "control/bounds.h"
#include "model/special.h"

namespace tovek {

namespace {

int state = 1;
int recordedSeed = 1;

// The generator is stuck at 0 and leaves its range for negative states, so any other value is
// folded into 1 .. modulus - 1.
int ValidState(long long value) {
  long long s = value % kRandomModulus;
  if (s < 0) s += kRandomModulus;
  return s == 0 ? 1 : static_cast<int>(s);
}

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

double NextRandom() {
  // The 64-bit product is exact, so the reduction is exact for every state.
  state = static_cast<int>(static_cast<std::int64_t>(state) * kRandomMultiplier % kRandomModulus);
  return state * kRandomScale;
}

void SeedRandom(int seed) {
  state = ValidState(seed);
  recordedSeed = seed;
}

void SeedRandomFromClock() {
  const long long now = static_cast<long long>(std::time(nullptr));
  state = ValidState(now);
  recordedSeed = state;
  deviate::ErrorCode() = 0;
  for (int i = 0; i < 100; ++i) NextRandom();
}

int RandomState() { return state; }

void SetRandomState(int value) { state = ValidState(value); }

int RecordedSeed() { return recordedSeed; }

double GammaMultiplier(double shape) {
  // A shape that is not a positive number has no distribution; leave the value unchanged.
  if (!(shape > 0.0) || !std::isfinite(shape)) return 1.0;
  const double v = 2.0 * shape;
  for (int draw = 0; draw < kGammaMultiplierMaxDraws; ++draw) {
    const double m = deviate::PointChi2(NextRandom(), v);
    if (m >= 0.0) return m / v;
  }
  return 1.0;
}

int BinomialCount(int n, double meanChanges) {
  const double u = NextRandom();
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
