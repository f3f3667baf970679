/*
 * Turns one individual into a copy of another by moving tree objects between owners and refilling
 * them, so no Tree is allocated here. Both copying routes take score, flag and model values first,
 * then the tree's contents and array handles, and last set the tree's own score and its pointer to
 * this individual's model.
 */
#include "tree/individual.h"

#include <utility>

namespace tovek {

Individual::Individual() : model(std::make_unique<Model>()) {}

// The tree goes first because its model pointer refers to the model owned here.
Individual::~Individual() {
  tree.reset();
  model.reset();
}

// A move hands over the Model object itself, so the moved tree's model pointer stays valid.
Individual::Individual(Individual&&) noexcept = default;
Individual& Individual::operator=(Individual&&) noexcept = default;

std::unique_ptr<Tree> Individual::CopyFrom(const Individual& source, std::unique_ptr<Tree> target,
                                           bool releaseOld, LikelihoodService* likelihood) {
  std::unique_ptr<Tree> displaced;
  // When target was moved out of this very individual, tree is already null and null is returned.
  if (tree != target) displaced = std::move(tree);
  tree = std::move(target);
  CopyFrom(source, releaseOld, likelihood);
  return displaced;
}

void Individual::CopyFrom(const Individual& source, bool releaseOld,
                          LikelihoodService* likelihood) {
  score = source.score;
  dirty = source.dirty;
  model->CopyFrom(*source.model);

  Tree& target = *tree;
  const Tree& from = *source.tree;
  // Internal nodes of the target that the source leaves out must not stay marked as attached.
  for (int i = target.taxonCount + 1; i < target.slotCount; ++i) target.nodes[i]->inTree = false;
  target.CopyTopology(from);
  if (likelihood != nullptr) {
    likelihood->CopyTreeHolders(target, from, releaseOld);
  } else {
    LikelihoodService::CopyHandleNumbers(target, from);
  }

  // The shared arrays hold the source's values, so the copy is scored exactly when the source is.
  target.logLikelihood = source.dirty ? -1.0 : source.score;
  target.model = model.get();
}

std::unique_ptr<Tree> Individual::CopyFromKeepingTree(const Individual& source, Individual& donor,
                                                      LikelihoodService* likelihood) {
  std::unique_ptr<Tree> displaced;
  if (&donor != this) {
    displaced = std::move(tree);
    tree = std::move(donor.tree);
  }
  score = source.score;
  dirty = source.dirty;
  model->CopyFrom(*source.model);

  // Lengths alone suffice because the donor's tree already has source's topology.
  tree->CopyBranchLengths(*source.tree);
  if (likelihood != nullptr) {
    likelihood->CopyTreeHolders(*tree, *source.tree, true);
  } else {
    LikelihoodService::CopyHandleNumbers(*tree, *source.tree);
  }
  tree->logLikelihood = source.dirty ? -1.0 : source.score;
  tree->model = model.get();
  return displaced;
}

}  // namespace tovek
