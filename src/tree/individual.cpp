#include "tree/individual.h"

#include <utility>

#include "tree/array_holder_pool.h"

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

}  // namespace tovek
