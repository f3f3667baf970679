#include "base/random.h"

#include <cstdint>
#include <ctime>

#include "base/bounds.h"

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
  for (int i = 0; i < 100; ++i) NextRandom();
}

int RandomState() { return state; }

void SetRandomState(int value) { state = ValidState(value); }

int RecordedSeed() { return recordedSeed; }

}  // namespace tovek
