#ifndef TOVEK_BASE_RANDOM_H
#define TOVEK_BASE_RANDOM_H

namespace tovek {

// A Park-Miller minimal standard generator. The run owns one and passes it to everything that
// draws; every random decision draws from it on the main thread, in a fixed order, so a run is
// reproducible from its seed. More streams are more objects.
class RandomGenerator {
 public:
  // Seeded with 1.
  RandomGenerator() = default;
  explicit RandomGenerator(int seed) { Seed(seed); }

  // A uniform deviate in (0, 1); advances the state.
  double Next();
  // Sets the state and the recorded seed.
  void Seed(int seed);
  // The current state (checkpoints, the bootstrap progress line) and its restoration.
  int state() const { return state_; }
  void SetState(int state);
  // The seed the run reports.
  int recordedSeed() const { return recordedSeed_; }

 private:
  int state_ = 1;
  int recordedSeed_ = 1;
};

}  // namespace tovek

#endif
