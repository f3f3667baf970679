#include "tree/random_tree.h"

#include <memory>
#include <vector>

#include "control/bounds.h"
#include "data/data_matrix.h"
#include "model/random.h"
#include "tree/array_holder_pool.h"

namespace tovek {

namespace {

// Shape of the multiplier of a new internal branch: standard deviation 10 % of defaultBranchLength.
constexpr double kInternalLengthShape = 100.0;

}  // namespace

int RandomIndexBelow(int count) {
  int index;
  do {
    index = static_cast<int>(NextRandom() * count);
  } while (index == count);
  return index;
}

void AddRandomTaxon(Tree& tree, int taxon, int& nextInternal) {
  TreeNode* tip = tree.nodes[taxon];
  tip->branchLength = defaultBranchLength;
  tip->nextSibling = nullptr;
  tip->prevSibling = nullptr;

  if (tree.branchesPlaced < 3) {
    Tree::AddChild(tip, tree.root);
    ++tree.branchesPlaced;
    ++tree.nodesPlaced;
    ++tree.tipsPlaced;
    return;
  }

  TreeNode* joint = tree.nodes[nextInternal++];
  ++tree.nodesPlaced;
  joint->branchLength = defaultBranchLength * GammaMultiplier(kInternalLengthShape);
  joint->firstChild = nullptr;
  joint->lastChild = nullptr;
  Tree::AddChild(tip, joint);

  const int branch = RandomIndexBelow(tree.branchesPlaced);
  TreeNode* displaced = Tree::NodeAtPreorderIndex(tree.root->firstChild, branch);
  Tree::ReplaceNode(displaced, joint);
  Tree::AddChild(displaced, joint);

  tree.branchesPlaced += 2;
  ++tree.nodesPlaced;
  ++tree.tipsPlaced;
}

// The constrained placement (only branches that keep every loaded constraint satisfiable) takes
// the place of AddRandomTaxon below once constraints can be loaded.
void BuildRandomTree(Individual& individual, const HKYData& data) {
  const int n = data.TaxonCount();
  auto tree = std::make_unique<Tree>(data);

  std::vector<int> unplaced(n);
  for (int i = 0; i < n; ++i) unplaced[i] = i + 1;
  int nextInternal = n + 1;
  while (!unplaced.empty()) {
    const int position = RandomIndexBelow(static_cast<int>(unplaced.size()));
    AddRandomTaxon(*tree, unplaced[position], nextInternal);
    unplaced[position] = unplaced.back();
    unplaced.pop_back();
  }

  AssignTreeHolders(*tree);
  individual.tree = std::move(tree);
}

}  // namespace tovek
