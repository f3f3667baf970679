#include "search/mutation.h"

#include <cstdlib>

#include "model/model_mutation.h"

namespace tovek {

uint32_t TopologyMutationBits(TopologyMove kind, int d, int limSprRange) {
  if (d == 0) return 0;
  if (kind == TopologyMove::kNni || std::abs(d) == 1) return kMutationNni;
  if (kind == TopologyMove::kLimitedSpr) {
    return d > 0 ? kMutationLimitedSpr : kMutationLimitedSprRerooted;
  }
  // A random SPR that stayed within the limited range counts as a limited one.
  if (d > 0) return d <= limSprRange ? kMutationLimitedSpr : kMutationRandomSpr;
  return d >= -limSprRange ? kMutationLimitedSprRerooted : kMutationRandomSprRerooted;
}

void Mutate(Member& member, const MutationChoice& choice, const MutationContext& context,
            RandomGenerator& random) {
  LikelihoodService& likelihood = *context.likelihood;
  Tree& tree = *member.tree;
  const double r = random.Next();
  bool mutated = false;
  // r = topoProb + modelProb is a branch-length mutation and r = topoProb a topology mutation, so
  // with modelProb 0 a draw of exactly topoProb does both.
  if (r >= choice.topoProb + choice.modelProb) {
    member.branchesChanged = MutateBranchLengths(tree, context.branches, &likelihood, random);
    if (member.branchesChanged > 0) {
      member.mutationType |= kMutationBranchLengths;
      member.dirty = true;
    }
    mutated = true;
  }
  if (r <= choice.topoProb) {
    const double r2 = random.Next();
    TopologyMove kind = TopologyMove::kNni;
    int range = 1;
    if (r2 < choice.limSprProb) {
      kind = TopologyMove::kLimitedSpr;
      range = choice.limSprRange;
    } else if (r2 < choice.sprProb + choice.limSprProb) {
      kind = TopologyMove::kRandomSpr;
      range = -1;
    }
    const int d = MutateTopology(tree, range, context.topology, random);
    member.mutationType |= TopologyMutationBits(kind, d, choice.limSprRange);
    if (tree.logLikelihood == -1.0) {
      member.dirty = true;
    } else {
      // The local branch optimization after the move has scored the tree already.
      member.score = tree.logLikelihood;
      member.dirty = false;
    }
    mutated = true;
  }
  if (!mutated) {
    member.mutationType |=
        static_cast<uint32_t>(MutateModel(*member.model, choice.modelShape, random));
    likelihood.MakeTreeDirty(tree);
    tree.logLikelihood = -1.0;
    member.dirty = true;
  }
  if (member.dirty) {
    member.score = likelihood.Score(tree, 0);
    member.dirty = false;
  }
  if (likelihood.MemoryLevel() > 0) likelihood.ClearTempReservations(tree);
}

}  // namespace tovek
