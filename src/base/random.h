#ifndef TOVEK_BASE_RANDOM_H
#define TOVEK_BASE_RANDOM_H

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

}  // namespace tovek

#endif
