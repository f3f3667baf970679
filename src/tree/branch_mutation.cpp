#include "tree/branch_mutation.h"

#include "model/deviates.h"
#include "tree/likelihood_service.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// How many branches to change: binomial, conditioned on at least one. A mean that makes every
// draw 0 (not positive) or nearly so would redraw for ever; then one branch changes.
int BranchesToChange(int branches, double mean, RandomGenerator& random) {
  if (!(mean > 0.0)) return 1;
  for (int draw = 0; draw < kBranchCountMaxDraws; ++draw) {
    const int k = BinomialCount(branches, mean, random);
    if (k > 0) return k;
  }
  return 1;
}

}  // namespace

int MutateBranchLengths(Tree& tree, const BranchMutationSettings& settings,
                        LikelihoodService* likelihood, RandomGenerator& random) {
  const int branches = tree.slotCount - 1;
  if (random.Next() < 0.05) {
    tree.ScaleAllBranchLengths(GammaMultiplier(settings.gammaShape, random));
    if (likelihood != nullptr) likelihood->MakeTreeDirty(tree);
    return branches;
  }
  const int changes = BranchesToChange(branches, settings.meanChanges, random);
  for (int i = 0; i < changes; ++i) {
    int j;
    do {
      j = static_cast<int>(random.Next() * branches);
    } while (j == branches);
    TreeNode* node = tree.nodes[j + 1];
    node->branchLength *= GammaMultiplier(settings.gammaShape, random);
    if (likelihood != nullptr) {
      likelihood->SweepDirtyFrom(tree, node, nullptr);
    } else {
      tree.logLikelihood = -1.0;
    }
    if (node->branchLength <= minBranchLength) node->branchLength = minBranchLength;
    if (node->branchLength >= maxBranchLength) node->branchLength = maxBranchLength;
  }
  return changes;
}

}  // namespace tovek
