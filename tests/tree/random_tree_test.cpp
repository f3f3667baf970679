/*
 * Checks trees grown by adding taxa one at a time to randomly drawn branches, both freely and
 * under split constraints. Some tests examine the structure of each tree, some the frequencies
 * over many builds, and some replay a seed by hand to pin the exact sequence of draws. For the
 * constrained cases, GrownSplits and ExpectedPlacement work out from plain taxon sets which
 * branches are admissible, and the placement tests and whole builds are held against that answer.
 */
#include "tree/random_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "model/deviates.h"
#include "model/model_settings.h"
#include "tree/constraint_test_util.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::Branches;
using testing::MakeConstraint;
using testing::SatisfiesAll;
using testing::ExpectTreeInvariants;
using testing::InternalSplits;
using testing::MakeData;

class RandomTreeTest : public ::testing::Test {
 protected:
  RandomTreeTest() { ResetModelSettings(); }
};

TEST_F(RandomTreeTest, FourTaxaGiveAStarWithOneCherry) {
  RandomGenerator random;
  auto data = MakeData(4);
  Individual individual;
  const int seeds = 2000;
  double sum = 0.0;
  double sumSquares = 0.0;
  for (int seed = 1; seed <= seeds; ++seed) {
    random.Seed(seed);
    BuildRandomTree(individual, *data, nullptr, random);
    const Tree& tree = *individual.tree;
    ExpectTreeInvariants(tree);
    int internal = 0;
    // Three tips hang on the root and the fourth splits one of their branches. That makes node 5
    // with two children, so the root has exactly one internal child whichever branch was drawn.
    for (const TreeNode* c = tree.root->firstChild; c != nullptr; c = c->nextSibling) {
      if (c->IsInternal()) {
        ++internal;
        EXPECT_EQ(c->number, 5);
        EXPECT_EQ(c->ChildCount(), 2);
      }
    }
    ASSERT_EQ(internal, 1) << "seed " << seed;
    // Tip branches get a fixed length; only the internal branch is drawn.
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
  // Mean of the squares less the square of the mean. Over 2000 draws the standard error of the
  // mean is about 0.005 / 44.7 = 0.00011, so the tolerance of 0.0005 leaves more than four of
  // them.
  const double sd = std::sqrt(sumSquares / seeds - mean * mean);
  EXPECT_NEAR(mean, 0.05, 0.0005);
  EXPECT_NEAR(sd, 0.005, 0.0005);
}

TEST_F(RandomTreeTest, InternalNodesInPlacementOrderAndDisplacedNodesKeepTheirLength) {
  RandomGenerator random;
  const int n = 9;
  auto data = MakeData(n);
  random.Seed(3);
  Tree tree(*data);
  const int order[] = {4, 9, 1, 7, 2, 8, 3, 6, 5};
  int nextInternal = n + 1;
  std::set<int> attached;
  for (int step = 0; step < n; ++step) {
    // Distinct lengths on everything placed so far, to see which ones change.
    for (int v : attached) tree.nodes[v]->branchLength = 1.0 + v;
    const int taxon = order[step];
    // Takes nextInternal by reference and advances it when a new internal node is used, which
    // happens from the fourth taxon on.
    AddRandomTaxon(tree, taxon, nextInternal, random);
    const TreeNode* tip = tree.nodes[taxon];
    EXPECT_EQ(tip->branchLength, 0.05);
    if (step < 3) {
      EXPECT_EQ(tip->parent, tree.root);
      EXPECT_EQ(nextInternal, n + 1);
    } else {
      // The fourth taxon (step 3) takes node 9 + 3 - 2 = 10, the first internal number after the
      // tips; each later one takes the next.
      const int joint = n + step - 2;
      EXPECT_EQ(nextInternal, joint + 1);
      ASSERT_EQ(tip->parent, tree.nodes[joint]);
      // The new tip comes first and the displaced node last. Branches are drawn by preorder index,
      // so this order decides which branch a later draw means.
      EXPECT_EQ(tree.nodes[joint]->firstChild, tip);
      const TreeNode* displaced = tree.nodes[joint]->lastChild;
      ASSERT_NE(displaced, nullptr);
      // If node 7 is displaced it still has length 8.0; the new length belongs to the joint above
      // it.
      EXPECT_EQ(displaced->branchLength, 1.0 + displaced->number);
      // Five standard deviations of 0.005 on either side.
      EXPECT_NEAR(tree.nodes[joint]->branchLength, 0.05, 0.025);
    }
    // Nothing placed earlier may change its length. The new tip and joint enter the set only after
    // this check.
    for (int v : attached) {
      if (v <= n || v < nextInternal - 1) {
        EXPECT_EQ(tree.nodes[v]->branchLength, 1.0 + v) << "node " << v;
      }
    }
    attached.insert(taxon);
    if (step >= 3) attached.insert(nextInternal - 1);
    EXPECT_EQ(tree.tipsPlaced, step + 1);
    // The first three taxa add one branch each and later ones two: 3 after step 2, 5 after step 3,
    // 7 after step 4. The root has no branch, so there is one node more than branches.
    EXPECT_EQ(tree.branchesPlaced, step < 3 ? step + 1 : 2 * step - 1);
    EXPECT_EQ(tree.nodesPlaced, tree.branchesPlaced + 1);
  }
  // Nodes 10 to 15 are used up, which leaves 16 as the next number.
  EXPECT_EQ(nextInternal, 2 * n - 2);
  ExpectTreeInvariants(tree);
}

// Stepwise addition on uniformly drawn branches makes every unrooted topology equally likely.
TEST_F(RandomTreeTest, EveryTopologyOfFiveTaxaEquallyLikely) {
  RandomGenerator random;
  auto data = MakeData(5);
  Individual individual;
  // Seeded once: the 3000 builds draw on one continuing stream.
  random.Seed(20061);
  std::map<std::set<std::string>, int> counts;
  const int trees = 3000;
  for (int i = 0; i < trees; ++i) {
    BuildRandomTree(individual, *data, nullptr, random);
    ++counts[InternalSplits(*individual.tree)];
  }
  // The fourth taxon has 3 branches to choose from and the fifth has 5, which gives 3 * 5 = 15
  // topologies, each expected 200 times.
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
  RandomGenerator random;
  const int n = 12;
  auto data = MakeData(n);
  Individual individual;
  random.Seed(987);
  BuildRandomTree(individual, *data, nullptr, random);
  // Comparing the generator's state after the build with that after the replay catches a surplus
  // or missing draw even where the trees agree.
  const int after = random.state();

  random.Seed(987);
  Tree expected(*data);
  std::vector<int> unplaced;
  for (int t = 1; t <= n; ++t) unplaced.push_back(t);
  int nextInternal = n + 1;
  // Uniform index from 0 to m - 1; a product that truncates to m itself is drawn again.
  auto below = [&random](int m) {
    int i;
    do i = static_cast<int>(random.Next() * m); while (i == m);
    return i;
  };
  while (!unplaced.empty()) {
    const int i = below(static_cast<int>(unplaced.size()));
    TreeNode* tip = expected.nodes[unplaced[i]];
    // The last taxon fills the gap, and the replay must do the same because later indices depend
    // on it: from 1 2 3 4 5, index 1 takes taxon 2 and leaves 1 5 3 4.
    unplaced[i] = unplaced.back();
    unplaced.pop_back();
    tip->branchLength = 0.05;
    // The first three taxa use up only the draw that picked them.
    if (expected.branchesPlaced < 3) {
      Tree::AddChild(tip, expected.root);
      ++expected.branchesPlaced;
      continue;
    }
    TreeNode* joint = expected.nodes[nextInternal++];
    // The length must be drawn before the branch, or both would come from other points of the
    // stream.
    joint->branchLength = 0.05 * GammaMultiplier(100.0, random);
    Tree::AddChild(tip, joint);
    // Counting starts at the root's first child, so index 0 is that child's branch and the root,
    // which has none, is not drawn.
    TreeNode* target = Tree::NodeAtPreorderIndex(expected.root->firstChild,
                                                 below(expected.branchesPlaced));
    // The joint takes over the target's place among its siblings before the target is hung below
    // it; the other way round, the target's old place would already be lost.
    Tree::ReplaceNode(target, joint);
    Tree::AddChild(target, joint);
    expected.branchesPlaced += 2;
  }
  EXPECT_EQ(random.state(), after);
  const auto got = Branches(*individual.tree);
  const auto want = Branches(expected);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& entry : want) {
    ASSERT_EQ(got.count(entry.first), 1u) << entry.first;
    EXPECT_EQ(got.at(entry.first).number, entry.second.number) << entry.first;
    EXPECT_EQ(got.at(entry.first).length, entry.second.length) << entry.first;
  }
}

