#ifndef TOVEK_TESTS_TREE_TREE_TEST_UTIL_H
#define TOVEK_TESTS_TREE_TREE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/data_matrix.h"
#include "tree/tree.h"

namespace tovek {
namespace testing {

// A compressed matrix of n taxa named t1..tn (or the given names) with tip encodings built.
inline std::unique_ptr<HKYData> MakeData(int n, const std::vector<std::string>& names = {}) {
  auto data = std::make_unique<HKYData>();
  const int characters = 6;
  data->Allocate(n, characters);
  const unsigned char sets[] = {1, 2, 4, 8, 5, 15};
  for (int i = 0; i < n; ++i) {
    data->SetTaxonName(i,
                       i < static_cast<int>(names.size()) ? names[i] : "t" + std::to_string(i + 1));
    for (int j = 0; j < characters; ++j) data->SetState(i, j, sets[(i * 7 + j * 3) % 6]);
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

// The taxa below each attached node, computed from the links alone (not from stored sets).
inline std::map<const TreeNode*, std::set<int>> TaxaBelow(const Tree& tree) {
  std::map<const TreeNode*, std::set<int>> below;
  std::vector<const TreeNode*> order;
  std::vector<const TreeNode*> stack{tree.root};
  while (!stack.empty()) {
    const TreeNode* v = stack.back();
    stack.pop_back();
    order.push_back(v);
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) stack.push_back(c);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const TreeNode* v = *it;
    std::set<int>& mine = below[v];
    if (v->firstChild == nullptr) mine.insert(v->number);
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
      mine.insert(below[c].begin(), below[c].end());
    }
  }
  return below;
}

// A split as text over taxa 1..n, on the side holding taxon 1.
inline std::string SplitText(const std::set<int>& taxa, int n) {
  const bool flip = taxa.count(1) == 0;
  std::string text(n, '-');
  for (int t = 1; t <= n; ++t) {
    if ((taxa.count(t) > 0) != flip) text[t - 1] = '*';
  }
  return text;
}

// What an unrooted tree is: each non-root branch's split with the node number and length on it.
struct BranchRecord {
  int number;
  double length;
};
inline std::map<std::string, BranchRecord> Branches(const Tree& tree) {
  std::map<std::string, BranchRecord> branches;
  for (const auto& entry : TaxaBelow(tree)) {
    if (entry.first == tree.root) continue;
    branches[SplitText(entry.second, tree.taxonCount)] = {entry.first->number,
                                                          entry.first->branchLength};
  }
  return branches;
}

// Two nodes joined at the root split nothing apart; only branches of internal splits distinguish
// topologies, so this is the set of non-trivial splits.
inline std::set<std::string> InternalSplits(const Tree& tree) {
  std::set<std::string> splits;
  for (const auto& entry : TaxaBelow(tree)) {
    if (entry.first == tree.root || entry.first->firstChild == nullptr) continue;
    splits.insert(SplitText(entry.second, tree.taxonCount));
  }
  return splits;
}

// The structure every finished tree keeps after every operation.
inline void ExpectTreeInvariants(const Tree& tree) {
  const int n = tree.taxonCount;
  ASSERT_EQ(tree.slotCount, 2 * n - 2);
  ASSERT_EQ(static_cast<int>(tree.nodes.size()), tree.slotCount);
  ASSERT_EQ(tree.root, tree.nodes[0]);
  EXPECT_EQ(tree.root->parent, nullptr);
  EXPECT_EQ(tree.root->nextSibling, nullptr);
  EXPECT_EQ(tree.root->prevSibling, nullptr);
  EXPECT_EQ(tree.root->ChildCount(), 3);
  for (int i = 0; i < tree.slotCount; ++i) EXPECT_EQ(tree.nodes[i]->number, i) << "slot " << i;

  std::vector<int> visits(tree.slotCount, 0);
  std::vector<const TreeNode*> stack{tree.root};
  while (!stack.empty()) {
    const TreeNode* v = stack.back();
    stack.pop_back();
    ASSERT_GE(v->number, 0);
    ASSERT_LT(v->number, tree.slotCount);
    ASSERT_EQ(tree.nodes[v->number], v) << "node " << v->number << " is not in its slot";
    ASSERT_LE(++visits[v->number], 1) << "node " << v->number << " reached twice";
    EXPECT_TRUE(v->inTree) << "node " << v->number;
    const bool tip = v->number >= 1 && v->number <= n;
    const int children = v->ChildCount();
    if (tip) {
      EXPECT_EQ(children, 0) << "tip " << v->number;
      EXPECT_EQ(v->lastChild, nullptr);
    } else if (v != tree.root) {
      EXPECT_EQ(children, 2) << "internal node " << v->number;
    }
    const TreeNode* previous = nullptr;
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
      EXPECT_EQ(c->parent, v) << "child " << c->number << " of " << v->number;
      EXPECT_EQ(c->prevSibling, previous) << "child " << c->number << " of " << v->number;
      previous = c;
      stack.push_back(c);
    }
    EXPECT_EQ(v->lastChild, children >= 2 ? previous : nullptr) << "node " << v->number;
  }
  for (int i = 0; i < tree.slotCount; ++i) EXPECT_EQ(visits[i], 1) << "slot " << i;
}

// Stored bipartitions equal the standardized sets of taxa below each node.
inline void ExpectBipartitionsStandardized(const Tree& tree) {
  for (const auto& entry : TaxaBelow(tree)) {
    const std::string expected = SplitText(entry.second, tree.taxonCount);
    EXPECT_EQ(entry.first->bipartition.ToText(), expected) << "node " << entry.first->number;
  }
}

// A random tree by stepwise addition through the link helpers (the way the random builder works).
inline std::unique_ptr<Tree> RandomTree(const HKYData& data, std::mt19937& rng) {
  auto tree = std::make_unique<Tree>(data);
  const int n = tree->taxonCount;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), rng);
  std::uniform_real_distribution<double> length(0.001, 0.5);
  int nextInternal = n + 1;
  for (int taxon : order) {
    TreeNode* tip = tree->nodes[taxon];
    tip->branchLength = length(rng);
    if (tree->branchesPlaced < 3) {
      Tree::AddChild(tip, tree->root);
      ++tree->branchesPlaced;
      continue;
    }
    TreeNode* joint = tree->nodes[nextInternal++];
    joint->branchLength = length(rng);
    Tree::AddChild(tip, joint);
    std::uniform_int_distribution<int> pick(0, tree->branchesPlaced - 1);
    TreeNode* target = Tree::NodeAtPreorderIndex(tree->root->firstChild, pick(rng));
    Tree::ReplaceNode(target, joint);
    Tree::AddChild(target, joint);
    tree->branchesPlaced += 2;
  }
  return tree;
}

// A caterpillar (1,2,(3,(4,...(n-1,n)))) with length 0.01 * number on every branch.
inline std::string Caterpillar(int n) {
  std::string text = "(1:0.01,2:0.02,";
  for (int t = 3; t < n; ++t) {
    text += "(" + std::to_string(t) + ":" + std::to_string(0.01 * t) + ",";
  }
  text += std::to_string(n) + ":" + std::to_string(0.01 * n);
  for (int t = 3; t < n; ++t) text += "):0.5";
  return text + ");";
}

}  // namespace testing
}  // namespace tovek

#endif
