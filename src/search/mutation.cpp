#include "search/mutation.h"

#include <cstdlib>
#include <stdexcept>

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

namespace {

// The engine as the draw step sees it: every change is made dirty on it at once, but the branch
// optimization after a rearrangement is only recorded, for FinishMutation to run.
class RecordingLikelihood final : public LikelihoodService {
 public:
  RecordingLikelihood(LikelihoodService& engine, PendingOptimization& pending)
      : engine_(engine), pending_(pending) {}

  int MakeHolderDirty(int handle) override { return engine_.MakeHolderDirty(handle); }
  void MakeTreeDirty(Tree& tree) override { engine_.MakeTreeDirty(tree); }
  int MemoryLevel() const override { return engine_.MemoryLevel(); }
  void AssignTreeHolders(Tree& tree) override { engine_.AssignTreeHolders(tree); }
  void CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld) override {
    engine_.CopyTreeHolders(tree, source, releaseOld);
  }
  void ReleaseTreeHolders(Tree& tree) override { engine_.ReleaseTreeHolders(tree); }
  void ReserveBestArrays(const Tree& tree) override { engine_.ReserveBestArrays(tree); }
  void UnreserveArrays(const Tree& tree) override { engine_.UnreserveArrays(tree); }
  void DropUnsharedArrays(const Tree& tree) override { engine_.DropUnsharedArrays(tree); }
  void ClearTempReservations(const Tree& tree) override { engine_.ClearTempReservations(tree); }
  // Nothing is scored while drawing: a score here would mean a draw could depend on it.
  double Score(Tree&, int) override {
    throw std::logic_error("DrawMutation: a tree was scored while its mutation was drawn");
  }
  void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) override {
    engine_.SweepDirtyFrom(tree, node, from);
  }
  void OptimizeAroundChange(Tree&, TreeNode* node, TreeNode* second, double precision) override {
    pending_.rearranged = true;
    pending_.node = node->number;
    pending_.second = second != nullptr ? second->number : -1;
    pending_.precision = precision;
  }

 private:
  LikelihoodService& engine_;
  PendingOptimization& pending_;
};

}  // namespace

PendingOptimization DrawMutation(Member& member, const MutationChoice& choice,
                                 const MutationContext& context, RandomGenerator& random) {
  PendingOptimization pending;
  RecordingLikelihood likelihood(*context.likelihood, pending);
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
    TopologyMoveContext topology = context.topology;
    topology.likelihood = &likelihood;
    const int d = MutateTopology(tree, range, topology, random);
    member.mutationType |= TopologyMutationBits(kind, d, choice.limSprRange);
    pending.topology = true;
    mutated = true;
  }
  if (!mutated) {
    member.mutationType |=
        static_cast<uint32_t>(MutateModel(*member.model, choice.modelShape, random));
    likelihood.MakeTreeDirty(tree);
    tree.logLikelihood = -1.0;
    member.dirty = true;
  }
  return pending;
}

void FinishMutation(Member& member, const PendingOptimization& pending,
                    LikelihoodService& likelihood) {
  Tree& tree = *member.tree;
  if (pending.topology) {
    if (pending.rearranged) {
      likelihood.OptimizeAroundChange(tree, tree.nodes[pending.node],
                                      pending.second >= 0 ? tree.nodes[pending.second] : nullptr,
                                      pending.precision);
    }
    if (tree.logLikelihood == -1.0) {
      member.dirty = true;
    } else {
      // The local branch optimization after the move has scored the tree already (or no move
      // was possible and nothing changed the parent's score).
      member.score = tree.logLikelihood;
      member.dirty = false;
    }
  }
  if (member.dirty) {
    member.score = likelihood.Score(tree, 0);
    member.dirty = false;
  }
  if (likelihood.MemoryLevel() > 0) likelihood.ClearTempReservations(tree);
}

void Mutate(Member& member, const MutationChoice& choice, const MutationContext& context,
            RandomGenerator& random) {
  FinishMutation(member, DrawMutation(member, choice, context, random), *context.likelihood);
}

}  // namespace tovek
