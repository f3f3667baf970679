/*
 * Computes conditional likelihood arrays on demand and sums them into tree scores and branch
 * derivatives. A request fetches the arrays around a node; an absent one is filled first, which
 * recurses outward until it meets tips or arrays that are present. A node's Below array covers its
 * first and last child, and a toward array covers everything except the child it points to. Arrays
 * are reused whenever they are present, so those that a change affects must be made dirty before
 * the next request.
 */
#include "likelihood/evaluation.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/bounds.h"
#include "base/error.h"
#include "data/data_matrix.h"
#include "likelihood/likelihood_tuning.h"
#include "model/model.h"
#include "tree/tree.h"

namespace tovek {

std::string RescalingProblemMessage() {
  return std::string(
             "Problem with rescaling in branchlength optimization.  Please report this "
             "error to ") +
         kReportContact + ".";
}

int LowerRescaleThreshold(int& threshold) {
  threshold -= kRescaleThresholdStep;
  return threshold;
}

void RequireFinite(double value, const char* step) {
  if (std::isfinite(value)) return;
  // A fault of the program, not of its input: the entry reports it as an internal error.
  throw std::logic_error(Format("%s gave %f instead of a finite log-likelihood", step, value));
}

// Pins the holders of the arrays one computation reads, so that fetching or filling a later
// neighbour (or the destination) cannot hand one of them to another holder while it is in use.
class TreeEvaluator::PinGuard {
 public:
  explicit PinGuard(ConditionalLikelihoodPool& pool) : pool_(pool) {}
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;
  // Runs during unwinding as well, so an EngineFailure thrown halfway through a computation leaves
  // none of the adopted holders pinned.
  ~PinGuard() {
    for (int i = 0; i < count_; ++i) pool_.Unpin(pinned_[i]);
  }
  // A holder pinned already (by Fetch), to be unpinned with the others.
  void Adopt(int holder) { pinned_[count_++] = holder; }

