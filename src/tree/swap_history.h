#ifndef TOVEK_TREE_SWAP_HISTORY_H
#define TOVEK_TREE_SWAP_HISTORY_H

#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include "tree/bipartition.h"

namespace tovek {

// One rearrangement chosen by the weighted topology mutations.
struct SwapRecord {
  // The split the move creates, MoveSplit(target's bipartition, cut node's bipartition).
  Bipartition split;
  uint16_t count = 1;
  uint16_t cutNode = 0;
  uint16_t targetNode = 0;
  uint16_t distance = 0;
};

// Every rearrangement the NNI and limited-SPR mutations have chosen, kept sorted by split (as
// unsigned words from word 0, last word masked) and then by cut node, with a sparse index of
// every k-th record (k = floor(sqrt(records))) so that a look-up scans about sqrt(records).
// Records live in a list so that insertions neither move records nor invalidate the index; between
// rebuilds an index entry keeps pointing at the same record while others are inserted around it.
class SwapHistory {
 public:
  using Position = std::list<SwapRecord>::iterator;
  using ConstPosition = std::list<SwapRecord>::const_iterator;

  struct FindResult {
    // The matching record, or the record before which the probe belongs (end() when last).
    ConstPosition position;
    bool found;
  };

  // A move of distance 1 (an NNI) is identified by its split alone; any other move also by its
  // cut and target nodes.
  FindResult Find(const SwapRecord& probe) const;
  // One more recording of the move: a new record, or one more count of the existing one (counts
  // stop at the largest 16-bit value).
  void Record(const Bipartition& split, int cutNode, int targetNode, int distance);
  // The matching record's count, 0 when the move was never recorded.
  int CountOf(const Bipartition& split, int cutNode, int targetNode, int distance) const;
  void RebuildIndex();
  void Clear();

  // One line per record in list order: split text, count, cut node, target node, distance,
  // separated by tabs.
  void WriteCheckpoint(std::ostream& out) const;
  // Replaces the history with the records of a checkpoint over n taxa (trusted to be in order).
  // ErrorException naming fileName at the first malformed entry; the history is then unchanged.
  void ReadCheckpoint(std::istream& in, int n, const std::string& fileName);

  const std::list<SwapRecord>& records() const { return records_; }
  const std::vector<ConstPosition>& index() const { return index_; }
  // Distinct moves recorded, and recordings including repeats.
  int32_t uniqueSwaps() const { return uniqueSwaps_; }
  int32_t totalSwaps() const { return totalSwaps_; }

 private:
  FindResult FindMove(const Bipartition& split, int cutNode, int targetNode, int distance) const;

  std::list<SwapRecord> records_;
  std::vector<ConstPosition> index_;
  int32_t uniqueSwaps_ = 0;
  int32_t totalSwaps_ = 0;
};

}  // namespace tovek

#endif
