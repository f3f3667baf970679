#ifndef TOVEK_TREE_TOPOLOGY_MUTATION_H
#define TOVEK_TREE_TOPOLOGY_MUTATION_H

#include "tree/tree.h"

namespace tovek {

class SwapHistory;

// Subtree pruning and regrafting. The subtree below a cut node c (with c's branch) moves onto
// another branch: an ordinary move regrafts it elsewhere in the rest of the tree; a rerooting move
// keeps it in place and moves c onto a branch inside the subtree instead. A candidate's distance
// counts branch-to-branch steps from the pruning point, so distance 1 on the rest-of-tree side is a
// nearest-neighbour interchange.
//
// Every operation here with an optPrecision below 0 leaves array handles and the likelihood engine
// alone (scratch trees); with optPrecision >= 0 it makes the affected arrays dirty and optimizes
// the branches around the change, which scores the tree.

// Picks a random cut node and one of its candidates within range (1: NNI, k: limited SPR, -1:
// unlimited) and makes the move. Returns the distance of the move, negative for a rerooting move,
// or 0 when no cut node of the tree has any admissible candidate (the tree is then unchanged).
// Bipartitions are recomputed and standardized on return. Moves chosen by weight are recorded in
// the run's swap history.
int MutateTopology(Tree& tree, int range, double optPrecision);

// Fills tree.candidates with the admissible reattachment points of the subtree below cut, in
// breadth-first order and unique by target, and sets candidateCount to their number. Recomputes
// and standardizes the tree's bipartitions.
void GatherCandidates(Tree& tree, int range, int cutNumber);

// Sets weight and cumulative of every gathered candidate of cut from the history:
// uniqueswapbias^(times recorded) * distanceswapbias^(1 - distance), with a distanceswapbias of
// exactly 0 meaning that distance does not count. Needs standardized bipartitions.
void WeighCandidates(Tree& tree, int cutNumber, const SwapHistory& history);

// Regrafts the subtree below cut onto the candidate's target in the rest of the tree. Returns 1, or
// -1 (tree unchanged) when no internal node is free to serve as the new joint.
int MoveSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate, double optPrecision);

// Moves cut onto the branch of the candidate's target inside its own subtree.
void RerootSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate,
                   double optPrecision);

// Removes the gathered candidates of cut that loaded constraints forbid, keeping the order, and
// lowers candidateCount to match. Installed by the constraint code when constraints are loaded;
// gathering runs it last when one is installed and candidates remain.
using CandidateFilter = void (*)(Tree& tree, int cutNumber);
void InstallCandidateFilter(CandidateFilter filter);

// Set by the constraint code when its constraints fix every internal branch, so that no move is
// admissible: topology mutations then return 0 at once instead of trying every cut node.
void SetTopologyFixed(bool fixed);

}  // namespace tovek

#endif
