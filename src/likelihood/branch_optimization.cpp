// Newton-Raphson optimization of one branch length, safeguarded by a bracket, and the engine side
// that serves it derivatives from a sum table.
#include "likelihood/branch_optimization.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "data/data_matrix.h"
#include "likelihood/engine.h"
#include "likelihood/evaluation.h"
#include "likelihood/likelihood_tuning.h"
#include "model/model.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

BranchDerivativeSource::~BranchDerivativeSource() = default;

// Invalidates first, so a throw further down cannot leave the table of an earlier branch looking
// current. An internal node is built from two arrays, the one at the parent looking away from it
// and its own looking below; a tip supplies its encoded states instead of the second array.
void EngineBranchSource::BuildTable(Tree& tree, TreeNode* node) {
  table_.Invalidate();
  TreeNode* parent = node->parent;
  if (parent == nullptr) throw std::logic_error("OptimizeBranchLength: the root has no branch");
  if (tree.model == nullptr) throw std::logic_error("OptimizeBranchLength: the tree has no model");
  TreeEvaluator& evaluator = engine_.evaluator();
  // The array at the parent that looks away from the node, as the derivative kernels take it.
  const Direction nearDirection = node == parent->firstChild  ? Direction::TowardFirst
                                  : node == parent->lastChild ? Direction::TowardLast
                                                              : Direction::Below;
  // This handle must stay in scope until the build call returns, because for an internal node
  // another array is fetched before both are read.
  const TreeEvaluator::PinnedArray nearSide = evaluator.FetchPinned(tree, parent, nearDirection);
  const EigenModel eigen = EigenModel::Of(*tree.model);
  const HKYData& data = engine_.data();
  const PatternInfo patterns{data.Counts(), data.LastConstantPattern(), data.ConstantStates()};
  if (node->IsInternal()) {
    const TreeEvaluator::PinnedArray farNode = evaluator.FetchPinned(tree, node, Direction::Below);
    table_.BuildInternal(*nearSide, *farNode, eigen, patterns);
  } else {
    table_.BuildTip(*nearSide, TipData{node->tipEncoding, node->tipEncodingOffsets}, eigen,
                    patterns);
  }
  ++tablesBuilt_;
}

// The node is not compared with the one the table was built for, so a caller that turns to another
// branch must pass `fresh` as true. While only the length of the same branch changes, the table is
// reused and evaluated at the new length.
BranchDerivatives EngineBranchSource::Derivatives(Tree& tree, TreeNode* node, bool fresh) {
  if (fresh || !table_.built()) BuildTable(tree, node);
  return table_.Derivatives(node->branchLength);
}

// Leaves the sum table standing, unlike MakeTreeDirty: OptimizeBranchLength calls this after each
// step and goes on reading the same table.
void EngineBranchSource::SweepDirtyFrom(Tree& tree, TreeNode* node) {
  engine_.SweepDirtyFrom(tree, node, nullptr);
}

void EngineBranchSource::MakeTreeDirty(Tree& tree) {
  table_.Invalidate();
  engine_.MakeTreeDirty(tree);
}

int EngineBranchSource::MemoryLevel() const { return engine_.MemoryLevel(); }

void EngineBranchSource::ClearTempReservations(Tree& tree) { engine_.ClearTempReservations(tree); }

double EngineBranchSource::Score(Tree& tree, int nodeNumber) {
  return engine_.Score(tree, nodeNumber);
}

int EngineBranchSource::LowerRescaleThreshold() {
  // The qualification is needed: inside the class the bare name finds this member, which takes no
  // argument, and hides the free function.
  return tovek::LowerRescaleThreshold(engine_.evaluator().rescaleThreshold());
}

std::string BranchLengthProblemMessage() {
  return std::string("Problem with branchlength optimization.  Please report this error to ") +
         kReportContact + ".";
}

