#ifndef TOVEK_LIKELIHOOD_ENGINE_H
#define TOVEK_LIKELIHOOD_ENGINE_H

#include <memory>

#include "likelihood/evaluation.h"
#include "likelihood/kernels.h"
#include "likelihood/pool.h"
#include "tree/array_holder_pool.h"

namespace tovek {

class HKYData;
class VornConfig;

// The likelihood engine of a run: the pool of conditional likelihood arrays and the evaluation of
// trees on it. The population creates one at setup and installs it; the tree layer reaches it
// through the ArrayHolderPool interface, the search through this class.
class LikelihoodEngine final : public ArrayHolderPool {
 public:
  // A pool as planned, over the compressed data (which must outlive the engine). EngineFailure
  // (out of memory) when the arrays cannot be allocated.
  LikelihoodEngine(const HKYData& data, const MemoryPlan& plan);
  // Population setup: computes the memory level (printing the memory report, ErrorException when
  // the budget is too small), builds the pool and starts the rescaling threshold at its initial
  // value. Not installed yet.
  static std::unique_ptr<LikelihoodEngine> Create(const VornConfig& config, const HKYData& data,
                                                  int populationSize);
  // Uninstalls the engine if it is the installed one.
  ~LikelihoodEngine() override;
  LikelihoodEngine(const LikelihoodEngine&) = delete;
  LikelihoodEngine& operator=(const LikelihoodEngine&) = delete;

  // Makes this the process-wide engine (for the tree layer too); Uninstall undoes it.
  void Install();
  void Uninstall();
  // The installed engine, or null.
  static LikelihoodEngine* Installed();

  // ArrayHolderPool.
  int MemoryLevel() const override { return pool_.memLevel(); }
  int MakeHolderDirty(int handle) override { return pool_.MakeHolderDirty(handle); }
  void MakeTreeDirty(Tree& tree) override { pool_.MakeTreeDirty(tree); }
  void AssignTreeHolders(Tree& tree) override { pool_.AssignTreeHolders(tree); }
  void CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld) override {
    pool_.CopyTreeHolders(tree, source, releaseOld);
  }
  void ReleaseTreeHolders(Tree& tree) override { pool_.ReleaseTreeHolders(tree); }
  void ReserveBestArrays(const Tree& tree) override { pool_.ReserveBestArrays(tree); }
  void UnreserveArrays(const Tree& tree) override { pool_.UnreserveArrays(tree); }
  void DropUnsharedArrays(const Tree& tree) override { pool_.DropUnsharedArrays(tree); }
  void ClearTempReservations(const Tree& tree) override { pool_.ClearTempReservations(tree); }
  double Score(Tree& tree, int nodeNumber) override { return evaluator_.Score(tree, nodeNumber); }
  void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) override {
    evaluator_.SweepDirtyFrom(tree, node, from);
  }
  // Through the branch-length optimizer working on this engine.
  void OptimizeAroundChange(Tree& tree, TreeNode* node, TreeNode* second,
                            double precision) override;

  // Derivatives of lnL with respect to the branch above node; engine failures propagate (the
  // optimizer recovers from them).
  BranchDerivatives GetBranchDerivatives(Tree& tree, TreeNode* node) {
    return evaluator_.GetBranchDerivatives(tree, node);
  }
  // A new holder owning the full array at the node (internal state probabilities); release it
  // with ReleaseHolder. Engine failures propagate.
  int BuildFullArray(Tree& tree, TreeNode* node) {
    return evaluator_.ConditionalLikelihood(tree, Direction::AtNode, node, true);
  }
  const ConditionalLikelihoodArray* HolderArray(int handle) const {
    return pool_.holder(handle).array;
  }
  void ReleaseHolder(int handle) { pool_.ReleaseHolder(handle); }

  ConditionalLikelihoodPool& pool() { return pool_; }
  const ConditionalLikelihoodPool& pool() const { return pool_; }
  TreeEvaluator& evaluator() { return evaluator_; }
  const HKYData& data() const { return data_; }
  const EvaluationCounts& counts() const { return evaluator_.counts(); }
  void ResetCounts() { evaluator_.ResetCounts(); }

 private:
  const HKYData& data_;
  ConditionalLikelihoodPool pool_;
  TreeEvaluator evaluator_;
};

}  // namespace tovek

#endif
