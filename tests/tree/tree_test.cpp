/*
 * Exercises the Tree operations directly: construction, linking, copying, scaling, bipartitions,
 * slot removal and rerooting. Trees come from text through Read, from random addition, or from
 * AddChild calls by hand, and are checked against invariants and their written form. Two small
 * LikelihoodService classes stand in for the array pool, so tests can see which handles the tree
 * moves or has made dirty. Bipartition lookups need ComputeBipartitions first and then
 * StandardizeBipartitions, and the tests keep that order.
 */
#include "tree/tree.h"

#include <cmath>
#include <functional>

#include "base/error.h"
#include "base/random.h"
#include "model/deviates.h"
#include "tree/likelihood_service.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::ExpectBipartitionsStandardized;
using testing::ExpectTreeInvariants;
using testing::InternalSplits;
using testing::MakeData;

std::unique_ptr<Tree> Read(const HKYData& data, const std::string& text) {
  return std::make_unique<Tree>(data, text, true, false);
}

// Hands out new handles and counts what the tree asked for.
class RecordingPool : public LikelihoodService {
 public:
  // Adding 1000 makes a dirtied handle easy to tell from one that was only moved, since the
  // handles given out by AssignHandles in the test that uses this pool stay far below that.
  int MakeHolderDirty(int handle) override {
    dirtied.push_back(handle);
    return handle + 1000;
  }
  void MakeTreeDirty(Tree& tree) override {
    ++treeDirtyCalls;
    tree.logLikelihood = -1.0;
  }
  int MemoryLevel() const override { return 2; }
  void AssignTreeHolders(Tree&) override {}
  void CopyTreeHolders(Tree&, const Tree&, bool) override {}
  void ReleaseTreeHolders(Tree&) override {}
  void ReserveBestArrays(const Tree&) override {}
  void UnreserveArrays(const Tree&) override {}
  void DropUnsharedArrays(const Tree&) override {}
  void ClearTempReservations(const Tree&) override {}
  double Score(Tree&, int) override { return 0.0; }
  void SweepDirtyFrom(Tree&, TreeNode*, TreeNode*) override {}
  std::vector<int> dirtied;
  int treeDirtyCalls = 0;
};

// Only what a service must provide; everything else is the defaults.
class MinimalService : public LikelihoodService {
 public:
  // Returning the same handle means that making an array dirty never changes the numbers, so the
  // defaults can be tested on unchanged handles.
  int MakeHolderDirty(int handle) override { return handle; }
  void MakeTreeDirty(Tree& tree) override { tree.logLikelihood = -1.0; }
};

// Gives every internal node three distinct handles, as the pool would.
void AssignHandles(Tree& tree) {
  int next = 0;
  for (int i = 0; i < tree.slotCount; ++i) {
    TreeNode* v = tree.nodes[i];
    // Tips are skipped and keep -1, as they hold no computed arrays. The root at slot 0 does get
    // handles. For 5 taxa the root has 0 to 2, node 6 has 3 to 5 and node 7 has 6 to 8.
    if (i >= 1 && i <= tree.taxonCount) continue;
    v->arrayBelow = next++;
    v->arrayTowardFirst = next++;
    v->arrayTowardLast = next++;
  }
}