// The smallest case: no branch is split, so no internal node besides the root is used.
TEST_F(RandomTreeTest, ThreeTaxaFormTheRootStar) {
  RandomGenerator random;
  auto data = MakeData(3);
  Individual individual;
  random.Seed(5);
  BuildRandomTree(individual, *data, nullptr, random);
  ExpectTreeInvariants(*individual.tree);
  EXPECT_EQ(individual.tree->root->ChildCount(), 3);
}

class ConstrainedRandomTreeTest : public ::testing::Test {
 protected:
  ConstrainedRandomTreeTest() { ResetModelSettings(); }
};

// The splits of the tree grown by putting taxon t on the branch of b, from the links alone.
std::vector<std::set<int>> GrownSplits(const Tree& tree, int t, const TreeNode* b) {
  const auto below = testing::TaxaBelow(tree);
  std::set<const TreeNode*> above;
  // Nodes between b and the root gain t, while b's own split stays as it was. With t = 5 on the
  // branch of tip 1 in a cherry (1,2), the cherry becomes {1,2,5}, {1} stays, and the new joint
  // adds {1,5}. The new tip's own split {5} is left out, since a single taxon conflicts with no
  // constraint.
  for (const TreeNode* v = b->parent; v != tree.root; v = v->parent) above.insert(v);
  std::vector<std::set<int>> splits;
  for (const auto& entry : below) {
    if (entry.first == tree.root) continue;
    std::set<int> side = entry.second;
    if (above.count(entry.first) > 0) side.insert(t);
    splits.push_back(side);
  }
  std::set<int> joined = below.at(b);
  joined.insert(t);
  splits.push_back(joined);
  return splits;
}

