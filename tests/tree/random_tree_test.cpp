#include "tree/random_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/model_settings.h"
#include "model/random.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::Branches;
using testing::ExpectTreeInvariants;
using testing::InternalSplits;
using testing::MakeData;

class RandomTreeTest : public ::testing::Test {
 protected:
  RandomTreeTest() { ResetModelSettings(); }
};

TEST_F(RandomTreeTest, FourTaxaGiveAStarWithOneCherry) {
  auto data = MakeData(4);
  Individual individual;
  const int seeds = 2000;
  double sum = 0.0;
  double sumSquares = 0.0;
  for (int seed = 1; seed <= seeds; ++seed) {
    SeedRandom(seed);
    BuildRandomTree(individual, *data);
    const Tree& tree = *individual.tree;
    ExpectTreeInvariants(tree);
    int internal = 0;
    for (const TreeNode* c = tree.root->firstChild; c != nullptr; c = c->nextSibling) {
      if (c->IsInternal()) {
        ++internal;
        EXPECT_EQ(c->number, 5);
        EXPECT_EQ(c->ChildCount(), 2);
      }
    }
    ASSERT_EQ(internal, 1) << "seed " << seed;
    for (int t = 1; t <= 4; ++t) EXPECT_EQ(tree.nodes[t]->branchLength, 0.05);
    const double length = tree.nodes[5]->branchLength;
    EXPECT_GT(length, 0.0);
    sum += length;
    sumSquares += length * length;
    // Handles stay unassigned without a pool.
    EXPECT_EQ(tree.root->arrayBelow, -1);
  }
  // Shape 100: mean 0.05, standard deviation 0.005.
  const double mean = sum / seeds;
  const double sd = std::sqrt(sumSquares / seeds - mean * mean);
  EXPECT_NEAR(mean, 0.05, 0.0005);
  EXPECT_NEAR(sd, 0.005, 0.0005);
}

TEST_F(RandomTreeTest, InternalNodesInPlacementOrderAndDisplacedNodesKeepTheirLength) {
  const int n = 9;
  auto data = MakeData(n);
  SeedRandom(3);
  Tree tree(*data);
  const int order[] = {4, 9, 1, 7, 2, 8, 3, 6, 5};
  int nextInternal = n + 1;
  std::set<int> attached;
  for (int step = 0; step < n; ++step) {
    // Distinct lengths on everything placed so far, to see which ones change.
    for (int v : attached) tree.nodes[v]->branchLength = 1.0 + v;
    const int taxon = order[step];
    AddRandomTaxon(tree, taxon, nextInternal);
    const TreeNode* tip = tree.nodes[taxon];
    EXPECT_EQ(tip->branchLength, 0.05);
    if (step < 3) {
      EXPECT_EQ(tip->parent, tree.root);
      EXPECT_EQ(nextInternal, n + 1);
    } else {
      const int joint = n + step - 2;
      EXPECT_EQ(nextInternal, joint + 1);
      ASSERT_EQ(tip->parent, tree.nodes[joint]);
      EXPECT_EQ(tree.nodes[joint]->firstChild, tip);
      const TreeNode* displaced = tree.nodes[joint]->lastChild;
      ASSERT_NE(displaced, nullptr);
      EXPECT_EQ(displaced->branchLength, 1.0 + displaced->number);
      EXPECT_NEAR(tree.nodes[joint]->branchLength, 0.05, 0.025);
    }
    for (int v : attached) {
      if (v <= n || v < nextInternal - 1) {
        EXPECT_EQ(tree.nodes[v]->branchLength, 1.0 + v) << "node " << v;
      }
    }
    attached.insert(taxon);
    if (step >= 3) attached.insert(nextInternal - 1);
    EXPECT_EQ(tree.tipsPlaced, step + 1);
    EXPECT_EQ(tree.branchesPlaced, step < 3 ? step + 1 : 2 * step - 1);
    EXPECT_EQ(tree.nodesPlaced, tree.branchesPlaced + 1);
  }
  EXPECT_EQ(nextInternal, 2 * n - 2);
  ExpectTreeInvariants(tree);
}

// Stepwise addition on uniformly drawn branches makes every unrooted topology equally likely.
TEST_F(RandomTreeTest, EveryTopologyOfFiveTaxaEquallyLikely) {
  auto data = MakeData(5);
  Individual individual;
  SeedRandom(20061);
  std::map<std::set<std::string>, int> counts;
  const int trees = 3000;
  for (int i = 0; i < trees; ++i) {
    BuildRandomTree(individual, *data);
    ++counts[InternalSplits(*individual.tree)];
  }
  ASSERT_EQ(counts.size(), 15u);
  const double expected = trees / 15.0;
  double chiSquare = 0.0;
  for (const auto& entry : counts) {
    chiSquare += (entry.second - expected) * (entry.second - expected) / expected;
  }
  // 14 degrees of freedom: exceeded with probability 0.001.
  EXPECT_LT(chiSquare, 36.12);
}

// The random draws of a build, in the order a run depends on: the taxon; once three are placed,
// the internal branch's multiplier and then the branch to attach to.
TEST_F(RandomTreeTest, DrawsComeInTheFixedOrder) {
  const int n = 12;
  auto data = MakeData(n);
  Individual individual;
  SeedRandom(987);
  BuildRandomTree(individual, *data);
  const int after = RandomState();

  SeedRandom(987);
  Tree expected(*data);
  std::vector<int> unplaced;
  for (int t = 1; t <= n; ++t) unplaced.push_back(t);
  int nextInternal = n + 1;
  auto below = [](int m) {
    int i;
    do i = static_cast<int>(NextRandom() * m); while (i == m);
    return i;
  };
  while (!unplaced.empty()) {
    const int i = below(static_cast<int>(unplaced.size()));
    TreeNode* tip = expected.nodes[unplaced[i]];
    unplaced[i] = unplaced.back();
    unplaced.pop_back();
    tip->branchLength = 0.05;
    if (expected.branchesPlaced < 3) {
      Tree::AddChild(tip, expected.root);
      ++expected.branchesPlaced;
      continue;
    }
    TreeNode* joint = expected.nodes[nextInternal++];
    joint->branchLength = 0.05 * GammaMultiplier(100.0);
    Tree::AddChild(tip, joint);
    TreeNode* target = Tree::NodeAtPreorderIndex(expected.root->firstChild,
                                                 below(expected.branchesPlaced));
    Tree::ReplaceNode(target, joint);
    Tree::AddChild(target, joint);
    expected.branchesPlaced += 2;
  }
  EXPECT_EQ(RandomState(), after);
  const auto got = Branches(*individual.tree);
  const auto want = Branches(expected);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& entry : want) {
    ASSERT_EQ(got.count(entry.first), 1u) << entry.first;
    EXPECT_EQ(got.at(entry.first).number, entry.second.number) << entry.first;
    EXPECT_EQ(got.at(entry.first).length, entry.second.length) << entry.first;
  }
}

TEST_F(RandomTreeTest, ThreeTaxaFormTheRootStar) {
  auto data = MakeData(3);
  Individual individual;
  SeedRandom(5);
  BuildRandomTree(individual, *data);
  ExpectTreeInvariants(*individual.tree);
  EXPECT_EQ(individual.tree->root->ChildCount(), 3);
}

}  // namespace
}  // namespace tovek