TEST(LikelihoodServiceDefaults, OnlyTheIntegersAndTheScoreChange) {
  MinimalService service;
  auto data = MakeData(5);
  auto tree = Read(*data, "(1,2,(3,(4,5)))");
  service.AssignTreeHolders(*tree);
  // The default assignment gives out nothing, so the handles are still -1 and AssignHandles has to
  // fill them before copying can be tested.
  EXPECT_EQ(tree->root->arrayBelow, -1);
  AssignHandles(*tree);
  Tree copy(*data);
  copy.CopyTopology(*tree);
  service.CopyTreeHolders(copy, *tree, true);
  // For 5 taxa these are the slots that carry handles: the root and the internal nodes 6 and 7.
  for (int i : {0, 6, 7}) {
    EXPECT_EQ(copy.nodes[i]->arrayBelow, tree->nodes[i]->arrayBelow);
    EXPECT_EQ(copy.nodes[i]->arrayTowardFirst, tree->nodes[i]->arrayTowardFirst);
    EXPECT_EQ(copy.nodes[i]->arrayTowardLast, tree->nodes[i]->arrayTowardLast);
  }
  // Without a service the handle comes back as it was, so tree code can run with no pool at all.
  // The next check does the same for -1, the mark of an unassigned handle.
  EXPECT_EQ(DirtiedHandle(nullptr, 7), 7);
  EXPECT_EQ(DirtiedHandle(&service, -1), -1);
  EXPECT_EQ(service.MemoryLevel(), 0);
  tree->logLikelihood = -10.0;
  service.SweepDirtyFrom(*tree, tree->nodes[4], nullptr);
  // The start value of -10 becomes -1, the value that MakeTreeDirty of MinimalService writes: the
  // default sweep dirties the whole tree instead of a path.
  EXPECT_EQ(tree->logLikelihood, -1.0);
  // Scoring has no usable default, so a service that does not override it throws instead of
  // returning a made-up number.
  EXPECT_ANY_THROW(service.Score(*tree, 0));
  service.ReleaseTreeHolders(*tree);
  for (int i : {0, 6, 7}) {
    EXPECT_EQ(tree->nodes[i]->arrayBelow, -1);
    EXPECT_EQ(tree->nodes[i]->arrayTowardFirst, -1);
    EXPECT_EQ(tree->nodes[i]->arrayTowardLast, -1);
  }
}

TEST(TreeConstruction, BuildingConstructorMakesEmptySlots) {
  auto data = MakeData(5);
  Tree tree(*data);
  EXPECT_EQ(tree.taxonCount, 5);
  // An unrooted binary tree of n taxa needs 2n - 2 slots: for 5 taxa the root, tips 1 to 5 and
  // internal nodes 6 and 7.
  EXPECT_EQ(tree.slotCount, 8);
  ASSERT_EQ(tree.nodes.size(), 8u);
  EXPECT_EQ(tree.tipsPlaced, 0);
  // The root counts as placed from the start although no tip is attached, which is why this begins
  // at 1 while the tip and branch counts begin at 0.
  EXPECT_EQ(tree.nodesPlaced, 1);
  EXPECT_EQ(tree.branchesPlaced, 0);
  EXPECT_EQ(tree.logLikelihood, 0.0);
  EXPECT_EQ(tree.model, nullptr);
  EXPECT_TRUE(tree.candidates.empty());
  EXPECT_EQ(tree.root, tree.nodes[0]);
  EXPECT_TRUE(tree.root->inTree);
  for (int i = 0; i < 8; ++i) {
    const TreeNode* v = tree.nodes[i];
    EXPECT_EQ(v->number, i);
    EXPECT_EQ(v->arrayBelow, -1);
    EXPECT_EQ(v->arrayTowardFirst, -1);
    EXPECT_EQ(v->arrayTowardLast, -1);
    EXPECT_EQ(v->branchLength, 0.0);
    EXPECT_EQ(v->inTree, i == 0);
    EXPECT_EQ(v->firstChild, nullptr);
    EXPECT_EQ(v->parent, nullptr);
    EXPECT_TRUE(v->bipartition.IsEmpty());
    const bool tip = i >= 1 && i <= 5;
    EXPECT_EQ(v->tipEncoding, tip ? data->TipEncoding(i - 1) : nullptr);
    EXPECT_EQ(v->tipEncodingOffsets, tip ? data->TipEncodingOffsets(i - 1) : nullptr);
  }
  // If the data returned null for each tip, the loop above would compare null with null and pass;
  // this rules that out.
  EXPECT_NE(tree.nodes[1]->tipEncoding, nullptr);
}

// Two taxa are refused by the constructor, since the root of an unrooted binary tree needs three
// subtrees.
TEST(TreeConstruction, TooFewTaxaIsAnError) {
  auto data = MakeData(2);
  EXPECT_THROW(Tree tree(*data), ErrorException);
}

