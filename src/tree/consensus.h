#ifndef TOVEK_TREE_CONSENSUS_H
#define TOVEK_TREE_CONSENSUS_H

#include <cstdint>
#include <vector>

#include "tree/newick.h"
#include "tree/support.h"

namespace tovek {

struct CountedSplit {
  Split split;
  int count = 0;
};

// The splits of a consensus, most frequent first (ties in SplitLess order). Majority rule: the
// splits in more than half of the trees. Extended majority rule: those, then every less frequent
// split compatible with all splits taken before it, until the tree is resolved.
std::vector<CountedSplit> ConsensusSplits(const SplitCounter& counts, bool extended);

// A tree holding exactly the given (pairwise compatible) splits, rooted at taxon 0's parent;
// support[v] is the percentage of `treeCount` trees holding node v's split, -1 at the root and the
// tips. Tips carry their taxon; no branch lengths.
struct ConsensusTree {
  PlainTree tree;
  std::vector<double> support;
};
ConsensusTree BuildConsensusTree(const std::vector<CountedSplit>& splits, int taxonCount,
                                 int treeCount);

// The a-posteriori bootstopping test on the extended majority-rule consensus: the replicates are
// split at random into two halves `permutations` times; each time the weighted Robinson-Foulds
// distance between the halves' consensus trees is taken (the summed support differences over all
// splits of either tree, support absent counting 0, divided by 2(n-3)). Converged when at least
// 99% of the permutations give a distance of at most `cutoff`. The permutations come from their
// own generator seeded with `seed`, so the search's random stream is untouched.
constexpr double kBootstopShare = 0.99;
struct BootstopResult {
  double meanDistance = 0.0;
  int passing = 0;
  bool converged = false;
};
BootstopResult MreBootstopTest(const std::vector<PlainTree>& replicates, int taxonCount,
                               uint64_t seed, int permutations = 100, double cutoff = 0.03);

}  // namespace tovek

#endif