// What each placement test must answer for the grown tree, over the placed taxa m: positive, that
// every split stays compatible with the constraint; negative, that the split is absent whenever
// both of its sides hold two placed taxa.
bool ExpectedPlacement(const std::vector<std::set<int>>& splits, const Constraint& c,
                       const std::set<int>& m) {
  std::set<int> in;
  std::set<int> out;
  // The constraint is cut down to the taxa placed so far; those still missing must not influence
  // the answer.
  for (int x : m) (c.split.HasTaxon(x) ? in : out).insert(x);
  auto subset = [](const std::set<int>& a, const std::set<int>& b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
  };
  for (const std::set<int>& s : splits) {
    std::set<int> rest;
    for (int x : m) {
      if (s.count(x) == 0) rest.insert(x);
    }
    if (c.positive) {
      std::set<int> both;
      std::set_intersection(s.begin(), s.end(), in.begin(), in.end(),
                            std::inserter(both, both.begin()));
      std::set<int> either = s;
      either.insert(in.begin(), in.end());
      // Two splits fit in one tree if their sides are disjoint, nested or together cover all
      // placed taxa. With in = {1,2} and five taxa, s = {2,3} fails: they share 2, neither holds
      // the other, and their union is only {1,2,3}. By contrast, s = {3,4,5} shares nothing and
      // passes.
      if (!(both.empty() || subset(s, in) || subset(in, s) || either == m)) return false;
    } else if (in.size() >= 2 && out.size() >= 2 && (s == in || s == out)) {
      // Either side may match, as the tree is unrooted and a split may be seen from both ends.
      // With fewer than two placed taxa on a side the split is trivial and forbids nothing.
      return false;
    }
  }
  return true;
}