TEST(TreeLinks, StepwiseAdditionThroughTheHelpersKeepsInvariants) {
  std::mt19937 rng(3);
  for (int n : {3, 4, 9, 40}) {
    auto data = MakeData(n);
    auto tree = testing::RandomTree(*data, rng);
    ExpectTreeInvariants(*tree);
    EXPECT_NO_THROW(tree->RequireCompleteTree());
    EXPECT_NO_THROW(tree->CheckPolytomies());
  }
}

TEST(TreeLinks, AddChildAndReplaceNode) {
  auto data = MakeData(4);
  Tree tree(*data);
  TreeNode* root = tree.root;
  Tree::AddChild(tree.nodes[1], root);
  EXPECT_EQ(root->firstChild, tree.nodes[1]);
  // An only child is recorded in firstChild alone. lastChild stays null until a second child
  // arrives, so code walking a half-built tree must not rely on it.
  EXPECT_EQ(root->lastChild, nullptr);
  Tree::AddChild(tree.nodes[2], root);
  EXPECT_EQ(root->lastChild, tree.nodes[2]);
  EXPECT_EQ(tree.nodes[2]->prevSibling, tree.nodes[1]);
  Tree::AddChild(tree.nodes[3], root);
  EXPECT_EQ(root->lastChild, tree.nodes[3]);
  EXPECT_EQ(tree.nodes[3]->prevSibling, tree.nodes[2]);
  EXPECT_EQ(tree.nodes[2]->nextSibling, tree.nodes[3]);
  // Node 5 takes the middle child's place; 2 and 4 hang below it.
  TreeNode* joint = tree.nodes[5];
  // The joint gets its first child while it is still unlinked; ReplaceNode then puts it into the
  // tree with that child below it.
  Tree::AddChild(tree.nodes[4], joint);
  TreeNode* old = Tree::ReplaceNode(tree.nodes[2], joint);
  EXPECT_EQ(old, tree.nodes[2]);
  EXPECT_FALSE(old->inTree);
  EXPECT_EQ(old->parent, nullptr);
  EXPECT_EQ(old->nextSibling, nullptr);
  EXPECT_EQ(old->prevSibling, nullptr);
  // ReplaceNode has cleared the links of the old node, so it can be added again right away. It
  // comes after 4, which gives (4,2).
  Tree::AddChild(old, joint);
  ExpectTreeInvariants(tree);
  EXPECT_EQ(tree.Description(false, false), "(1,(4,2),3)");
  // The last child's place: the parent's lastChild follows.
  Tree other(*data);
  Tree::AddChild(other.nodes[1], other.root);
  Tree::AddChild(other.nodes[2], other.root);
  Tree::AddChild(other.nodes[3], other.nodes[5]);
  Tree::ReplaceNode(other.nodes[2], other.nodes[5]);
  Tree::AddChild(other.nodes[2], other.nodes[5]);
  EXPECT_EQ(other.root->lastChild, other.nodes[5]);
  EXPECT_EQ(other.nodes[1]->nextSibling, other.nodes[5]);
  Tree::AddChild(other.nodes[4], other.root);
  ExpectTreeInvariants(other);
  EXPECT_EQ(other.Description(false, false), "(1,(3,2),4)");
}

TEST(TreeLinks, NodeAtPreorderIndexWalksTheSiblingChain) {
  auto data = MakeData(5);
  auto tree = Read(*data, "((1,2),3,(4,5))");
  // Internal nodes are numbered as their parentheses open, so (1,2) is 6 and (4,5) is 7. Index 0
  // is the start node itself, and a node comes before its children.
  const int expected[] = {6, 1, 2, 3, 7, 4, 5};
  for (int k = 0; k < 7; ++k) {
    ASSERT_NE(Tree::NodeAtPreorderIndex(tree->root->firstChild, k), nullptr);
    EXPECT_EQ(Tree::NodeAtPreorderIndex(tree->root->firstChild, k)->number, expected[k]) << k;
  }
  EXPECT_EQ(Tree::NodeAtPreorderIndex(tree->root->firstChild, 7), nullptr);
  EXPECT_EQ(Tree::NodeAtPreorderIndex(tree->root->firstChild, -1), nullptr);
  // Started inside, the walk stays below the start's parent.
  EXPECT_EQ(Tree::NodeAtPreorderIndex(tree->nodes[1], 1)->number, 2);
  // From node 1 the walk reaches its sibling 2 and then ends. It does not climb to node 6 and go
  // on to 3.
  EXPECT_EQ(Tree::NodeAtPreorderIndex(tree->nodes[1], 2), nullptr);
}

