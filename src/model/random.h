#ifndef TOVEK_MODEL_RANDOM_H
#define TOVEK_MODEL_RANDOM_H

namespace tovek {

// The one random generator of the run (Park-Miller minimal standard). Every random decision draws
// from it on the main thread, in a fixed order, so a run is reproducible from its seed.

// A uniform deviate in (0, 1); advances the state.
double NextRandom();
// Sets the state and the recorded seed.
void SeedRandom(int seed);
// Seeds from the clock at start-up and discards 100 values (before the configuration is read).
void SeedRandomFromClock();
// The current state (checkpoints, the bootstrap progress line) and its restoration.
int RandomState();
void SetRandomState(int state);
// The seed the run reports.
int RecordedSeed();

// A gamma-distributed multiplier with mean 1 and variance 1/shape; 1 for a shape that is not
// positive.
double GammaMultiplier(double shape);
// A binomial count from 0 to n with success probability meanChanges / n (n when meanChanges >= n).
int BinomialCount(int n, double meanChanges);

}  // namespace tovek

#endif
