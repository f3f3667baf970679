#ifndef TOVEK_TREE_SUPPORT_H
#define TOVEK_TREE_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tree/newick.h"

namespace tovek {

// A split of n taxa (0-based) as the side without taxon 0, packed 64 taxa to a word. Independent
// of the search's process-wide bipartition layout, so any number of taxon sets can be in use.
struct Split {
  std::vector<uint64_t> bits;

  bool operator==(const Split& other) const { return bits == other.bits; }
  bool Has(int taxon) const { return (bits[taxon >> 6] >> (taxon & 63)) & 1u; }
  int Size() const;
  // Disjoint, nested either way, or together covering every taxon (both sides without taxon 0).
  bool CompatibleWith(const Split& other) const;
};

struct SplitHash {
  size_t operator()(const Split& split) const;
};

// Unsigned word order from the last word: a fixed order for ties.
bool SplitLess(const Split& a, const Split& b);

// The split above each node of a tree matched to n taxa: splits[v] for every non-root node v,
// trivial ones (one taxon on a side) and the empty split of a node above all taxa included.
std::vector<Split> NodeSplits(const PlainTree& tree, int taxonCount);

// True for a split with at least two taxa on each side.
bool IsInformative(const Split& split, int taxonCount);

// The informative splits of a tree, each once (a two-child root's branches count as one).
std::vector<Split> TreeSplits(const PlainTree& tree, int taxonCount);

// How many trees of a set hold each informative split.
class SplitCounter {
 public:
  explicit SplitCounter(int taxonCount) : taxonCount_(taxonCount) {}
  void Add(const PlainTree& tree);
  int TreeCount() const { return treeCount_; }
  int TaxonCount() const { return taxonCount_; }
  int Count(const Split& split) const;
  const std::unordered_map<Split, int, SplitHash>& Counts() const { return counts_; }

 private:
  int taxonCount_;
  int treeCount_ = 0;
  std::unordered_map<Split, int, SplitHash> counts_;
};

// Support of each node's branch of a reference tree, indexed by node; -1 for the root, the tips
// and branches that are not informative splits.
//
// Felsenstein's bootstrap proportion: the percentage (0..100) of replicates holding the split.
std::vector<double> BootstrapProportions(const PlainTree& reference, const SplitCounter& counts);

// Transfer bootstrap expectation (0..1): 1 - mean transfer distance / (p - 1), p the smaller side
// of the split, the transfer distance the fewest taxa to move to make the split one of the
// replicate's. O(n) per branch and replicate; branches are spread over threads, each result
// independent of the thread count.
std::vector<double> TransferSupport(const PlainTree& reference,
                                    const std::vector<PlainTree>& replicates, int taxonCount);

}  // namespace tovek

#endif