TEST(TreeCopy, CopyTopologyMirrorsLinksLengthsAndCounters) {
  std::mt19937 rng(11);
  auto data = MakeData(12);
  auto source = testing::RandomTree(*data, rng);
  // Both counters are set by hand to the values of a full tree, 2 * 12 - 2 = 22 nodes and 12 tips,
  // so that matching values in the copy must have come from the source.
  source->nodesPlaced = 22;
  source->tipsPlaced = 12;
  Tree copy(*data);
  // Handles and likelihood get recognizable values before the copy. CopyTopology must leave both
  // alone, as the checks for -123 and for handle 0 at the root confirm.
  AssignHandles(copy);
  copy.logLikelihood = -123.0;
  copy.CopyTopology(*source);
  ExpectTreeInvariants(copy);
  EXPECT_EQ(copy.Description(true, true), source->Description(true, true));
  EXPECT_EQ(copy.nodesPlaced, 22);
  EXPECT_EQ(copy.tipsPlaced, 12);
  EXPECT_EQ(copy.branchesPlaced, source->branchesPlaced);
  for (int i = 0; i < copy.slotCount; ++i) {
    if (copy.nodes[i]->parent != nullptr) {
      EXPECT_NE(copy.nodes[i]->parent, source->nodes[i]->parent);  // own nodes, not the source's
    }
  }
  EXPECT_EQ(copy.logLikelihood, -123.0);
  EXPECT_EQ(copy.root->arrayBelow, 0);

  // Branch lengths alone from a tree of the same topology.
  auto other = std::make_unique<Tree>(*data);
  other->CopyTopology(*source);
  // A different length in each slot shows that lengths are copied slot by slot. The source must
  // share the topology, since the same slot has to mean the same branch in both trees.
  for (int i = 1; i < other->slotCount; ++i) other->nodes[i]->branchLength = 0.001 * i;
  copy.CopyBranchLengths(*other);
  for (int i = 1; i < copy.slotCount; ++i) EXPECT_EQ(copy.nodes[i]->branchLength, 0.001 * i);
  EXPECT_EQ(copy.Description(true, false), source->Description(true, false));

  Tree small(*MakeData(5));
  // The taxon counts differ, 5 against 12, so the slots cannot correspond and the copy is refused.
  EXPECT_THROW(small.CopyTopology(*source), ErrorException);
}

TEST(TreeScaling, ExplicitFactorScalesAndClamps) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1:0.1,2:6,(3:1e-8,4:0.5):4.99)");
  tree->logLikelihood = -50.0;
  tree->ScaleAllBranchLengths(2.0);
  EXPECT_DOUBLE_EQ(tree->nodes[1]->branchLength, 0.2);
  // Doubling 6 gives 12, which is held to the upper bound of 10. The 4.99 on node 5 becomes 9.98
  // and stays just inside.
  EXPECT_EQ(tree->nodes[2]->branchLength, 10.0);
  EXPECT_DOUBLE_EQ(tree->nodes[3]->branchLength, 2e-8);
  EXPECT_DOUBLE_EQ(tree->nodes[4]->branchLength, 1.0);
  EXPECT_DOUBLE_EQ(tree->nodes[5]->branchLength, 9.98);
  // The old likelihood of -50 no longer fits the new lengths; scaling replaces it with -1.
  EXPECT_EQ(tree->logLikelihood, -1.0);
  tree->ScaleAllBranchLengths(0.5e-7);
  EXPECT_EQ(tree->nodes[3]->branchLength, 1e-8);
  // 0.2 times 5e-8 is 1e-8, right at the lower bound, so rounding may leave it a hair above and
  // the check allows for that. Node 3 would fall to 1e-15 and is set to the bound exactly.
  EXPECT_DOUBLE_EQ(tree->nodes[1]->branchLength, 1e-8);
}