// At every step of constrained builds, both tests answer for every branch what the grown tree says.
// The negative test does so on any partial tree, also one grown without regard to the constraint
// (which may show the split already).
TEST_F(ConstrainedRandomTreeTest, PlacementTestsAgreeWithTheGrownTree) {
  RandomGenerator random;
  const int n = 10;
  auto data = MakeData(n);
  std::mt19937 rng(41);
  int checked = 0;
  int refused = 0;
  for (int rep = 0; rep < 36; ++rep) {
    // Repetitions cycle through three kinds: positive constraints, a negative one respected during
    // growth, and a negative one that growth ignores.
    const bool positive = rep % 3 == 0;
    const bool unconstrained = rep % 3 == 2;
    std::vector<Constraint> constraints =
        testing::SplitsOfARandomTree(*data, rng, positive ? 4 : 1, positive);
    ConstraintSet set(constraints, *data);
    random.Seed(100 + rep);
    Tree tree(*data);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), rng);
    Bipartition placedSet;
    std::set<int> placed;
    int nextInternal = n + 1;
    for (int t : order) {
      placed.insert(t);
      // Counting the new taxon, the fourth is the first that has a branch to choose.
      if (placed.size() > 3) {
        // The tests are asked about the tree with the new taxon in it, so m includes t while
        // placedSet does not yet.
        Bipartition m = placedSet;
        m.AddTaxon(t);
        // The last addition changed the links, so the bipartitions are recomputed before the tests
        // are asked.
        tree.ComputeBipartitions();
        tree.StandardizeBipartitions();
        TreeNode* tip = tree.nodes[t];
        // The tip is not attached yet, so the tree-wide computation cannot supply its bipartition.
        tip->bipartition.SetSingle(t);
        tip->bipartition.Standardize();
        ForEachPreorder(tree.root, [&](TreeNode* b) {
          if (b == tree.root) return;
          const auto splits = GrownSplits(tree, t, b);
          for (const Constraint& c : constraints) {
            const bool got = c.positive ? set.PlacementTestPositive(tree, c, m, tip, b)
                                        : set.PlacementTestNegative(tree, c, m, tip, b);
            ASSERT_EQ(got, ExpectedPlacement(splits, c, placed))
                << "rep " << rep << " taxon " << t << " branch " << b->number;
            ++checked;
            refused += got ? 0 : 1;
          }
        });
      }
      if (unconstrained) {
        // AddRandomTaxon is not given placedSet, so it is kept up by hand here; the constrained
        // call below updates it itself.
        placedSet.AddTaxon(t);
        AddRandomTaxon(tree, t, nextInternal, random);
      } else {
        AddRandomTaxonConstrained(tree, t, nextInternal, placedSet, set, random);
      }
    }
    if (!unconstrained) {
      EXPECT_TRUE(SatisfiesAll(tree, constraints)) << "rep " << rep;
    }
  }
  // Guards against passing on too few or one-sided cases. A build offers 3 + 5 + ... + 15 = 63
  // branches to test against each constraint.
  EXPECT_GT(checked, 3000);
  EXPECT_GT(refused, 300);
}