// Retries until the source delivers. `fresh` works both ways: a failure sets it so the next
// attempt rebuilds the table, a success clears it so later steps reuse it. Pool failures are
// counted per call and rethrown past the retry limit; other engine failures lower the rescale
// threshold each time and end in an error once it falls below the minimum.
BranchDerivatives BranchOptimizer::DerivativesWithRecovery(Tree& tree, TreeNode* node, bool& fresh,
                                                           double init, int iter, int neg) {
  int poolFailures = 0;
  while (true) {
    try {
      const BranchDerivatives d = source_.Derivatives(tree, node, fresh);
      fresh = false;
      return d;
    } catch (const EngineFailure& failure) {
      fresh = true;
      if (failure.cause() != EngineFailure::Cause::kPoolExhausted) {
        // Arrays computed under the old threshold must not be mixed with new ones, so the whole
        // tree is made dirty before the retry.
        source_.MakeTreeDirty(tree);
        if (source_.LowerRescaleThreshold() < kMinRescaleThreshold) {
          const double length = node->branchLength;
          throw ErrorException("%s\nDetails: nd=%d init=%f cur=%f prev=%f iter=%d neg=%d",
                               RescalingProblemMessage().c_str(), node->number, init, length,
                               length, iter, neg);
        }
      } else {
        // First the arrays around this branch go back to the pool, then all of the tree's.
        if (++poolFailures > kBranchOptimizationPoolRetries) throw;
        if (poolFailures == 1) {
          source_.SweepDirtyFrom(tree, node);
        } else {
          source_.MakeTreeDirty(tree);
        }
      }
    }
  }
}