TEST(TreeBipartitions, ComputedSetsAreStandardizedSetsBelowEachNode) {
  std::mt19937 rng(5);
  // The sizes 31, 32 and 33 lie on both sides of a 32-bit boundary, and 70 goes past 64, where
  // mistakes in bit sets tend to show.
  for (int n : {4, 31, 32, 33, 70}) {
    auto data = MakeData(n);
    auto tree = testing::RandomTree(*data, rng);
    tree->ComputeBipartitions();
    // Before standardizing the root holds every taxon and each node its raw set.
    EXPECT_EQ(tree->root->bipartition.ToText(), std::string(n, '*'));
    for (const auto& entry : testing::TaxaBelow(*tree)) {
      // The loop covers all taxa, not just those below the node, so extra members are caught as
      // well as missing ones.
      for (int t = 1; t <= n; ++t) {
        EXPECT_EQ(entry.first->bipartition.HasTaxon(t), entry.second.count(t) > 0);
      }
    }
    // Standardizing replaces a set without taxon 1 by its complement. A split then has one form
    // wherever the root is, but the sets no longer say what lies below a node, so the raw check
    // has to come first.
    tree->StandardizeBipartitions();
    ExpectBipartitionsStandardized(*tree);
  }
}

TEST(TreeBipartitions, FindNodeWithBipartitionOnAndOffThePathOfTaxonOne) {
  auto data = MakeData(6);
  // Taxon 1 sits deep inside: node 10 holds {1,2}, node 9 {1,2,3}; the split {4,5} lies off the
  // path from taxon 1 to the root and is stored as its complement {1,2,3,6}.
  auto tree = Read(*data, "(6,(4,5),((1,2),3))");
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  // Builds a lookup key in the same standard form as the stored sets. Either side of a split may
  // be given: {4,5} and {1,2,3,6} lead to the same key.
  auto split = [](std::initializer_list<int> taxa) {
    Bipartition b;
    for (int t : taxa) b.AddTaxon(t);
    b.Standardize();
    return b;
  };
  ASSERT_NE(tree->FindNodeWithBipartition(split({1, 2})), nullptr);
  // Internal numbers follow the opening parentheses: (4,5) is 7, ((1,2),3) is 8 and (1,2) is 9.
  EXPECT_EQ(tree->FindNodeWithBipartition(split({1, 2}))->number, 9);
  EXPECT_EQ(tree->FindNodeWithBipartition(split({1, 2, 3}))->number, 8);
  EXPECT_EQ(tree->FindNodeWithBipartition(split({4, 5}))->number, 7);
  // The set lacks taxon 1, so it is turned into its complement {1,2} and finds the same node as
  // the first lookup.
  EXPECT_EQ(tree->FindNodeWithBipartition(split({3, 4, 5, 6}))->number, 9);
  EXPECT_EQ(tree->FindNodeWithBipartition(split({1, 3})), nullptr);
  EXPECT_EQ(tree->FindNodeWithBipartition(split({2, 3})), nullptr);
  EXPECT_EQ(tree->FindNodeWithBipartition(split({5})), nullptr);  // tips are never returned
  // The full set separates nothing, so no node is returned for it, not even the root.
  EXPECT_EQ(tree->FindNodeWithBipartition(split({1, 2, 3, 4, 5, 6})), nullptr);
}

