#ifndef TOVEK_SEARCH_MUTATION_H
#define TOVEK_SEARCH_MUTATION_H

#include <cstdint>

#include "base/random.h"
#include "search/member.h"
#include "tree/branch_mutation.h"
#include "tree/likelihood_service.h"
#include "tree/topology_mutation.h"

namespace tovek {

// Bits of Member::mutationType set by the mutation step (the model-mutation bits are those of
// model/model_mutation.h).
constexpr uint32_t kMutationNni = 0x01;
constexpr uint32_t kMutationRandomSprRerooted = 0x02;
constexpr uint32_t kMutationRandomSpr = 0x04;
constexpr uint32_t kMutationLimitedSpr = 0x08;
constexpr uint32_t kMutationLimitedSprRerooted = 0x10;
constexpr uint32_t kMutationBranchLengths = 0x80;

// What the mutation step reads from the search's adaptation record: the class probabilities (a
// branch-length mutation takes the rest, 1 - topoProb - modelProb), the shares of random and
// limited SPR among topology mutations, the range of a limited SPR, and the shape of the model
// mutation's multipliers (gammashapemodel).
struct MutationChoice {
  double topoProb = 0.0;
  double modelProb = 0.0;
  double sprProb = 0.0;
  double limSprProb = 0.0;
  int limSprRange = 0;
  double modelShape = 1000.0;
};

// The three kinds of topology mutation: limited SPR (range limSprRange), random SPR (no range
// limit) and NNI (range 1).
enum class TopologyMove { kLimitedSpr, kRandomSpr, kNni };

// The mutationType bit of a topology mutation of that kind that made a move of distance d
// (negative: the moved subtree was rerooted); 0 for d = 0, when no move was possible.
uint32_t TopologyMutationBits(TopologyMove kind, int d, int limSprRange);

// What one mutation works with: the engine that holds the member's arrays (topology.likelihood
// must be the same engine), the branch-length mutation's settings, and the topology mutation's
// context.
struct MutationContext {
  LikelihoodService* likelihood = nullptr;
  BranchMutationSettings branches;
  TopologyMoveContext topology;
};

// A generation's mutations run in two steps. DrawMutation makes every random draw of one mutation
// and changes the tree (branch lengths, rearrangement, model), making dirty what the change
// invalidates; the branch optimization a rearrangement needs is only recorded. FinishMutation then
// does the deterministic rest: that optimization and the rescoring. No draw depends on a score, so
// the draws of all offspring can be made first, in offspring order, and the finishing steps run in
// any order or concurrently (docs/design.md, "Parallel offspring").
struct PendingOptimization {
  // The mutation was a topology mutation (its score comes from the optimization, or is kept when
  // no move was possible).
  bool topology = false;
  // A rearrangement was made: optimize around node (and second, when not -1) at precision.
  bool rearranged = false;
  int node = -1;
  int second = -1;
  double precision = 0.0;
};

// The draws and tree changes of one mutation, its class drawn from choice, its bits ORed into
// mutationType. context.likelihood makes dirty what a change invalidates; the rearrangement's
// optimization goes to the returned record instead of being run. The tree's model must be the
// member's.
PendingOptimization DrawMutation(Member& member, const MutationChoice& choice,
                                 const MutationContext& context, RandomGenerator& random);

// The branch optimization recorded by DrawMutation, then the rescoring the member needs, on
// `likelihood` (the engine whose pool holds the member's arrays, or a worker's view of it).
void FinishMutation(Member& member, const PendingOptimization& pending,
                    LikelihoodService& likelihood);

// Both steps for one member, on context.likelihood.
void Mutate(Member& member, const MutationChoice& choice, const MutationContext& context,
            RandomGenerator& random);

}  // namespace tovek

#endif
