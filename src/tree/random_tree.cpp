#include "tree/random_tree.h"

#include <memory>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"
#include "model/deviates.h"
#include "tree/constraints.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// Shape of the multiplier of a new internal branch: standard deviation 10 % of defaultBranchLength.
constexpr double kInternalLengthShape = 100.0;

// Detaches tip's old sibling links and gives it the length of a new tip.
void ResetTip(TreeNode* tip) {
  tip->branchLength = defaultBranchLength;
  tip->nextSibling = nullptr;
  tip->prevSibling = nullptr;
}

void AttachToRoot(Tree& tree, TreeNode* tip) {
  Tree::AddChild(tip, tree.root);
  ++tree.branchesPlaced;
  ++tree.nodesPlaced;
  ++tree.tipsPlaced;
}

// The next free internal node, with its length drawn and tip as its only child.
TreeNode* PrepareJoint(Tree& tree, TreeNode* tip, int& nextInternal, RandomGenerator& random) {
  TreeNode* joint = tree.nodes[nextInternal++];
  ++tree.nodesPlaced;
  joint->branchLength = defaultBranchLength * GammaMultiplier(kInternalLengthShape, random);
  joint->firstChild = nullptr;
  joint->lastChild = nullptr;
  Tree::AddChild(tip, joint);
  return joint;
}

// The joint takes the displaced node's place, and the displaced node (keeping its length) becomes
// the joint's last child, beside the new tip.
void InsertJoint(Tree& tree, TreeNode* joint, TreeNode* displaced) {
  Tree::ReplaceNode(displaced, joint);
  Tree::AddChild(displaced, joint);
  tree.branchesPlaced += 2;
  ++tree.nodesPlaced;
  ++tree.tipsPlaced;
}

}  // namespace

int RandomIndexBelow(int count, RandomGenerator& random) {
  int index;
  do {
    index = static_cast<int>(random.Next() * count);
  } while (index == count);
  return index;
}

void AddRandomTaxon(Tree& tree, int taxon, int& nextInternal, RandomGenerator& random) {
  TreeNode* tip = tree.nodes[taxon];
  ResetTip(tip);
  if (tree.branchesPlaced < 3) {
    AttachToRoot(tree, tip);
    return;
  }
  TreeNode* joint = PrepareJoint(tree, tip, nextInternal, random);
  const int branch = RandomIndexBelow(tree.branchesPlaced, random);
  InsertJoint(tree, joint, Tree::NodeAtPreorderIndex(tree.root->firstChild, branch));
}

void AddRandomTaxonConstrained(Tree& tree, int taxon, int& nextInternal, Bipartition& placedSet,
                               ConstraintSet& constraints, RandomGenerator& random) {
  placedSet.AddTaxon(taxon);
  TreeNode* tip = tree.nodes[taxon];
  ResetTip(tip);
  if (tree.branchesPlaced < 3) {
    AttachToRoot(tree, tip);
    return;
  }
  TreeNode* joint = PrepareJoint(tree, tip, nextInternal, random);
  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();
  tip->bipartition.SetSingle(taxon);
  tip->bipartition.Standardize();

  auto admissible = [&](const TreeNode* branchNode) {
    for (const Constraint& c : constraints.list()) {
      const bool pass =
          c.positive ? constraints.PlacementTestPositive(tree, c, placedSet, tip, branchNode)
                     : constraints.PlacementTestNegative(tree, c, placedSet, tip, branchNode);
      if (!pass) return false;
    }
    return true;
  };
  const int branches = tree.branchesPlaced;
  // Draws stop at the first admissible branch. After many failures every branch is tested once,
  // without drawing, so that a tree where none can take the taxon ends in an error instead of an
  // endless loop; the draws themselves go on as before.
  const long checkAfter = static_cast<long>(kConstrainedPlacementDrawsPerBranch) * branches;
  TreeNode* chosen = nullptr;
  for (long draws = 0;; ++draws) {
    if (draws == checkAfter) {
      bool any = false;
      ForEachPreorder(tree.root, [&](TreeNode* v) {
        if (!any && v != tree.root && admissible(v)) any = true;
      });
      if (!any) {
        throw ErrorException(
            "No branch of the random starting tree can take taxon %d without breaking a "
            "constraint!",
            taxon);
      }
    }
    chosen = Tree::NodeAtPreorderIndex(tree.root->firstChild, RandomIndexBelow(branches, random));
    if (admissible(chosen)) break;
  }
  InsertJoint(tree, joint, chosen);
}

void BuildRandomTree(Individual& individual, const HKYData& data, ConstraintSet* constraints,
                     RandomGenerator& random) {
  const int n = data.TaxonCount();
  auto tree = std::make_unique<Tree>(data);
  const bool constrained = constraints != nullptr && !constraints->empty();
  if (constrained) constraints->RequireFor(n);
  Bipartition placedSet;

  std::vector<int> unplaced(n);
  for (int i = 0; i < n; ++i) unplaced[i] = i + 1;
  int nextInternal = n + 1;
  while (!unplaced.empty()) {
    const int position = RandomIndexBelow(static_cast<int>(unplaced.size()), random);
    if (constrained) {
      AddRandomTaxonConstrained(*tree, unplaced[position], nextInternal, placedSet, *constraints,
                                random);
    } else {
      AddRandomTaxon(*tree, unplaced[position], nextInternal, random);
    }
    unplaced[position] = unplaced.back();
    unplaced.pop_back();
  }

  individual.tree = std::move(tree);
}

}  // namespace tovek