// Returns the sum of the gains predicted step by step, not a measured change of the score; the
// tree is not scored here. Each round narrows the bracket from the sign of the slope, picks a new
// length, and stops without moving when the predicted gain is under `precision`. The new length is
// left in the node.
double BranchOptimizer::OptimizeBranchLength(Tree& tree, TreeNode* n, double precision) {
  if (n->parent == nullptr) throw std::logic_error("OptimizeBranchLength: the root has no branch");
  const double init = n->branchLength;
  double prev = init;
  double lower = minBranchLength;
  double upper = maxBranchLength;
  int iter = 0;
  int neg = 0;
  double total = 0.0;
  // The table may still belong to the branch handled before, so the first round must build its
  // own.
  bool fresh = true;
  // The quadratic model's gain of moving from b to v.
  auto quadratic = [](double d1, double d2, double b, double v) {
    const double delta = v - b;
    return d1 * delta + 0.5 * d2 * delta * delta;
  };
  while (true) {
    const double b = n->branchLength;
    const BranchDerivatives d = DerivativesWithRecovery(tree, n, fresh, init, iter, neg);
    const double d1 = d.first;
    const double d2 = d.second;
    // Derivatives that are not numbers give no direction; the branch stays where it is.
    if (!std::isfinite(d1) || !std::isfinite(d2)) return total;
    // Only meaningful for d2 < 0, the one case that reads `e` and `f`. With d1 = 10 and d2 = -100
    // the step is 0.1 and the predicted gain 1 - 0.5 = 0.5.
    const double e = -d1 / d2;
    const double f = e * d1 + 0.5 * e * e * d2;
    // A slope of zero or less puts the maximum at or below b, a positive one above it. An end that
    // still equals its starting bound therefore means no point on that side has been seen, which
    // the equality tests below rely on.
    if (d1 <= 0.0 && upper > b) upper = b;
    if (d1 > 0.0 && lower < b) lower = b;

    double v;
    double gain;
    if (d2 >= 0.0) {
      // Not concave here: a fixed move toward the side the slope points to.
      if (std::fabs(d1) < 1.0) return total;
      if (d1 <= 0.0) {
        // With no lower point known, the length shrinks in stages instead of dropping to the
        // minimum at once: 0.16 goes to 0.04, then 0.004, then 0.0001, then the minimum. Once a
        // lower point is known, the bracket is halved.
        if (lower == minBranchLength) {
          if (b <= 0.0001) {
            v = minBranchLength;
          } else if (b <= 0.005) {
            v = 0.0001;
          } else if (b <= 0.05) {
            v = 0.1 * b;
          } else {
            v = 0.25 * b;
          }
        } else {
          v = (lower + b) / 2.0;
        }
        // The first step is taken even if its predicted gain is small, unless it goes straight to
        // the minimum.
        if (iter != 0 || v == minBranchLength) {
          if (quadratic(d1, d2, b, v) < precision) return total;
        }
      } else {
        // Without an upper point a short branch grows tenfold, 0.05 to 0.5, and a longer one
        // doubles up to the maximum.
        if (upper == maxBranchLength) {
          v = b < 0.1 ? 10.0 * b : (2.0 * b < maxBranchLength ? 2.0 * b : maxBranchLength);
        } else {
          v = (upper + b) / 2.0;
        }
        if (iter != 0 && quadratic(d1, d2, b, v) < precision) return total;
      }
      // The quadratic model has no maximum here, so its value is not added to the total. Counting
      // exactly `precision` still lets callers that test gain >= precision see that the branch
      // moved.
      gain = precision;
    } else {
      if (f < precision) return total;
      v = b + e;
      if (v < lower) {
        // Counts Newton steps that fell below the bracket; the first is treated more cautiously
        // than the later ones.
        ++neg;
        if (lower == minBranchLength) {
          const double g = quadratic(d1, d2, b, minBranchLength);
          if (g < precision) return total;
          // The first undershoot stops part of the way, 0.02 going to 0.002 for example, so the
          // slope is looked at again before the branch collapses. A second one goes to the
          // minimum.
          if (neg == 1 && b > 0.0001 && prev != 0.0001) {
            if (b < 0.005) {
              v = 0.0001;
            } else if (b < 0.05) {
              v = 0.1 * b;
            } else {
              v = 0.25 * b;
            }
            gain = quadratic(d1, d2, b, v);
          } else {
            v = minBranchLength;
            gain = g;
          }
        } else {
          // The Newton step passed a point where the slope was still positive, so the maximum lies
          // between that point and b.
          v = (lower + b) / 2.0;
          gain = quadratic(d1, d2, b, v);
          if (gain < precision) return total;
        }
      } else if (v > upper) {
        v = upper == maxBranchLength ? maxBranchLength : (upper + b) / 2.0;
        gain = quadratic(d1, d2, b, v);
        if (gain < precision) return total;
      } else {
        gain = f;
      }
    }

    // A length that came in outside the bounds (read from a description) is brought inside.
    if (v < minBranchLength) v = minBranchLength;
    if (v > maxBranchLength) v = maxBranchLength;
    total += gain;
    n->branchLength = v;
    // Must follow the change of length. `fresh` stays false, so the next round reads the same
    // table at the new length.
    source_.SweepDirtyFrom(tree, n);
    ++iter;
    prev = v;
    if (iter > kMaxBranchOptimizationSteps) {
      throw ErrorException("%s\nDetails: nd=%d init=%f cur=%f prev=%f d1=%f d2=%f neg=%d",
                           BranchLengthProblemMessage().c_str(), n->number, init, v, v, d1, d2,
                           neg);
    }
  }
}

// The flag means visited in this pass, not converged. The root is left out because it has no
// branch.
void BranchOptimizer::ClearOptimizedFlags(Tree& tree) {
  for (TreeNode* child = tree.root->firstChild; child != nullptr; child = child->nextSibling) {
    ForEachPreorder(child, [](TreeNode* node) { node->lengthOptimized = false; });
  }
}

// Does not test the flag itself: walks that want a branch once check it first, while the closing
// loop of OptimizeAroundChange repeats branches on purpose.
double BranchOptimizer::OptimizeMarked(Tree& tree, TreeNode* node, double precision) {
  node->lengthOptimized = true;
  return OptimizeBranchLength(tree, node, precision);
}

