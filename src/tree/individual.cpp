#include "tree/individual.h"

#include <cstdlib>
#include <utility>

#include "base/random.h"
#include "model/model_mutation.h"
#include "tree/array_holder_pool.h"
#include "tree/branch_mutation.h"
#include "tree/topology_mutation.h"

namespace tovek {

Individual::Individual() : model(std::make_unique<Model>()) {}

Individual::~Individual() {
  tree.reset();
  model.reset();
}

Individual::Individual(Individual&&) noexcept = default;
Individual& Individual::operator=(Individual&&) noexcept = default;

std::unique_ptr<Tree> Individual::CopyFrom(const Individual& source, std::unique_ptr<Tree> target,
                                           bool releaseOld) {
  std::unique_ptr<Tree> displaced;
  if (tree != target) displaced = std::move(tree);
  tree = std::move(target);
  CopyFrom(source, releaseOld);
  return displaced;
}

void Individual::CopyFrom(const Individual& source, bool releaseOld) {
  score = source.score;
  dirty = source.dirty;
  topologyGroup = source.topologyGroup;
  model->CopyFrom(*source.model);

  Tree& target = *tree;
  const Tree& from = *source.tree;
  // Internal nodes of the target that the source leaves out must not stay marked as attached.
  for (int i = target.taxonCount + 1; i < target.slotCount; ++i) target.nodes[i]->inTree = false;
  target.CopyTopology(from);
  CopyTreeHolders(target, from, releaseOld);

  // The shared arrays hold the source's values, so the copy is scored exactly when the source is.
  target.logLikelihood = source.dirty ? -1.0 : source.score;
  target.model = model.get();
}

std::unique_ptr<Tree> Individual::CopyFromKeepingTree(const Individual& source, Individual& donor) {
  std::unique_ptr<Tree> displaced;
  if (&donor != this) {
    displaced = std::move(tree);
    tree = std::move(donor.tree);
  }
  score = source.score;
  dirty = source.dirty;
  topologyGroup = source.topologyGroup;
  model->CopyFrom(*source.model);

  tree->CopyBranchLengths(*source.tree);
  CopyTreeHolders(*tree, *source.tree, true);
  tree->logLikelihood = source.dirty ? -1.0 : source.score;
  tree->model = model.get();
  return displaced;
}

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

void Individual::Mutate(const MutationChoice& choice, double optPrecision) {
  const double r = NextRandom();
  bool mutated = false;
  // r = topoProb + modelProb is a branch-length mutation and r = topoProb a topology mutation, so
  // with modelProb 0 a draw of exactly topoProb does both.
  if (r >= choice.topoProb + choice.modelProb) {
    branchesChanged = MutateBranchLengths(*tree);
    if (branchesChanged > 0) {
      mutationType |= kMutationBranchLengths;
      dirty = true;
    }
    mutated = true;
  }
  if (r <= choice.topoProb) {
    const double r2 = NextRandom();
    TopologyMove kind = TopologyMove::kNni;
    int range = 1;
    if (r2 < choice.limSprProb) {
      kind = TopologyMove::kLimitedSpr;
      range = choice.limSprRange;
    } else if (r2 < choice.sprProb + choice.limSprProb) {
      kind = TopologyMove::kRandomSpr;
      range = -1;
    }
    const int d = MutateTopology(*tree, range, optPrecision);
    mutationType |= TopologyMutationBits(kind, d, choice.limSprRange);
    if (tree->logLikelihood == -1.0) {
      dirty = true;
    } else {
      // The local branch optimization after the move has scored the tree already.
      score = tree->logLikelihood;
      dirty = false;
    }
    mutated = true;
  }
  if (!mutated) {
    mutationType |= static_cast<uint32_t>(MutateModel(*model, choice.modelShape));
    MakeTreeDirty(*tree);
    dirty = true;
  }
  if (dirty) {
    score = Score(*tree, 0);
    dirty = false;
  }
  if (MemoryLevel() > 0) ClearTempReservations(*tree);
}

}  // namespace tovek