 private:
  ConditionalLikelihoodPool& pool_;
  int pinned_[3] = {-1, -1, -1};
  int count_ = 0;
};

namespace {

int32_t& HandleOf(TreeNode* node, Direction direction) {
  switch (direction) {
    case Direction::TowardFirst:
      return node->arrayTowardFirst;
    case Direction::TowardLast:
      return node->arrayTowardLast;
    default:
      return node->arrayBelow;
  }
}

// Meaningful for the root, which has three children; on a node with two it would return the last
// child.
TreeNode* MiddleChild(const TreeNode* root) { return root->firstChild->nextSibling; }

TipData TipOf(const TreeNode* tip) { return TipData{tip->tipEncoding, tip->tipEncodingOffsets}; }

SiteModel SiteModelOf(const Model& model) {
  return SiteModel{model.frequencies(), model.categoryProportions(), model.proportionInvariant(),
                   model.kind().invariantSites};
}

PatternInfo PatternsOf(const HKYData& data) {
  return PatternInfo{data.Counts(), data.LastConstantPattern(), data.ConstantStates()};
}

}  // namespace

TreeEvaluator::TreeEvaluator(ConditionalLikelihoodPool& pool, const HKYData& data)
    : pool_(pool), data_(data) {
  if (pool.rateCount() > kMaxRateCategories) {
    throw std::logic_error("TreeEvaluator: more rate categories than a model has room for");
  }
}

Model& TreeEvaluator::ModelOf(const Tree& tree) const {
  if (tree.model == nullptr) throw std::logic_error("TreeEvaluator: the tree has no model");
  if (tree.model->numratecats() != pool_.rateCount()) {
    throw std::logic_error("TreeEvaluator: the model's categories differ from the pool's arrays");
  }
  return *tree.model;
}

// Returns the array pinned, and the caller has to unpin it. With fill true the contents are valid
// on return; with fill false the caller is about to overwrite them, so nothing is computed.
ConditionalLikelihoodArray* TreeEvaluator::Fetch(Tree& tree, TreeNode* node, Direction direction,
                                                 bool fill) {
  const int handle = HandleOf(node, direction);
  if (handle < 0) throw std::logic_error("TreeEvaluator: a node of the tree has no holder");
  ConditionalLikelihoodArray* array = pool_.PinIfPresent(handle);
  if (array == nullptr) {
    if (fill) {
      // Under concurrent use another worker may reclaim the new array before it is pinned here;
      // then it is computed again.
      do {
        // Combine has dropped its pin on the destination by the time this returns, hence the
        // second PinIfPresent.
        ConditionalLikelihood(tree, direction, node, false);
        array = pool_.PinIfPresent(handle);
      } while (array == nullptr);
    } else {
      array = pool_.PinFreshArray(handle,
                                  direction == Direction::Below ? kReclaimBelow : kReclaimToward);
    }
  }
  // Toward arrays are reserved from memory level 1 on, Below arrays from level 2 on: at level 1
  // the test is 1 > 0 or 1 > 1.
  const int protectAbove = direction == Direction::Below ? 1 : 0;
  if (pool_.memLevel() > protectAbove) pool_.holder(handle).tempReserved = 1;
  return array;
}

TreeEvaluator::PinnedArray::~PinnedArray() {
  if (handle_ >= 0) pool_.Unpin(handle_);
}

TreeEvaluator::PinnedArray TreeEvaluator::FetchPinned(Tree& tree, TreeNode* node,
                                                      Direction direction) {
  ConditionalLikelihoodArray* array = Fetch(tree, node, direction, true);
  return PinnedArray(pool_, HandleOf(node, direction), array);
}

// A side with a null array stands for a tip, and later code picks its kernel by that test. Only
// arrays need a pin.
TreeEvaluator::Side TreeEvaluator::ChildSide(Tree& tree, TreeNode* child, PinGuard& pins) {
  Side side;
  if (child->IsTip()) {
    side.tip = TipOf(child);
    return side;
  }
  side.array = Fetch(tree, child, Direction::Below, true);
  side.pinned = child->arrayBelow;
  pins.Adopt(side.pinned);
  return side;
}

// Gives the view from the parent's end of node's branch: everything outside node's subtree,
// without the branch itself. node must have a parent.
TreeEvaluator::Side TreeEvaluator::AwayFromParent(Tree& tree, TreeNode* node, PinGuard& pins) {
  TreeNode* parent = node->parent;
  Side side;
  if (node == parent->firstChild) {
    side.array = Fetch(tree, parent, Direction::TowardFirst, true);
    side.pinned = parent->arrayTowardFirst;
  } else if (node == parent->lastChild) {
    side.array = Fetch(tree, parent, Direction::TowardLast, true);
    side.pinned = parent->arrayTowardLast;
  } else {
    // The root's middle child: the root's Below array covers its other two children.
    side.array = Fetch(tree, parent, Direction::Below, true);
    side.pinned = parent->arrayBelow;
  }
  pins.Adopt(side.pinned);
  return side;
}

void TreeEvaluator::Combine(Tree& tree, Direction direction, TreeNode* node, const Side& one,
                            double length1, const Side& two, double length2) {
  Model& model = ModelOf(tree);
  // matrices_ is scratch shared by all combinations. Fetching a side may run a nested Combine that
  // overwrites it, so the matrices are computed after both sides are ready. The destination's
  // Fetch below does not recurse, because fill is false.
  model.ComputeTransitionMatrices(length1, matrices_[0]);
  model.ComputeTransitionMatrices(length2, matrices_[1]);
  // Pinned while the kernel fills it: under concurrent use another worker may reclaim.
  PinGuard destPin(pool_);
  ConditionalLikelihoodArray& dest = *Fetch(tree, node, direction, false);
  destPin.Adopt(HandleOf(node, direction));
  if (one.array != nullptr && two.array != nullptr) {
    CombineInternalInternal(dest, *one.array, matrices_[0], *two.array, matrices_[1]);
  } else if (one.array == nullptr && two.array == nullptr) {
    CombineTipTip(dest, one.tip, matrices_[0], two.tip, matrices_[1]);
  } else if (one.array != nullptr) {
    CombineTipInternal(dest, *one.array, matrices_[0], two.tip, matrices_[1]);
  } else {
    CombineTipInternal(dest, *two.array, matrices_[1], one.tip, matrices_[0]);
  }
  switch (direction) {
    case Direction::Below:
      ++counts_.below;
      break;
    case Direction::TowardFirst:
      ++counts_.towardFirst;
      break;
    default:
      ++counts_.towardLast;
      break;
  }
  // A lower threshold means rescaling after fewer combination steps: at a threshold of 8 an array
  // of rank 7 is left alone and one of rank 8 is rescaled.
  if (dest.rescaleRank >= rescaleThreshold_) {
    ++counts_.rescales;
    Rescale(dest);
  }
}

int TreeEvaluator::ConditionalLikelihood(Tree& tree, Direction direction, TreeNode* node,
                                         bool buildFull) {
  if (direction == Direction::AtNode) return AtNode(tree, node, buildFull);
  if (node->IsTip()) throw std::logic_error("TreeEvaluator: a tip has no arrays");
  PinGuard pins(pool_);
  if (direction == Direction::Below) {
    TreeNode* first = node->firstChild;
    TreeNode* last = node->lastChild;
    const Side one = ChildSide(tree, first, pins);
    const Side two = ChildSide(tree, last, pins);
    Combine(tree, direction, node, one, first->branchLength, two, last->branchLength);
    return -1;
  }
  if (node->parent != nullptr) {
    const Side one = AwayFromParent(tree, node, pins);
    TreeNode* child = direction == Direction::TowardFirst ? node->lastChild : node->firstChild;
    const Side two = ChildSide(tree, child, pins);
    Combine(tree, direction, node, one, node->branchLength, two, child->branchLength);
    return -1;
  }
  TreeNode* middle = MiddleChild(node);
  // The root has no side above, so its other two children take part: TowardFirst joins middle and
  // last, TowardLast first and middle.
  TreeNode* c1 = direction == Direction::TowardLast ? node->firstChild : middle;
  TreeNode* c2 = direction == Direction::TowardLast ? middle : node->lastChild;
  const Side one = ChildSide(tree, c1, pins);
  const Side two = ChildSide(tree, c2, pins);
  Combine(tree, direction, node, one, c1->branchLength, two, c2->branchLength);
  return -1;
}

// Joins the views in all three directions at node: partial already merges two of them, and third
// is carried along the remaining branch. The sum goes to tree.logLikelihood, or with buildFull the
// joined array goes to a new holder whose index is returned.
int TreeEvaluator::AtNode(Tree& tree, TreeNode* node, bool buildFull) {
  if (node->IsTip()) throw std::logic_error("TreeEvaluator: a tip has no arrays");
  if (node->arrayTowardFirst < 0 || node->arrayTowardLast < 0) {
    throw std::logic_error("TreeEvaluator: a node of the tree has no holder");
  }
  PinGuard pins(pool_);
  Side partial;
  Side third;
  double thirdLength;
  // An existing toward array at the node needs only the child's side to be added.
  if ((partial.array = pool_.PinIfPresent(node->arrayTowardFirst)) != nullptr) {
    partial.pinned = node->arrayTowardFirst;
    pins.Adopt(partial.pinned);
    if (pool_.memLevel() > 0) pool_.holder(partial.pinned).tempReserved = 1;
    third = ChildSide(tree, node->firstChild, pins);
    thirdLength = node->firstChild->branchLength;
  } else if ((partial.array = pool_.PinIfPresent(node->arrayTowardLast)) != nullptr) {
    partial.pinned = node->arrayTowardLast;
    pins.Adopt(partial.pinned);
    if (pool_.memLevel() > 0) pool_.holder(partial.pinned).tempReserved = 1;
    third = ChildSide(tree, node->lastChild, pins);
    thirdLength = node->lastChild->branchLength;
  } else {
    partial.array = Fetch(tree, node, Direction::Below, true);
    partial.pinned = node->arrayBelow;
    pins.Adopt(partial.pinned);
    if (node->parent != nullptr) {
      third = AwayFromParent(tree, node, pins);
      thirdLength = node->branchLength;
    } else {
      TreeNode* middle = MiddleChild(node);
      third = ChildSide(tree, middle, pins);
      thirdLength = middle->branchLength;
    }
  }

  Model& model = ModelOf(tree);
  // Only third needs matrices, since partial's values already refer to node itself. All fetching
  // is over by now, so no nested Combine can overwrite matrices_[0].
  model.ComputeTransitionMatrices(thirdLength, matrices_[0]);
  if (!buildFull) {
    const SiteModel site = SiteModelOf(model);
    const PatternInfo patterns = PatternsOf(data_);
    tree.logLikelihood =
        third.array != nullptr
            ? SumSiteLikelihoodsInternal(*partial.array, *third.array, matrices_[0], site, patterns)
            : SumSiteLikelihoodsTip(*partial.array, third.tip, matrices_[0], site, patterns);
    ++counts_.sums;
    return -1;
  }

  ConditionalLikelihoodArray* full = pool_.GetFreeArray();
  const int index = pool_.ClaimHolder();
  ConditionalLikelihoodHolder& h = pool_.holder(index);
  h.array = full;
  h.reclaimLevel = kReclaimFull;
  h.tempReserved = 1;
  if (third.array != nullptr) {
    CombineAtNodeInternal(*full, *partial.array, *third.array, matrices_[0]);
  } else {
    CombineAtNodeTip(*full, *partial.array, third.tip, matrices_[0]);
  }
  ++counts_.fullArrays;
  return index;
}

double TreeEvaluator::Score(Tree& tree, int nodeNumber) {
  if (nodeNumber < 0 || nodeNumber >= tree.slotCount) {
    throw std::logic_error("TreeEvaluator::Score: no such node");
  }
  TreeNode* node = tree.nodes[nodeNumber];
  // A tip has no arrays; its parent sees the same likelihood.
  if (node->IsTip() && node->parent != nullptr) node = node->parent;
  // Each failure lowers the threshold one step and tries again, and the lowered value stays for
  // later scores. If the step were 2 and the minimum 3, a start at 8 would allow tries at 8, 6 and
  // 4 before the error.
  while (true) {
    try {
      ConditionalLikelihood(tree, Direction::AtNode, node, false);
      RequireFinite(tree.logLikelihood, "the sum of the site likelihoods of a tree");
      return tree.logLikelihood;
    } catch (const EngineFailure&) {
      ++counts_.recoveries;
      // Arrays filled under the old threshold must go; otherwise the next try would reuse those
      // that are present.
      pool_.MakeTreeDirty(tree);
      if (LowerRescaleThreshold(rescaleThreshold_) < kMinRescaleThreshold) {
        throw ErrorException("%s", RescalingProblemMessage().c_str());
      }
    }
  }
}

// MakeHolderDirty may answer with another handle, so the node's field has to take the result. A
// negative handle means no holder and is skipped.
void TreeEvaluator::Dirty(int32_t& handle) {
  if (handle >= 0) handle = pool_.MakeHolderDirty(handle);
}

// Walks outward from the changed branch, where from is the neighbour it came from, or null at the
// start. Take the branch above a tip that is the first child of A, with A the root's middle child:
// A loses TowardLast and Below, and the root loses both toward arrays but keeps Below, which
// covers its other two children. Subtrees off the path lose only their toward arrays.
void TreeEvaluator::SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) {
  TreeNode* n = node;
  while (true) {
    tree.logLikelihood = -1.0;
    const bool isRoot = n->parent == nullptr;
    bool upward = false;
    if (from == nullptr) {
      // The branch above n changed: everything in n's subtree that looks up through it.
      if (n->IsInternal()) {
        Dirty(n->arrayTowardFirst);
        Dirty(n->arrayTowardLast);
        for (TreeNode* c = n->firstChild; c != nullptr; c = c->nextSibling) {
          if (c->IsInternal()) SweepDirtyFrom(tree, c, n);
        }
      }
      if (isRoot) return;
      from = n;
      n = n->parent;
      continue;
    }
    // The change lies above n, or at the root in the middle subtree, so Below still holds. The
    // first child is handled by recursion and the last by the loop.
    if (from == n->parent || (isRoot && from == MiddleChild(n))) {
      Dirty(n->arrayTowardFirst);
      Dirty(n->arrayTowardLast);
      if (n->firstChild->IsInternal()) SweepDirtyFrom(tree, n->firstChild, n);
      if (!n->lastChild->IsInternal()) return;
      from = n;
      n = n->lastChild;
      continue;
    }
    if (from == n->firstChild) {
      Dirty(n->arrayTowardLast);
      Dirty(n->arrayBelow);
      if (n->lastChild->IsInternal()) SweepDirtyFrom(tree, n->lastChild, n);
      upward = true;
    } else if (from == n->lastChild) {
      Dirty(n->arrayTowardFirst);
      Dirty(n->arrayBelow);
      if (n->firstChild->IsInternal()) SweepDirtyFrom(tree, n->firstChild, n);
      upward = true;
    }
    if (!upward) return;
    if (!isRoot) {
      from = n;
      n = n->parent;
      continue;
    }
    // The walk reached the root from its first or last child. The middle subtree looks out through
    // the root's Below array, just made dirty, so it is swept too.
    TreeNode* middle = MiddleChild(n);
    if (!middle->IsInternal()) return;
    from = n;
    n = middle;
  }
}

// Neither side depends on the length of node's own branch, so both arrays stay usable while that
// length alone changes. The near side is always an array; the far side can be a tip.
BranchDerivatives TreeEvaluator::GetBranchDerivatives(Tree& tree, TreeNode* node) {
  TreeNode* parent = node->parent;
  if (parent == nullptr) throw std::logic_error("GetBranchDerivatives: the root has no branch");
  PinGuard pins(pool_);
  const Side nearSide = AwayFromParent(tree, node, pins);
  const Side farSide = ChildSide(tree, node, pins);
  Model& model = ModelOf(tree);
  const TransitionDerivatives d = model.ComputeTransitionDerivatives(node->branchLength);
  const SiteModel site = SiteModelOf(model);
  const PatternInfo patterns = PatternsOf(data_);
  ++counts_.derivatives;
  if (farSide.array != nullptr) {
    return BranchDerivativesInternal(*nearSide.array, *farSide.array, d.p, d.first, d.second, site,
                                     patterns);
  }
  return BranchDerivativesTip(*nearSide.array, farSide.tip, d.p, d.first, d.second, site, patterns);
}

}  // namespace tovek
