#include "tree/branch_mutation.h"

#include "base/bounds.h"
#include "base/random.h"
#include "model/deviates.h"
#include "tree/array_holder_pool.h"
#include "tree/tree_settings.h"

namespace tovek {

namespace {

// How many branches to change: binomial, conditioned on at least one. A mean that makes every
// draw 0 (not positive) or nearly so would redraw for ever; then one branch changes.
int BranchesToChange(int branches, double mean) {
  if (!(mean > 0.0)) return 1;
  for (int draw = 0; draw < kBranchCountMaxDraws; ++draw) {
    const int k = BinomialCount(branches, mean);
    if (k > 0) return k;
  }
  return 1;
}

}  // namespace

int MutateBranchLengths(Tree& tree) {
  const TreeSearchSettings& settings = TreeSettings();
  const int branches = tree.slotCount - 1;
  if (NextRandom() < 0.05) {
    tree.ScaleAllBranchLengths(-1.0);
    return branches;
  }
  const int changes = BranchesToChange(branches, settings.meanbrlenmuts);
  for (int i = 0; i < changes; ++i) {
    int j;
    do {
      j = static_cast<int>(NextRandom() * branches);
    } while (j == branches);
    TreeNode* node = tree.nodes[j + 1];
    node->branchLength *= GammaMultiplier(settings.gammashapebrlen);
    SweepDirtyFrom(tree, node, nullptr);
    if (node->branchLength <= minBranchLength) node->branchLength = minBranchLength;
    if (node->branchLength >= maxBranchLength) node->branchLength = maxBranchLength;
  }
  return changes;
}

}  // namespace tovek
