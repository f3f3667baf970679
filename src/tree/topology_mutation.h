#ifndef TOVEK_TREE_TOPOLOGY_MUTATION_H
#define TOVEK_TREE_TOPOLOGY_MUTATION_H

#include "base/random.h"
#include "tree/likelihood_service.h"
#include "tree/tree.h"

namespace tovek {

class SwapHistory;

// Removes the gathered candidates of a cut node that the run's constraints forbid, keeping the
// order, and lowers candidateCount to match (the constraint set implements it).
class CandidateFilter {
 public:
  virtual ~CandidateFilter() = default;
  virtual void FilterCandidates(Tree& tree, int cutNumber) = 0;
  // No rearrangement is admissible at all: topology mutations then return 0 at once instead of
  // trying every cut node.
  virtual bool FixesEveryBranch() const = 0;
};

// The weights of the history-based choice of rearrangements (uniqueswapbias, distanceswapbias).
struct SwapBias {
  double unique = 1.0;
  double distance = 1.0;
};

// What a topology mutation works with besides the tree.
struct TopologyMoveContext {
  // Null for scratch trees: array handles are left alone and nothing is scored. Otherwise the
  // affected arrays are made dirty and the branches around the change optimized (at
  // optPrecision), which scores the tree.
  LikelihoodService* likelihood = nullptr;
  double optPrecision = 0.0;
  SwapBias bias;
  // Where moves chosen by weight are counted and recorded; null: every move counts as new.
  SwapHistory* history = nullptr;
  // Null: every gathered candidate is admissible.
  CandidateFilter* filter = nullptr;
};

// Subtree pruning and regrafting. The subtree below a cut node c (with c's branch) moves onto
// another branch: an ordinary move regrafts it elsewhere in the rest of the tree; a rerooting move
// keeps it in place and moves c onto a branch inside the subtree instead. A candidate's distance
// counts branch-to-branch steps from the pruning point, so distance 1 on the rest-of-tree side is a
// nearest-neighbour interchange.

// Picks a random cut node and one of its candidates within range (1: NNI, k: limited SPR, -1:
// unlimited) and makes the move. Returns the distance of the move, negative for a rerooting move,
// or 0 when no cut node of the tree has any admissible candidate (the tree is then unchanged).
// Bipartitions are recomputed and standardized on return. Moves chosen by weight are recorded in
// the context's swap history.
int MutateTopology(Tree& tree, int range, const TopologyMoveContext& context,
                   RandomGenerator& random);

// Fills tree.candidates with the admissible reattachment points of the subtree below cut, in
// breadth-first order and unique by target, and sets candidateCount to their number. Recomputes
// and standardizes the tree's bipartitions. The filter, when given, runs last.
void GatherCandidates(Tree& tree, int range, int cutNumber, CandidateFilter* filter);

// Sets weight and cumulative of every gathered candidate of cut from the history:
// uniqueswapbias^(times recorded) * distanceswapbias^(1 - distance), with a distanceswapbias of
// exactly 0 meaning that distance does not count. Needs standardized bipartitions.
void WeighCandidates(Tree& tree, int cutNumber, const SwapBias& bias, const SwapHistory* history);

// Regrafts the subtree below cut onto the candidate's target in the rest of the tree. Returns 1, or
// -1 (tree unchanged) when no internal node is free to serve as the new joint.
int MoveSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate,
                const TopologyMoveContext& context);

// Moves cut onto the branch of the candidate's target inside its own subtree.
void RerootSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate,
                   const TopologyMoveContext& context);

}  // namespace tovek

#endif