TEST(TreeBipartitions, FindAndContainsAgreeWithSplitSets) {
  std::mt19937 rng(9);
  for (int n : {5, 8, 33, 90}) {
    auto data = MakeData(n);
    for (int trial = 0; trial < 6; ++trial) {
      auto a = testing::RandomTree(*data, rng);
      auto b = testing::RandomTree(*data, rng);
      for (Tree* t : {a.get(), b.get()}) {
        t->ComputeBipartitions();
        t->StandardizeBipartitions();
      }
      // The splits are collected as text, which gives an answer independent of the tree search it
      // is compared with.
      const std::set<std::string> splitsA = InternalSplits(*a);
      // Every internal node is found by its own split.
      for (int i = n + 1; i < a->slotCount; ++i) {
        EXPECT_EQ(a->FindNodeWithBipartition(a->nodes[i]->bipartition), a->nodes[i]);
      }
      // b's splits are found in a exactly when a has them.
      const std::set<std::string> splitsB = InternalSplits(*b);
      bool all = true;
      for (int i = n + 1; i < b->slotCount; ++i) {
        const bool has = splitsA.count(b->nodes[i]->bipartition.ToText()) > 0;
        // ContainsSplitsOf must be true only if each internal split of b is in a, so one missing
        // split is enough to turn this false.
        all = all && has;
        EXPECT_EQ(a->FindNodeWithBipartition(b->nodes[i]->bipartition) != nullptr, has);
      }
      EXPECT_EQ(a->ContainsSplitsOf(*b), all);
      EXPECT_TRUE(a->ContainsSplitsOf(*a));
      // The same unrooted tree rooted elsewhere contains the same splits.
      auto rerooted = std::make_unique<Tree>(*data);
      rerooted->CopyTopology(*a);
      rerooted->ComputeBipartitions();
      rerooted->StandardizeBipartitions();
      // Any internal child of the root will do. The loop has to stop after rerooting, because c is
      // then the root and its sibling links have changed.
      for (TreeNode* c = rerooted->root->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->IsInternal()) {
          rerooted->RerootAtChild(c, nullptr);
          break;
        }
      }
      EXPECT_TRUE(a->ContainsSplitsOf(*rerooted));
      // Both directions together mean that the two trees have the same splits, although their
      // roots differ.
      EXPECT_TRUE(rerooted->ContainsSplitsOf(*a));
      EXPECT_EQ(InternalSplits(*rerooted), splitsA);
    }
  }
}