// Only the topologies that satisfy the constraint come out, each about equally often.
TEST_F(ConstrainedRandomTreeTest, FiveTaxaGiveExactlyTheAdmissibleTopologies) {
  RandomGenerator random;
  auto data = MakeData(5);
  Individual individual;
  for (bool positive : {true, false}) {
    ConstraintSet set({MakeConstraint({1, 2}, positive, 5)}, *data);
    random.Seed(positive ? 7 : 8);
    std::map<std::set<std::string>, int> counts;
    for (int i = 0; i < 1200; ++i) {
      BuildRandomTree(individual, *data, &set, random);
      ExpectTreeInvariants(*individual.tree);
      ++counts[InternalSplits(*individual.tree)];
    }
    // Of the 15 topologies, 3 hold the cherry (1,2).
    ASSERT_EQ(counts.size(), positive ? 3u : 12u);
    for (const auto& entry : counts) {
      // One mark per taxon: "**---" is the split of taxa 1 and 2 from the other three.
      EXPECT_EQ(entry.first.count("**---") > 0, positive);
      // Each topology must reach more than half its even share: above 200 of 1200 with 3
      // topologies, above 50 with 12.
      EXPECT_GT(entry.second, 1200 / static_cast<int>(counts.size()) / 2);
    }
  }
}

TEST_F(ConstrainedRandomTreeTest, ManySeedsAlwaysSatisfyTheConstraints) {
  RandomGenerator random;
  const int n = 14;
  auto data = MakeData(n);
  // The positive splits in the first set are nested or disjoint, so one tree can hold them
  // together: {1,2} lies in {1,2,3}, {4,5,6} in {4,5,6,7,8}, and {13,14} stands apart.
  const std::vector<std::vector<Constraint>> sets = {
      {MakeConstraint({1, 2}, true, n), MakeConstraint({1, 2, 3}, true, n),
       MakeConstraint({4, 5, 6}, true, n), MakeConstraint({4, 5, 6, 7, 8}, true, n),
       MakeConstraint({13, 14}, true, n)},
      {MakeConstraint({1, 2}, false, n)},
      {MakeConstraint({3, 5, 7, 9, 11, 13}, false, n)},
  };
  Individual individual;
  for (const auto& constraints : sets) {
    ConstraintSet set(constraints, *data);
    for (int seed = 1; seed <= 150; ++seed) {
      random.Seed(seed);
      BuildRandomTree(individual, *data, &set, random);
      ExpectTreeInvariants(*individual.tree);
      ASSERT_TRUE(SatisfiesAll(*individual.tree, constraints)) << "seed " << seed;
    }
  }
}

// The taxa of the positive split come last, when the tree has long been grown without them.
TEST_F(ConstrainedRandomTreeTest, SplitOfTheLastTaxaAddedStillForms) {
  RandomGenerator random;
  auto data = MakeData(5);
  ConstraintSet set({MakeConstraint({1, 2}, true, 5)}, *data);
  for (int seed = 1; seed <= 40; ++seed) {
    random.Seed(seed);
    Tree tree(*data);
    Bipartition placedSet;
    int nextInternal = 6;
    // Taxa 3, 4 and 5 form the root star and taxon 1 may go on any branch, as one taxon of the
    // pair restricts nothing. Taxon 2 then fits only on the branch of tip 1.
    for (int t : {3, 4, 5, 1, 2})
      AddRandomTaxonConstrained(tree, t, nextInternal, placedSet, set, random);
    ExpectTreeInvariants(tree);
    EXPECT_EQ(InternalSplits(tree).count("**---"), 1u) << "seed " << seed;
    // The constrained addition enters each taxon in placedSet itself, so all five are marked at
    // the end.
    EXPECT_EQ(placedSet.ToText(), "*****");
  }
}

// Splits that no tree can hold together leave some taxon without a branch: an error, not a loop.
TEST_F(ConstrainedRandomTreeTest, NoAdmissibleBranchIsAnError) {
  RandomGenerator random;
  auto data = MakeData(6);
  // The two splits share taxon 2, neither holds the other, and 4, 5 and 6 lie outside both, so
  // they conflict.
  ConstraintSet set({MakeConstraint({1, 2}, true, 6), MakeConstraint({2, 3}, true, 6)}, *data);
  Individual individual;
  for (int seed = 1; seed <= 20; ++seed) {
    random.Seed(seed);
    try {
      BuildRandomTree(individual, *data, &set, random);
      ADD_FAILURE() << "seed " << seed;
    } catch (const ErrorException& e) {
      // Searching backwards from position 0 tests for a prefix. The taxon named at the end depends
      // on the addition order and is left open.
      EXPECT_EQ(e.message().rfind("No branch of the random starting tree can take taxon ", 0), 0u)
          << e.message();
    }
  }
}