// Expects a root with three children. Each is walked with `noSibling` set, since the loop already
// covers the siblings, and with `force`, so a small gain does not stop the descent.
double BranchOptimizer::OptimizeAllBranches(Tree& tree, double precision) {
  ClearOptimizedFlags(tree);
  TreeNode* root = tree.root;
  TreeNode* children[3] = {root->firstChild, root->firstChild->nextSibling, root->lastChild};
  double sum = 0.0;
  for (TreeNode* child : children) {
    sum += OptimizeDown(tree, child, 0, tree.slotCount, true, true, precision);
  }
  return sum;
}

// Optimizes q, then goes to its first child, which in turn passes on to its siblings. Only
// descending uses up `depth`: from depth 2 the walk reaches q and its children but no
// grandchildren. Without `force` it descends only below a branch that gained at least `precision`;
// one already visited counts as no gain.
double BranchOptimizer::OptimizeDown(Tree& tree, TreeNode* q, int stopAt, int depth, bool noSibling,
                                     bool force, double precision) {
  double gain = 0.0;
  if (!q->lengthOptimized) gain = OptimizeMarked(tree, q, precision);
  double sum = gain;
  if (gain >= precision) reoptimize_.push_back(q);
  if (q->IsInternal() && depth > 1 && (gain >= precision || force)) {
    sum += OptimizeDown(tree, q->firstChild, stopAt, depth - 1, false, force, precision);
  }
  TreeNode* sibling = q->nextSibling;
  if (sibling != nullptr && !noSibling && !sibling->lengthOptimized) {
    sum += OptimizeDown(tree, sibling, stopAt, depth, false, force, precision);
  }
  if (source_.MemoryLevel() > 1) source_.ClearTempReservations(tree);
  return sum;
}

// Climbs toward the root, with `from` the child the walk came from. At each node it optimizes the
// branch, walks down the side not yet seen, and goes on to the parent only if this branch gained
// enough. The root itself is never passed as `n` by the recursion; its other children are handled
// in its place.
double BranchOptimizer::OptimizeUp(Tree& tree, TreeNode* n, TreeNode* from, int stopAt, int depth,
                                   double precision) {
  double gain = 0.0;
  if (!n->lengthOptimized) gain = OptimizeMarked(tree, n, precision);
  double sum = gain;
  if (n->number == stopAt) return sum;
  if (gain >= precision) reoptimize_.push_back(n);

  TreeNode* first = n->firstChild;
  if (first != from) {
    if (depth > 1 && !first->lengthOptimized) {
      sum += OptimizeDown(tree, first, stopAt, depth, true, false, precision);
    }
  } else {
    TreeNode* sibling = first->nextSibling;
    if (depth > 1 && sibling != nullptr && !sibling->lengthOptimized) {
      sum += OptimizeDown(tree, sibling, stopAt, depth, false, false, precision);
    }
  }

  TreeNode* parent = n->parent;
  if (parent != tree.root) {
    if (depth > 1 && gain >= precision && !parent->lengthOptimized) {
      sum += OptimizeUp(tree, parent, n, stopAt, depth - 1, precision);
    }
  } else if (depth > 1 && gain >= precision) {
    // The root's two other children: the one after n (wrapping to the first), then the one
    // before n (wrapping to the last).
    TreeNode* after = n->nextSibling != nullptr ? n->nextSibling : parent->firstChild;
    TreeNode* before = n->prevSibling != nullptr ? n->prevSibling : parent->lastChild;
    for (TreeNode* other : {after, before}) {
      if (!other->lengthOptimized) {
        sum += OptimizeDown(tree, other, stopAt, depth - 1, true, false, precision);
      }
    }
  }
  if (source_.MemoryLevel() > 1) source_.ClearTempReservations(tree);
  return sum;
}

