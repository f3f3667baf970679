// Branch passes that settle: every branch optimized to its own optimum in turn.
#include "likelihood/branch_passes.h"

#include <vector>

#include "likelihood/branch_optimization.h"
#include "tree/tree.h"

namespace tovek {

double ConvergeAllBranches(BranchOptimizer& optimizer, Tree& tree, double tolerance, bool backward) {
  optimizer.ClearOptimizedFlags(tree);
  std::vector<TreeNode*> order;
  order.reserve(tree.slotCount);
  // Collected before any length changes. The root is left out because it has no branch above it.
  for (TreeNode* child = tree.root->firstChild; child != nullptr; child = child->nextSibling) {
    ForEachPreorder(child, [&order](TreeNode* node) { order.push_back(node); });
  }
  double sum = 0.0;
  BranchDerivativeSource& source = optimizer.source();
  const int count = static_cast<int>(order.size());
  for (int k = 0; k < count; ++k) {
    // With 5 branches a backward pass takes indices 4, 3, 2, 1, 0.
    TreeNode* node = order[backward ? count - 1 - k : k];
    node->lengthOptimized = true;
    sum += optimizer.OptimizeBranchLength(tree, node, tolerance);
    // Arrays reserved for this branch are let go before the next one asks for its own.
    if (source.MemoryLevel() > 1) source.ClearTempReservations(tree);
  }
  return sum;
}

}  // namespace tovek
