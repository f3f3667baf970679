#ifndef TOVEK_TREE_INDIVIDUAL_H
#define TOVEK_TREE_INDIVIDUAL_H

#include <cstdint>
#include <memory>

#include "model/model.h"
#include "tree/tree.h"

namespace tovek {

// Bits of Individual::mutationType set by the mutation step (the model-mutation bits are those of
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
  // (releasing those target held first when releaseOld is set) and needs no scoring. A different
  // tree this individual held before is returned for the caller to recycle.
  std::unique_ptr<Tree> CopyFrom(const Individual& source, std::unique_ptr<Tree> target,
                                 bool releaseOld);
  // The same in the individual's own tree, which must exist.
  void CopyFrom(const Individual& source, bool releaseOld);
  // Takes donor's tree, known to have source's topology, and gives it source's branch lengths,
  // model values, score and array handles (the tree's old handles are released). Returns the tree
  // this individual held before, if any.
  std::unique_ptr<Tree> CopyFromKeepingTree(const Individual& source, Individual& donor);

  // One mutation, its class drawn from choice: a branch-length, topology or model mutation, its
  // bits ORed into mutationType, then the rescoring it needs. The tree's model must be this
  // individual's. optPrecision is the precision of the branch optimization after a rearrangement.
  void Mutate(const MutationChoice& choice, double optPrecision);

  double score = 0.0;
  // `score` is out of date; the tree must be scored before it is used.
  bool dirty = true;
  uint32_t mutationType = 0;
  int32_t branchesChanged = 0;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
  bool treeTaken = false;
  bool willReproduce = false;
  int32_t parentIndex = -1;
  int32_t topologyGroup = -1;
};

}  // namespace tovek

#endif
