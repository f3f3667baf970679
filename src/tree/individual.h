#ifndef TOVEK_TREE_INDIVIDUAL_H
#define TOVEK_TREE_INDIVIDUAL_H

#include <cstdint>
#include <memory>

#include "model/model.h"
#include "tree/likelihood_service.h"
#include "tree/tree.h"

namespace tovek {

// One candidate solution: a tree, its own model and their score. The individual owns both; trees
// are handed between individuals by moving `tree`, never copied as objects.
class Individual {
 public:
  // A default model of the kind the model settings describe now, and no tree.
  Individual();
  // Destroys the tree, then the model. Array handles are released by the owner beforehand.
  ~Individual();
  Individual(const Individual&) = delete;
  Individual& operator=(const Individual&) = delete;
  Individual(Individual&&) noexcept;
  Individual& operator=(Individual&&) noexcept;

  // Makes this individual a copy of source in `target`, which becomes its tree: a tree it owned
  // already (pass std::move(tree)) or one handed over. The copy shares source's array handles
  // through likelihood (releasing those target held first when releaseOld is set; null: the
  // handles are copied as numbers) and needs no scoring. A different tree this individual held
  // before is returned for the caller to recycle.
  std::unique_ptr<Tree> CopyFrom(const Individual& source, std::unique_ptr<Tree> target,
                                 bool releaseOld, LikelihoodService* likelihood);
  // The same in the individual's own tree, which must exist.
  void CopyFrom(const Individual& source, bool releaseOld, LikelihoodService* likelihood);
  // Takes donor's tree, known to have source's topology, and gives it source's branch lengths,
  // model values, score and array handles (the tree's old handles are released). Returns the tree
  // this individual held before, if any.
  std::unique_ptr<Tree> CopyFromKeepingTree(const Individual& source, Individual& donor,
                                            LikelihoodService* likelihood);

  double score = 0.0;
  // `score` is out of date; the tree must be scored before it is used.
  bool dirty = true;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

}  // namespace tovek

#endif
