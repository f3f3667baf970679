#include "base/random.h"

#include <cstdint>

#include "base/bounds.h"

namespace tovek {

namespace {

// The generator is stuck at 0 and leaves its range for negative states, so any other value is
// folded into 1 .. modulus - 1.
int ValidState(long long value) {
  long long s = value % kRandomModulus;
  if (s < 0) s += kRandomModulus;
  return s == 0 ? 1 : static_cast<int>(s);
}

}  // namespace

double RandomGenerator::Next() {
  // The 64-bit product is exact, so the reduction is exact for every state.
  state_ = static_cast<int>(static_cast<std::int64_t>(state_) * kRandomMultiplier % kRandomModulus);
  return state_ * kRandomScale;
}

void RandomGenerator::Seed(int seed) {
  state_ = ValidState(seed);
  recordedSeed_ = seed;
}

void RandomGenerator::SetState(int value) { state_ = ValidState(value); }

}  // namespace tovek