TEST(TreeStructure, CheckPolytomiesSkipsTheRootOnly) {
  auto data = MakeData(6);
  // The check inside the constructor is turned off, as it would throw before CheckPolytomies could
  // be called on its own.
  auto tree = std::make_unique<Tree>(*data, "(1,(2,3,4),5,6)", true, true);
  try {
    tree->CheckPolytomies();
    FAIL() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(),
              "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  }
  // Five subtrees at the base pass here because the root is not examined. The constructor is
  // stricter: with its check on, it also refuses a base of four.
  auto rootOnly = std::make_unique<Tree>(*data, "(1,2,3,4,(5,6))", true, true);
  EXPECT_NO_THROW(rootOnly->CheckPolytomies());
}

TEST(TreeStructure, RemoveAndSortNodeSlots) {
  auto data = MakeData(5);
  auto tree = Read(*data, "(1,2,(3,(4,5)))");
  // Scramble the internal slots without renumbering: sorting puts every node back.
  std::swap(tree->nodes[6], tree->nodes[7]);
  // Sorting goes by the number stored in each node. The swap above left the numbers as they were,
  // so the nodes return to their own slots.
  tree->SortNodeSlots();
  ExpectTreeInvariants(*tree);
  // Removing a detached slot shifts the later ones down and renumbers them.
  Tree scratch(*data);
  Tree::AddChild(scratch.nodes[1], scratch.root);
  Tree::AddChild(scratch.nodes[2], scratch.root);
  Tree::AddChild(scratch.nodes[7], scratch.root);
  Tree::AddChild(scratch.nodes[3], scratch.nodes[7]);
  Tree::AddChild(scratch.nodes[4], scratch.nodes[7]);
  TreeNode* moved = scratch.nodes[7];
  const int nodesPlaced = scratch.nodesPlaced;
  // Slot 6 is not linked to anything, which is what allows its removal. Node 7 moves into slot 6
  // and takes that number, while its links stay valid because they are pointers to nodes, not slot
  // indexes.
  scratch.RemoveNodeSlot(6);
  EXPECT_EQ(scratch.slotCount, 7);
  EXPECT_EQ(scratch.nodes.size(), 7u);
  EXPECT_EQ(scratch.nodes[6], moved);
  EXPECT_EQ(moved->number, 6);
  // The count drops by one even though the removed slot was never attached, so a caller that
  // collapses nodes has to have counted it before.
  EXPECT_EQ(scratch.nodesPlaced, nodesPlaced - 1);
  EXPECT_EQ(scratch.Description(true, false), "(1,2,6(3,4))");
}

TEST(TreeStructure, CollapseTwoChildRootOnAPartialTree) {
  auto data = MakeData(5);
  // Root children 6(1,2) and 7(3,4); taxon 5 is not placed.
  Tree tree(*data);
  Tree::AddChild(tree.nodes[6], tree.root);
  Tree::AddChild(tree.nodes[7], tree.root);
  Tree::AddChild(tree.nodes[1], tree.nodes[6]);
  Tree::AddChild(tree.nodes[2], tree.nodes[6]);
  Tree::AddChild(tree.nodes[3], tree.nodes[7]);
  Tree::AddChild(tree.nodes[4], tree.nodes[7]);
  // Each length is a tenth of the node number, so the sum tested below shows which two branches
  // were joined.
  for (int i = 1; i < 8; ++i) tree.nodes[i]->branchLength = 0.1 * i;
  // Counters are set by hand for the partial tree: the root, two internal nodes and four tips make
  // 7 nodes with 6 branches.
  tree.nodesPlaced = 7;
  tree.branchesPlaced = 6;
  TreeNode* survivor = tree.nodes[7];
  // Node 6 is dissolved and tips 1 and 2 move up in front of node 7. The branches of 6 and 7
  // become one of length 0.6 + 0.7, and removing slot 6 renumbers the survivor from 7 to 6.
  tree.CollapseTwoChildRoot();
  EXPECT_EQ(tree.slotCount, 7);
  EXPECT_EQ(tree.nodesPlaced, 6);
  EXPECT_EQ(tree.branchesPlaced, 5);
  EXPECT_EQ(tree.nodes[6], survivor);
  EXPECT_EQ(survivor->number, 6);
  EXPECT_DOUBLE_EQ(survivor->branchLength, 0.6 + 0.7);
  EXPECT_EQ(tree.Description(true, false), "(1,2,6(3,4))");
  // A root of three children, or of two tips, is left alone.
  tree.CollapseTwoChildRoot();
  EXPECT_EQ(tree.slotCount, 7);
}

TEST(TreeStructure, RerootAtChildKeepsTheUnrootedTree) {
  auto data = MakeData(6);
  auto tree = Read(*data, "(1:0.1,2:0.2,(3:0.3,(4:0.4,(5:0.5,6:0.6):0.7):0.8):0.9)");
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  AssignHandles(*tree);
  const auto before = testing::Branches(*tree);
  TreeNode* oldRoot = tree->root;
  TreeNode* child = tree->root->lastChild;  // node 7
  // Both sets of handles are saved first because rerooting exchanges them between the two nodes.
  // AssignHandles gave 0, 1, 2 to the root and 3, 4, 5 to node 7.
  const int rootHandles[3] = {oldRoot->arrayBelow, oldRoot->arrayTowardFirst,
                              oldRoot->arrayTowardLast};
  const int childHandles[3] = {child->arrayBelow, child->arrayTowardFirst, child->arrayTowardLast};
  RecordingPool pool;
  tree->RerootAtChild(child, &pool);
  ExpectTreeInvariants(*tree);
  ExpectBipartitionsStandardized(*tree);
  EXPECT_EQ(tree->root, child);
  // The root must always be number 0, so the two nodes trade numbers as well as places. The old
  // root takes 7 and becomes the middle child, between the two children that node 7 already had.
  EXPECT_EQ(child->number, 0);
  EXPECT_EQ(oldRoot->number, 7);
  EXPECT_EQ(child->firstChild->number, 3);
  EXPECT_EQ(child->firstChild->nextSibling, oldRoot);
  // A root has no branch above it, and rerooting marks that with -1. The 0.9 that stood on this
  // node now belongs to the old root, as it is the same branch seen from the other end.
  EXPECT_EQ(child->branchLength, -1.0);
  EXPECT_DOUBLE_EQ(oldRoot->branchLength, 0.9);
  EXPECT_EQ(tree->Description(true, true),
            "(3:0.30000000,7(1:0.10000000,2:0.20000000):0.90000000,8(4:0.40000000,"
            "9(5:0.50000000,6:0.60000000):0.70000000):0.80000000)");
  // Same splits with the same lengths and numbers: the old root now carries the moved branch
  // under the child's old number.
  const auto after = testing::Branches(*tree);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& entry : before) {
    ASSERT_TRUE(after.count(entry.first));
    EXPECT_DOUBLE_EQ(after.at(entry.first).length, entry.second.length);
    EXPECT_EQ(after.at(entry.first).number, entry.second.number);
  }
  // Handles are exchanged, and both below arrays are made dirty through the pool.
  EXPECT_EQ(pool.dirtied, (std::vector<int>{rootHandles[0], childHandles[0]}));
  // The handle came from the old root and was then replaced by the pool: 0 became 1000. The two
  // other handles are exchanged without being dirtied, so they keep their values.
  EXPECT_EQ(child->arrayBelow, rootHandles[0] + 1000);
  EXPECT_EQ(child->arrayTowardFirst, rootHandles[1]);
  EXPECT_EQ(child->arrayTowardLast, rootHandles[2]);
  EXPECT_EQ(oldRoot->arrayBelow, childHandles[0] + 1000);
  EXPECT_EQ(oldRoot->arrayTowardFirst, childHandles[1]);
  EXPECT_EQ(oldRoot->arrayTowardLast, childHandles[2]);
  // Without a pool the handles are only exchanged.
  tree->RerootAtChild(tree->root->lastChild, nullptr);
  ExpectTreeInvariants(*tree);
  // The below handle stays with the root position: the new root takes over 1000 from the node that
  // was root before it. No further 1000 is added, since there is no pool to ask.
  EXPECT_EQ(tree->root->arrayBelow, rootHandles[0] + 1000);
}

