#ifndef TOVEK_LIKELIHOOD_EVALUATION_H
#define TOVEK_LIKELIHOOD_EVALUATION_H

#include <string>

#include "base/bounds.h"
#include "likelihood/kernels.h"
#include "likelihood/likelihood_tuning.h"
#include "likelihood/pool.h"

namespace tovek {

class HKYData;
class Model;
class Tree;
struct TreeNode;

// The arrays of an internal node n, and the full likelihood at n. Below covers n's first and last
// child's subtrees (for the root: not its middle child); TowardFirst everything but the first
// child's subtree, TowardLast everything but the last child's.
enum class Direction { Below = 1, TowardFirst = 2, TowardLast = 3, AtNode = 4 };

// What the evaluator has computed since the counts were last reset.
struct EvaluationCounts {
  long long below = 0;        // Below arrays computed
  long long towardFirst = 0;  // TowardFirst arrays computed
  long long towardLast = 0;   // TowardLast arrays computed
  long long sums = 0;         // log-likelihood sums
  long long fullArrays = 0;   // full arrays at a node
  long long derivatives = 0;  // branch-derivative evaluations
  long long rescales = 0;     // Rescale calls
  long long recoveries = 0;   // failures caught by Score
};

// The text of the rescaling failure, ending in the report contact and a period.
std::string RescalingProblemMessage();
// Lowers a rescaling threshold by one step. Returns the new threshold; the caller raises the
// failure when it is below kMinRescaleThreshold. The search reports a lowered threshold in the
// screen log (Population::ReportRescaling); the engine writes no files.
int LowerRescaleThreshold(int& threshold);
// A log-likelihood that is not a finite number is never a result: std::logic_error naming the
// step that produced it, which the entry reports as an internal error.
void RequireFinite(double value, const char* step);

// Computes conditional likelihood arrays of trees on demand, keeping what is valid: an array is
// computed only when its holder owns none, from its neighbours' arrays, fetched the same way.
// The transition matrices go to buffers owned here, so no call allocates.
class TreeEvaluator {
 public:
  TreeEvaluator(ConditionalLikelihoodPool& pool, const HKYData& data);
  TreeEvaluator(const TreeEvaluator&) = delete;
  TreeEvaluator& operator=(const TreeEvaluator&) = delete;

  // Directions 1-3 fill the node's array of that direction; AtNode without buildFull sets the
  // tree's logLikelihood; AtNode with buildFull yields a new holder owning the full array at the
  // node (reclaim level 4, temporarily reserved; the caller releases it). Otherwise yields -1.
  // Engine failures (EngineFailure) propagate.
  int ConditionalLikelihood(Tree& tree, Direction direction, TreeNode* node, bool buildFull);

  // An array kept pinned (safe from reclaiming) for as long as the object lives.
  class PinnedArray {
   public:
    PinnedArray(ConditionalLikelihoodPool& pool, int handle, ConditionalLikelihoodArray* array)
        : pool_(pool), handle_(handle), array_(array) {}
    ~PinnedArray();
    PinnedArray(PinnedArray&& other) noexcept
        : pool_(other.pool_), handle_(other.handle_), array_(other.array_) {
      other.handle_ = -1;
    }
    PinnedArray(const PinnedArray&) = delete;
    PinnedArray& operator=(const PinnedArray&) = delete;
    PinnedArray& operator=(PinnedArray&&) = delete;
    ConditionalLikelihoodArray& operator*() const { return *array_; }

   private:
    ConditionalLikelihoodPool& pool_;
    int handle_;
    ConditionalLikelihoodArray* array_;
  };
  // The node's array of that direction (Below, TowardFirst or TowardLast), computed first when
  // missing, pinned; protected besides as the memory level says.
  PinnedArray FetchPinned(Tree& tree, TreeNode* node, Direction direction);

  // The log-likelihood at node nodeNumber (a tip is scored at its parent), recovering from engine
  // failures by making the tree dirty and lowering the rescaling threshold; ErrorException when
  // the threshold falls below its minimum. Returns and stores the tree's logLikelihood.
  double Score(Tree& tree, int nodeNumber);

  // Makes dirty every array whose data include the branch above node (from null), or sweeps on
  // from node as if the change came from its neighbour `from`.
  void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from);

  // First and second derivative of lnL with respect to the branch above node (not the root).
  // Engine failures propagate to the caller.
  BranchDerivatives GetBranchDerivatives(Tree& tree, TreeNode* node);

  const EvaluationCounts& counts() const { return counts_; }
  // The rescaling rank at which a freshly combined array is rescaled: kInitialRescaleThreshold
  // at first, lowered each time a rescaling came too late (LowerRescaleThreshold).
  int& rescaleThreshold() { return rescaleThreshold_; }
  void ResetCounts() { counts_ = EvaluationCounts{}; }

 private:
  // One neighbour of a computation: an internal node's array (pinned while in use) or a tip.
  struct Side {
    ConditionalLikelihoodArray* array = nullptr;
    TipData tip{nullptr, nullptr};
    int pinned = -1;
  };
  class PinGuard;

  // The node's array of that direction, pinned (the caller unpins): computed first when missing
  // and fill is set, or a fresh array to be filled when fill is clear.
  ConditionalLikelihoodArray* Fetch(Tree& tree, TreeNode* node, Direction direction, bool fill);
  // The Below array of an internal child (fetched with fill), or the tip.
  Side ChildSide(Tree& tree, TreeNode* child, PinGuard& pins);
  // The array at n's parent that looks away from n, fetched with fill.
  Side AwayFromParent(Tree& tree, TreeNode* node, PinGuard& pins);
  void Combine(Tree& tree, Direction direction, TreeNode* node, const Side& one, double length1,
               const Side& two, double length2);
  int AtNode(Tree& tree, TreeNode* node, bool buildFull);
  Model& ModelOf(const Tree& tree) const;
  void Dirty(int32_t& handle);

  ConditionalLikelihoodPool& pool_;
  const HKYData& data_;
  EvaluationCounts counts_;
  int rescaleThreshold_ = kInitialRescaleThreshold;
  // Transition matrices of the (at most two) branches of one kernel call.
  alignas(kLikelihoodAlignment) double matrices_[2][kMaxRateCategories * 16];
};

}  // namespace tovek

#endif
