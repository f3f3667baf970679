#ifndef TOVEK_LIKELIHOOD_ENGINE_H
#define TOVEK_LIKELIHOOD_ENGINE_H

#include <memory>

#include "likelihood/branch_optimization.h"
#include "likelihood/evaluation.h"
#include "likelihood/kernels.h"
#include "likelihood/pool.h"
#include "tree/likelihood_service.h"

namespace tovek {

class HKYData;
class VornConfig;

// The likelihood engine of a search: the pool of conditional likelihood arrays, the evaluation of
// trees on it and the branch-length optimizer working on both. Whoever owns a search owns its
// engine and passes it on; the tree layer sees it through the LikelihoodService interface.
class LikelihoodEngine final : public LikelihoodService {
 public:
  // A pool as planned, over the compressed data (which must outlive the engine). EngineFailure
  // (out of memory) when the arrays cannot be allocated.
  LikelihoodEngine(const HKYData& data, const MemoryPlan& plan);
  // A worker's engine on another engine's pool: its own evaluator, branch source and optimizer
  // (their scratch buffers, sum table and counts), with the rescaling threshold and the rejection
  // score of `shared` as they are now. Used while the pool is in concurrent use.
  explicit LikelihoodEngine(LikelihoodEngine& shared);
  // Population setup: computes the memory level (printing the memory report, ErrorException when
  // the budget is too small), builds the pool and starts the rescaling threshold at its initial
  // value.
  static std::unique_ptr<LikelihoodEngine> Create(const VornConfig& config, const HKYData& data,
                                                  int populationSize);
  ~LikelihoodEngine() override;
  LikelihoodEngine(const LikelihoodEngine&) = delete;
  LikelihoodEngine& operator=(const LikelihoodEngine&) = delete;

  // LikelihoodService.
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
                            double precision) override {
    optimizer_.OptimizeAroundChange(tree, node, second, precision);
  }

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
  // Branch-length optimization on this engine's arrays.
  BranchOptimizer& optimizer() { return optimizer_; }
  EngineBranchSource& branchSource() { return branchSource_; }
  const HKYData& data() const { return data_; }
  const EvaluationCounts& counts() const { return evaluator_.counts(); }
  void ResetCounts() { evaluator_.ResetCounts(); }

 private:
  const HKYData& data_;
  // Null for a worker's engine, which uses the shared engine's pool.
  std::unique_ptr<ConditionalLikelihoodPool> ownPool_;
  ConditionalLikelihoodPool& pool_;
  TreeEvaluator evaluator_;
  EngineBranchSource branchSource_;
  BranchOptimizer optimizer_;
};

}  // namespace tovek

#endif