// Largest number of taxa in one subtree of the root.
int LargestRootSubtree(const Tree& tree) {
  const auto below = testing::TaxaBelow(tree);
  int largest = 0;
  for (const TreeNode* c = tree.root->firstChild; c != nullptr; c = c->nextSibling) {
    largest = std::max(largest, static_cast<int>(below.at(c).size()));
  }
  return largest;
}

TEST(TreeStructure, BalanceRootMovesACaterpillarRootToTheMiddle) {
  for (int n : {6, 7, 10, 25, 800}) {
    SCOPED_TRACE(n);
    auto data = MakeData(n);
    auto tree = Read(*data, testing::Caterpillar(n));
    tree->ComputeBipartitions();
    tree->StandardizeBipartitions();
    const auto splits = InternalSplits(*tree);
    // Makes sure the caterpillar starts out unbalanced; otherwise the test would pass even if
    // BalanceRoot did nothing.
    EXPECT_GT(LargestRootSubtree(*tree), n / 2);
    tree->BalanceRoot(nullptr);
    ExpectTreeInvariants(*tree);
    // The limit is half the taxa rounded down, so for 7 taxa no subtree of the root may hold more
    // than 3.
    EXPECT_LE(LargestRootSubtree(*tree), n / 2);
    // Moving the root must not change the unrooted tree, so the splits have to be the same as
    // before.
    EXPECT_EQ(InternalSplits(*tree), splits);
    if (n < 100) ExpectBipartitionsStandardized(*tree);
  }
}

TEST(TreeStructure, BalanceRootLeavesBalancedTreesAlone) {
  std::mt19937 rng(21);
  for (int n : {4, 5, 12, 50}) {
    auto data = MakeData(n);
    for (int trial = 0; trial < 5; ++trial) {
      auto tree = testing::RandomTree(*data, rng);
      // Bipartitions have not been computed in this test, so balancing has to work without them.
      // This first call may still move the root, as a random tree need not start balanced.
      tree->BalanceRoot(nullptr);
      ExpectTreeInvariants(*tree);
      EXPECT_LE(LargestRootSubtree(*tree), n / 2);
      const std::string balanced = tree->Description(true, true);
      // The second call starts from a balanced tree and must change nothing, down to node numbers
      // and child order. Otherwise repeated balancing could keep moving the root back and forth.
      tree->BalanceRoot(nullptr);
      EXPECT_EQ(tree->Description(true, true), balanced);
    }
  }
}

}  // namespace
}  // namespace tovek
