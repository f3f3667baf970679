#ifndef TOVEK_LIKELIHOOD_POOL_H
#define TOVEK_LIKELIHOOD_POOL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "likelihood/cl_array.h"

namespace tovek {

class HKYData;
class Tree;
class VornConfig;

// A reference-counted handle on at most one array. Node slots of trees name holders by index; a
// holder without an array is dirty (its values must be recomputed before use).
struct ConditionalLikelihoodHolder {
  // Node slots, in all trees, that name this holder; 0 when it is free.
  int32_t refCount = 0;
  // What the array is, for reclaiming: 0 none, 1 below, 2 toward-first or toward-last, 4 a full
  // array for internal state probabilities (never reclaimed).
  int16_t reclaimLevel = 0;
  // Protected from reclaiming: used by a computation in progress / part of the best individual.
  uint8_t tempReserved = 0;
  uint8_t reserved = 0;
  ConditionalLikelihoodArray* array = nullptr;
};

// reclaimLevel values.
constexpr int16_t kReclaimNone = 0;
constexpr int16_t kReclaimBelow = 1;
constexpr int16_t kReclaimToward = 2;
constexpr int16_t kReclaimFull = 4;

// What the memory budget allows: the memory level (0 keeps the most, 3 recomputes the most) and
// the numbers of arrays and holders of the pool.
struct MemoryPlan {
  int memLevel = 0;
  int arrayCount = 0;
  int holderCount = 0;
  int rateCount = 0;
  int patternCount = 0;
};

// Arrays the budget must hold for each memory level, for T taxa and P individuals.
struct MemoryThresholds {
  long long level0 = 0;
  long long level1 = 0;
  long long level2 = 0;
  long long level3 = 0;
};
MemoryThresholds ComputeMemoryThresholds(int taxonCount, int populationSize);

// Chooses the memory level for the budget (availablememory if positive, else megsclamemory),
// prints the memory report through the screen logger and raises ErrorException when even the
// highest level does not fit.
MemoryPlan ComputeMemoryLevel(double availableMemory, double megsCLAMemory, int taxonCount,
                              int patternCount, int rateCount, int populationSize);
// The same with the run's settings, the compressed data and the model settings' categories.
MemoryPlan ComputeMemoryLevel(const VornConfig& config, const HKYData& data, int populationSize);

// Every conditional likelihood array of the run, allocated once, handed between holders. Used
// from one thread, except while SetConcurrent is on (the finishing step of a generation's
// offspring, at memory level 0): then every operation takes the pool's lock, and reclaiming spares
// holders that several trees share, so that a shared holder keeps its array and only the one tree
// naming a holder ever fills it.
class ConditionalLikelihoodPool {
 public:
  // Raises EngineFailure (out of memory) when the arrays cannot be allocated.
  ConditionalLikelihoodPool(int rateCount, int arrayCount, int holderCount, int patternCount,
                            int memLevel);
  ConditionalLikelihoodPool(const ConditionalLikelihoodPool&) = delete;
  ConditionalLikelihoodPool& operator=(const ConditionalLikelihoodPool&) = delete;

  // An array for the caller to fill (contents meaningless); reclaims when none is free.
  ConditionalLikelihoodArray* GetFreeArray();
  // Takes arrays back from unprotected holders; EngineFailure (pool exhausted) when none could be
  // taken.
  void ReclaimArrays();
  // A fresh holder: refCount 1, no array.
  int ClaimHolder();
  // Drops one reference; the last one frees the holder and its array.
  void ReleaseHolder(int index);
  // The index the node holds from now on: the same one with its array dropped, or, for a shared
  // holder, a fresh one (the other trees keep the old holder and its array).
  int MakeHolderDirty(int index);

  // Tree-wide forms, over the root and the internal slots taxonCount+1..slotCount-1.
  void AssignTreeHolders(Tree& tree);
  void CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld);
  void ReleaseTreeHolders(Tree& tree);
  void MakeTreeDirty(Tree& tree);
  void ReserveBestArrays(const Tree& tree);
  void UnreserveArrays(const Tree& tree);
  void DropUnsharedArrays(const Tree& tree);
  void ClearTempReservations(const Tree& tree);

  // Keeps a holder out of reclaiming while a computation holds its array, whatever the memory
  // level; pins nest and are undone by Unpin.
  void Pin(int index) {
    const Lock lock = Guard();
    ++pins_[index];
  }
  void Unpin(int index) {
    const Lock lock = Guard();
    --pins_[index];
  }
  // The holder's array, pinned, or null (and no pin) when it has none; one step under the lock,
  // so that no other worker can reclaim the array between the look and the pin.
  ConditionalLikelihoodArray* PinIfPresent(int index);
  // A fresh array given to the holder (which must have none) for the caller to fill, pinned,
  // with the reclaim level of what it will hold.
  ConditionalLikelihoodArray* PinFreshArray(int index, int16_t reclaimLevel);

  // Concurrent use on (see the class comment) or off again.
  void SetConcurrent(bool on) { concurrent_ = on; }
  // Before concurrent use: every dirty holder the tree shares with other trees is replaced by a
  // fresh one of its own, so that no two workers can set out to fill the same holder.
  void UnshareDirtyHolders(Tree& tree);

  ConditionalLikelihoodHolder& holder(int index) { return holders_[index]; }
  const ConditionalLikelihoodHolder& holder(int index) const { return holders_[index]; }
  int memLevel() const { return memLevel_; }
  int rateCount() const { return rateCount_; }
  int patternCount() const { return patternCount_; }
  int arrayCount() const { return static_cast<int>(arrays_.size()); }
  int holderCount() const { return static_cast<int>(holders_.size()); }
  int freeArrayCount() const { return static_cast<int>(freeArrays_.size()); }
  int freeHolderCount() const { return static_cast<int>(freeHolders_.size()); }
  // Times ReclaimArrays ran (for tests and diagnostics).
  long long reclaimCount() const { return reclaimCount_; }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock Guard() { return concurrent_ ? Lock(mutex_) : Lock(); }
  // Drops the holder's array (back on the free stack) and marks it dirty.
  void DropArray(ConditionalLikelihoodHolder& h);
  bool Eligible(int index, int16_t level) const;

  int rateCount_;
  int patternCount_;
  int memLevel_;
  std::vector<std::unique_ptr<ConditionalLikelihoodArray>> arrays_;
  std::vector<ConditionalLikelihoodHolder> holders_;
  std::vector<int32_t> pins_;
  std::vector<ConditionalLikelihoodArray*> freeArrays_;
  std::vector<int> freeHolders_;
  long long reclaimCount_ = 0;
  bool concurrent_ = false;
  std::recursive_mutex mutex_;
};

}  // namespace tovek

#endif
