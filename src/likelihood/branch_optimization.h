#ifndef TOVEK_LIKELIHOOD_BRANCH_OPTIMIZATION_H
#define TOVEK_LIKELIHOOD_BRANCH_OPTIMIZATION_H

#include <limits>
#include <vector>

#include "likelihood/kernels.h"
#include "likelihood/likelihood_tuning.h"
#include "likelihood/sum_table.h"

namespace tovek {

class LikelihoodEngine;
class Tree;
struct TreeNode;

// What branch-length optimization needs from the likelihood engine. Tests put a source of known
// derivatives in its place.
class BranchDerivativeSource {
 public:
  virtual ~BranchDerivativeSource();
  // First and second derivative of lnL with respect to the branch above node, at its current
  // length. `fresh` is set on the first request of one optimization of that branch and after a
  // caught failure; otherwise only this branch's length has changed since the last request.
  // Raises EngineFailure as the engine does.
  virtual BranchDerivatives Derivatives(Tree& tree, TreeNode* node, bool fresh) = 0;
  // Makes dirty what depends on the branch above node (which also hands the arrays around it
  // back to the pool).
  virtual void SweepDirtyFrom(Tree& tree, TreeNode* node) = 0;
  virtual void MakeTreeDirty(Tree& tree) = 0;
  virtual int MemoryLevel() const = 0;
  virtual void ClearTempReservations(Tree& tree) = 0;
  // Scores the tree at a node (storing the result in the tree) and returns the log-likelihood.
  virtual double Score(Tree& tree, int nodeNumber) = 0;
  // After a rescaling that came too late: the engine's threshold lowered (LowerRescaleThreshold).
  virtual int LowerRescaleThreshold() = 0;
};

// The engine's arrays on both sides of the branch, turned into a sum table at the first request,
// so that every further Newton step on the same branch costs a few operations per pattern.
class EngineBranchSource final : public BranchDerivativeSource {
 public:
  explicit EngineBranchSource(LikelihoodEngine& engine) : engine_(engine) {}
  BranchDerivatives Derivatives(Tree& tree, TreeNode* node, bool fresh) override;
  void SweepDirtyFrom(Tree& tree, TreeNode* node) override;
  void MakeTreeDirty(Tree& tree) override;
  int MemoryLevel() const override;
  void ClearTempReservations(Tree& tree) override;
  double Score(Tree& tree, int nodeNumber) override;
  int LowerRescaleThreshold() override;

  LikelihoodEngine& engine() { return engine_; }
  // Tables built since construction (for tests and benchmarks).
  long long tablesBuilt() const { return tablesBuilt_; }

 private:
  void BuildTable(Tree& tree, TreeNode* node);

  LikelihoodEngine& engine_;
  BranchSumTable table_;
  long long tablesBuilt_ = 0;
};

// Newton-Raphson optimization of branch lengths, one branch at a time, and the walks that decide
// which branches to optimize. Every function returns the log-likelihood gain that the quadratic
// model predicts; nothing here evaluates the likelihood except OptimizeAroundChange's scoring.
class BranchOptimizer {
 public:
  explicit BranchOptimizer(BranchDerivativeSource& source) : source_(source) {}

  // Leaves the branch above node (not the root) at its new length. ErrorException after more
  // than kMaxBranchOptimizationSteps accepted steps, or when rescaling cannot be made to work.
  double OptimizeBranchLength(Tree& tree, TreeNode* node, double precision);
  // Clears lengthOptimized on every node below the root.
  void ClearOptimizedFlags(Tree& tree);
  double OptimizeAllBranches(Tree& tree, double precision);
  double OptimizeDown(Tree& tree, TreeNode* node, int stopAt, int depth, bool noSibling, bool force,
                      double precision);
  // node is an internal node reached from its child `from`.
  double OptimizeUp(Tree& tree, TreeNode* node, TreeNode* from, int stopAt, int depth,
                    double precision);
  // After a rearrangement: node is the internal node at the new attachment point, second a
  // further node chosen by the rearrangement or null. Leaves the tree scored.
  void OptimizeAroundChange(Tree& tree, TreeNode* node, TreeNode* second, double precision);

  // Trees scoring below this after their first branches are left without further optimization:
  // the population's best score minus treerejectionthreshold. No tree is left before it is set.
  void SetRejectionScore(double score) { rejectionScore_ = score; }
  double rejectionScore() const { return rejectionScore_; }

  // Branches that gained at least the precision and are to be looked at again.
  const std::vector<TreeNode*>& reoptimizationList() const { return reoptimize_; }
  void ClearReoptimizationList() { reoptimize_.clear(); }

  BranchDerivativeSource& source() { return source_; }

 private:
  // Derivatives with the engine's failures handled; false when the branch cannot be optimized
  // further (derivatives that are not numbers).
  BranchDerivatives DerivativesWithRecovery(Tree& tree, TreeNode* node, bool& fresh, double init,
                                            int iter, int neg);
  double OptimizeMarked(Tree& tree, TreeNode* node, double precision);

  BranchDerivativeSource& source_;
  std::vector<TreeNode*> reoptimize_;
  double rejectionScore_ = -std::numeric_limits<double>::infinity();
};

// The texts of the two failures (without the Details line).
std::string BranchLengthProblemMessage();

}  // namespace tovek

#endif
