/*
 * Looks up, counts, saves and reloads tree rearrangements held in a sorted list. Recording and
 * querying share one search, which enters the list through the sparse index, scans forward, and
 * returns either the match or the insertion point that keeps the order. The index holds iterators
 * into the list and must begin at its first record, so a new head or a replaced list calls for a
 * rebuild. A checkpoint carries just the records; both totals and the index are derived again on
 * reading.
 */
#include "tree/swap_history.h"

#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

#include "base/error.h"

namespace tovek {

namespace {

constexpr int kMaxCount = std::numeric_limits<uint16_t>::max();

// Sorted order of the records: split first, then cut node.
bool KeyLess(const Bipartition& split, int cutNode, const SwapRecord& r) {
  const int order = Bipartition::Compare(split, r.split);
  return order < 0 || (order == 0 && cutNode < r.cutNode);
}

// Records with different target nodes can share this key, so equal keys may form a run in the
// list.
bool SameKey(const Bipartition& split, int cutNode, const SwapRecord& r) {
  return cutNode == r.cutNode && split.Equals(r.split);
}

bool SameMove(const Bipartition& split, int cutNode, int targetNode, int distance,
              const SwapRecord& r) {
  if (!split.Equals(r.split)) return false;
  return distance == 1 || (cutNode == r.cutNode && targetNode == r.targetNode);
}

// A token as shown in a message: long garbage is cut short.
std::string Shown(const std::string& token) {
  const size_t limit = 40;
  return token.size() <= limit ? token : token.substr(0, limit) + "...";
}

}  // namespace

SwapHistory::FindResult SwapHistory::Find(const SwapRecord& probe) const {
  return FindMove(probe.split, probe.cutNode, probe.targetNode, probe.distance);
}

SwapHistory::FindResult SwapHistory::FindMove(const Bipartition& split, int cutNode, int targetNode,
                                              int distance) const {
  ConstPosition start = records_.begin();
  if (!index_.empty()) {
    // Finds the first indexed record beyond the probe and steps back one, giving the last indexed
    // record not beyond it. For distance 1 that is early enough: this record either has the split
    // itself or precedes every record that has it.
    size_t i = 0;
    while (i < index_.size() && !KeyLess(split, cutNode, *index_[i])) ++i;
    size_t s = i == 0 ? 0 : i - 1;
    // A move other than an NNI has to match the whole key, and a record with this key may sit just
    // before an indexed record with the same key; start the scan before that run of equal keys.
    if (distance != 1) {
      while (s > 0 && SameKey(split, cutNode, *index_[s])) --s;
    }
    start = index_[s];
  }
  for (ConstPosition pos = start; pos != records_.end(); ++pos) {
    // The match test has to come before the order test. An NNI probe with cut node 3 matches a
    // record of the same split with cut node 8, though its key sorts before that record.
    if (SameMove(split, cutNode, targetNode, distance, *pos)) return {pos, true};
    // The first record with a greater key ends the scan, so a new move goes behind any records
    // with an equal key.
    if (KeyLess(split, cutNode, *pos)) return {pos, false};
  }
  return {records_.end(), false};
}

void SwapHistory::Record(const Bipartition& split, int cutNode, int targetNode, int distance) {
  const FindResult where = FindMove(split, cutNode, targetNode, distance);
  if (where.found) {
    // erase of an empty range turns the position into a mutable one.
    Position record = records_.erase(where.position, where.position);
    // The record's count stays at 65535 once there, while the total below still grows.
    if (record->count < kMaxCount) ++record->count;
    ++totalSwaps_;
    return;
  }
  // Has to be worked out before the insertion, which changes begin(). Without a rebuild, searches
  // would start at the old head and miss the new one.
  const bool newFirst = where.position == records_.begin() && !index_.empty();
  SwapRecord added;
  added.split.Copy(split);
  added.count = 1;
  added.cutNode = static_cast<uint16_t>(cutNode);
  added.targetNode = static_cast<uint16_t>(targetNode);
  added.distance = static_cast<uint16_t>(distance);
  records_.insert(where.position, std::move(added));
  ++uniqueSwaps_;
  ++totalSwaps_;
  if (uniqueSwaps_ == 100 || uniqueSwaps_ % 1000 == 0 || newFirst) RebuildIndex();
}

int SwapHistory::CountOf(const Bipartition& split, int cutNode, int targetNode,
                         int distance) const {
  const FindResult where = FindMove(split, cutNode, targetNode, distance);
  return where.found ? where.position->count : 0;
}

void SwapHistory::RebuildIndex() {
  index_.clear();
  // With 100 records the step is 10 and ranks 0, 10, ..., 90 are indexed; with none the step is 0
  // and the index stays empty. The record count must be up to date before this runs.
  const int step = static_cast<int>(std::sqrt(static_cast<double>(uniqueSwaps_)));
  if (step < 1) return;
  int rank = 0;
  for (ConstPosition pos = records_.begin(); pos != records_.end(); ++pos, ++rank) {
    if (rank % step == 0) index_.push_back(pos);
  }
}

void SwapHistory::Clear() {
  index_.clear();
  records_.clear();
  uniqueSwaps_ = 0;
  totalSwaps_ = 0;
}

void SwapHistory::WriteCheckpoint(std::ostream& out) const {
  for (const SwapRecord& r : records_) {
    out << r.split.ToText() << '\t' << r.count << '\t' << r.cutNode << '\t' << r.targetNode << '\t'
        << r.distance << '\n';
  }
}

void SwapHistory::ReadCheckpoint(std::istream& in, int n, const std::string& fileName) {
  const int lastNode = 2 * n - 3;
  // Entries gather here and replace the history after the last check, so an exception leaves the
  // members untouched.
  std::list<SwapRecord> read;
  long long total = 0;
  int entry = 0;
  std::string token;
  // One field of the current entry: a whole number within [low, high].
  auto number = [&](const char* what, int low, int high) -> int {
    if (!(in >> token)) {
      throw ErrorException("The swap checkpoint file %s ends in the middle of entry %d.",
                           fileName.c_str(), entry);
    }
    // Nine digits at most keep std::stol within even a 32-bit long; signs fail the digit test.
    bool digits = !token.empty() && token.size() <= 9;
    for (char ch : token) digits = digits && ch >= '0' && ch <= '9';
    const long value = digits ? std::stol(token) : -1;
    if (!digits || value < low || value > high) {
      throw ErrorException(
          "Entry %d of the swap checkpoint file %s has \"%s\" where the %s (a whole number from "
          "%d to %d) should be.",
          entry, fileName.c_str(), Shown(token).c_str(), what, low, high);
    }
    return static_cast<int>(value);
  };
  while (in >> token) {
    ++entry;
    bool wellFormed = static_cast<int>(token.size()) == n;
    for (char ch : token) wellFormed = wellFormed && (ch == '*' || ch == '-');
    if (!wellFormed) {
      throw ErrorException(
          "Entry %d of the swap checkpoint file %s has \"%s\" where a split of %d characters "
          "'*' and '-' should be.",
          entry, fileName.c_str(), Shown(token).c_str(), n);
    }
    SwapRecord r;
    // The split must be taken from the token now, because number() overwrites it with the next
    // field.
    r.split = Bipartition::FromText(token);
    r.count = static_cast<uint16_t>(number("count", 1, kMaxCount));
    r.cutNode = static_cast<uint16_t>(number("cut node", 1, lastNode));
    r.targetNode = static_cast<uint16_t>(number("target node", 1, lastNode));
    r.distance = static_cast<uint16_t>(number("distance", 1, kMaxCount));
    total += r.count;
    read.push_back(std::move(r));
  }
  if (total > std::numeric_limits<int32_t>::max()) {
    throw ErrorException("The swap checkpoint file %s counts more swaps than can be held.",
                         fileName.c_str());
  }
  records_.swap(read);
  uniqueSwaps_ = static_cast<int32_t>(records_.size());
  totalSwaps_ = static_cast<int32_t>(total);
  RebuildIndex();
}

}  // namespace tovek