// Works outward from a changed place: the branches meeting at `p`, then `second` if given, then a
// score that may end the work early, then the neighbourhood as far as gains carry it, and last the
// repeated branches. The final Score call leaves the tree scored with the new lengths.
void BranchOptimizer::OptimizeAroundChange(Tree& tree, TreeNode* p, TreeNode* second,
                                           double precision) {
  const int depth = kOptimizeAroundDepth;
  reoptimize_.clear();
  ClearOptimizedFlags(tree);
  TreeNode* root = tree.root;

  // The three branches that meet at the attachment point.
  for (TreeNode* node : {p->firstChild, p, p->lastChild}) {
    if (node == nullptr || node->parent == nullptr) continue;
    OptimizeMarked(tree, node, precision);
    // Noted whatever the gain, so these branches get at least one more turn in the closing loop
    // once their surroundings have changed.
    reoptimize_.push_back(node);
  }

  // Stays zero when there is no second place, when it is the root, or when its branch did not
  // gain; the walk around it is then skipped.
  double g2 = 0.0;
  TreeNode* scoring = p;
  if (second != nullptr) {
    if (second->parent != nullptr) {
      g2 = OptimizeMarked(tree, second, precision);
      if (g2 > 0.0) reoptimize_.push_back(second);
      scoring = second->parent;
    } else {
      // The root has no branch to optimize; the tree is scored there.
      scoring = root;
    }
  }
  source_.Score(tree, scoring->number);
  // A tree still below the rejection score is not worth the wider walk. It keeps the lengths set
  // so far and the score just computed.
  if (tree.logLikelihood < rejectionScore_) return;

  auto downFrom = [&](TreeNode* node, bool noSibling) {
    if (node != nullptr && !node->lengthOptimized) {
      OptimizeDown(tree, node, 0, depth, noSibling, false, precision);
    }
  };
  // Every root child other than `except`, in the order first, middle, last.
  auto otherRootChildren = [&](TreeNode* except) {
    TreeNode* children[3] = {root->firstChild, root->firstChild->nextSibling, root->lastChild};
    for (TreeNode* c : children) {
      if (c != except) downFrom(c, true);
    }
  };

  if (p->lastChild != nullptr && p->lastChild->IsInternal())
    downFrom(p->lastChild->firstChild, false);
  if (p->firstChild != nullptr && p->firstChild->IsInternal()) {
    downFrom(p->firstChild->firstChild, false);
  }
  if (p->parent != nullptr) {
    if (p->parent != root) {
      if (!p->parent->lengthOptimized) OptimizeUp(tree, p->parent, p, 0, depth, precision);
    } else {
      otherRootChildren(p);
    }
  }

  if (second != nullptr && g2 > 0.0) {
    if (second->IsInternal()) {
      // Both children are started by hand, so neither call may pass on to siblings.
      downFrom(second->lastChild, true);
      downFrom(second->firstChild, true);
    }
    if (second->parent != nullptr) {
      if (second->parent != root) {
        OptimizeUp(tree, second->parent, second, 0, depth, precision);
      } else {
        otherRootChildren(second);
      }
    }
  }

  // Branches that keep gaining are optimized again until each has settled.
  TreeNode* noted = p;
  for (int walk = 0; !reoptimize_.empty() && walk < kMaxReoptimizationWalks; ++walk) {
    // `k` advances only past a branch that stays; after an erase the next one has moved into its
    // place. With A, B, C noted and only B settling, B is erased at index 1 and C is read there
    // next.
    for (std::size_t k = 0; k < reoptimize_.size();) {
      TreeNode* node = reoptimize_[k];
      // Remembers the last branch left, so the final score is taken at its parent; if the list
      // never shrinks to one, `p` serves.
      if (reoptimize_.size() == 1) noted = node;
      const double gain = OptimizeMarked(tree, node, precision);
      if (gain > precision) {
        ++k;
      } else {
        reoptimize_.erase(reoptimize_.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  source_.Score(tree, noted->parent != nullptr ? noted->parent->number : 0);
}

}  // namespace tovek