// The draws of a constrained build: as without constraints, with one more branch draw for every
// branch that the grown tree shows to be inadmissible.
TEST_F(ConstrainedRandomTreeTest, RefusedBranchesAreDrawnAgain) {
  RandomGenerator random;
  const int n = 9;
  auto data = MakeData(n);
  const std::vector<std::vector<Constraint>> sets = {
      {MakeConstraint({1, 2, 3}, false, n)},
      {MakeConstraint({4, 5}, true, n), MakeConstraint({4, 5, 6}, true, n),
       MakeConstraint({1, 2}, true, n)},
  };
  auto below = [&random](int m) {
    int i;
    do i = static_cast<int>(random.Next() * m); while (i == m);
    return i;
  };
  Individual individual;
  int redraws = 0;
  for (const auto& constraints : sets) {
    ConstraintSet set(constraints, *data);
    for (int seed = 1; seed <= 10; ++seed) {
      random.Seed(seed);
      BuildRandomTree(individual, *data, &set, random);
      const int after = random.state();

      random.Seed(seed);
      Tree expected(*data);
      std::vector<int> unplaced;
      for (int t = 1; t <= n; ++t) unplaced.push_back(t);
      std::set<int> placed;
      int nextInternal = n + 1;
      while (!unplaced.empty()) {
        const int i = below(static_cast<int>(unplaced.size()));
        const int t = unplaced[i];
        unplaced[i] = unplaced.back();
        unplaced.pop_back();
        // Entered before the branch is judged, because ExpectedPlacement looks at the tree with
        // the new taxon in it.
        placed.insert(t);
        TreeNode* tip = expected.nodes[t];
        tip->branchLength = 0.05;
        if (expected.branchesPlaced < 3) {
          Tree::AddChild(tip, expected.root);
          ++expected.branchesPlaced;
          continue;
        }
        TreeNode* joint = expected.nodes[nextInternal++];
        // Drawn once, ahead of the loop: a refused branch costs another branch draw but no new
        // length.
        joint->branchLength = 0.05 * GammaMultiplier(100.0, random);
        TreeNode* target;
        // Each try draws from all branches again, including those already refused. The loop ends
        // only on an admissible branch, so the constraints above must be ones that a tree can
        // satisfy together.
        while (true) {
          target = Tree::NodeAtPreorderIndex(expected.root->firstChild,
                                             below(expected.branchesPlaced));
          const auto splits = GrownSplits(expected, t, target);
          bool admissible = true;
          for (const Constraint& c : constraints) {
            admissible = admissible && ExpectedPlacement(splits, c, placed);
          }
          if (admissible) break;
          ++redraws;
        }
        // Linking waits until a branch is accepted, since GrownSplits reads the tree as it stood
        // before the addition.
        Tree::AddChild(tip, joint);
        Tree::ReplaceNode(target, joint);
        Tree::AddChild(target, joint);
        expected.branchesPlaced += 2;
      }
      EXPECT_EQ(random.state(), after) << "seed " << seed;
      const auto got = Branches(*individual.tree);
      const auto want = Branches(expected);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& entry : want) {
        ASSERT_EQ(got.count(entry.first), 1u) << entry.first;
        EXPECT_EQ(got.at(entry.first).number, entry.second.number) << entry.first;
        EXPECT_EQ(got.at(entry.first).length, entry.second.length) << entry.first;
      }
    }
  }
  // Without enough refusals the replay would show no more than the unconstrained test does.
  EXPECT_GT(redraws, 20);
}

}  // namespace
}  // namespace tovek
