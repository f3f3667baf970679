/*
 * Checks the random rearrangement of trees: listing the branches where a cut subtree can be
 * reattached, weighing them, making one move, and the complete mutation that draws and does all
 * this. GatherCandidates fills the candidate list kept in the tree; WeighCandidates adds weights
 * from the swap history and the distance; MoveSubtree or RerootSubtree then carries out one entry.
 * Results are compared with small trees worked out by hand and with a separate edge model that
 * predicts the splits and branch lengths. The fixture's context has a history but no likelihood
 * engine, and a logging engine stands in where the calls themselves are tested.
 */
#include "tree/topology_mutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "tree/likelihood_service.h"
#include "tree/spr_model.h"
#include "tree/swap_history.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::ExpectBipartitionsStandardized;
using testing::Expected;
using testing::ExpectedCandidates;
using testing::ExpectTreeInvariants;
using testing::MakeData;
using testing::ModelOrdinaryMove;
using testing::ModelRerootingMove;
using testing::SplitLengths;

std::unique_ptr<Tree> Read(const HKYData& data, const std::string& text) {
  auto tree = std::make_unique<Tree>(data, text, true, false);
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  return tree;
}

std::unique_ptr<Tree> CopyOf(const HKYData& data, const Tree& source) {
  // The splits of the copy are computed afresh from its own nodes, so a copy can be changed
  // without touching the source.
  auto copy = std::make_unique<Tree>(data);
  copy->CopyTopology(source);
  copy->ComputeBipartitions();
  copy->StandardizeBipartitions();
  return copy;
}

// A random tree with a few branches so short that halving them falls below the minimum, and a few
// so long that two of them joined would pass the maximum.
std::unique_ptr<Tree> RandomTreeWithShortBranches(const HKYData& data, std::mt19937& rng) {
  auto tree = testing::RandomTree(data, rng);
  // Slot 0 is the root, which has no branch of its own, so drawing starts at 1. The same node may
  // be drawn twice, so three is the upper limit for each kind.
  std::uniform_int_distribution<int> pick(1, tree->slotCount - 1);
  for (int k = 0; k < 3; ++k) tree->nodes[pick(rng)]->branchLength = 1.5e-8;
  for (int k = 0; k < 3; ++k) tree->nodes[pick(rng)]->branchLength = 0.8 * maxBranchLength;
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  return tree;
}

// A candidate filter made of a function.
class FunctionFilter : public CandidateFilter {
 public:
  explicit FunctionFilter(std::function<void(Tree&, int)> filter) : filter_(std::move(filter)) {}
  // The filter edits tree.candidates in place and has to keep candidateCount in step with it.
  void FilterCandidates(Tree& tree, int cutNumber) override { filter_(tree, cutNumber); }
  bool FixesEveryBranch() const override { return false; }

 private:
  std::function<void(Tree&, int)> filter_;
};

// Scratch-tree moves (no engine) with a history of their own.
class TopologyMutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    random.Seed(12345);
    // No engine is set in this context, so a move only marks the likelihood as unknown by setting
    // it to -1.
    context_.history = &history_;
  }
  SwapHistory history_;
  TopologyMoveContext context_;
  RandomGenerator random;
};

const char* const kFiveTaxa = "(1:0.1,2:0.2,(3:0.3,(4:0.4,5:0.5):0.7):0.6);";

TEST_F(TopologyMutationTest, FiveTaxonExampleGathersInBreadthFirstOrder) {
  auto data = MakeData(5);
  auto tree = Read(*data, kFiveTaxa);
  ASSERT_EQ(tree->nodes[6]->firstChild->number, 3);
  ASSERT_EQ(tree->nodes[7]->firstChild->number, 4);

  // A range of -1 sets no limit on the distance.
  GatherCandidates(*tree, -1, 3, nullptr);
  ASSERT_EQ(tree->candidateCount, 4);
  ASSERT_EQ(tree->candidates.size(), 4u);
  const int targets[] = {4, 5, 2, 1};
  // Each path is the branch crossed from the old joint plus the target's own branch. From tip 3
  // the joint is node 6: through branch 7 to tip 4 gives 0.7 + 0.4, and up branch 6 to tip 2 gives
  // 0.6 + 0.2.
  const float paths[] = {0.7f + 0.4f, 0.7f + 0.5f, 0.6f + 0.2f, 0.6f + 0.1f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tree->candidates[i].target, targets[i]);
    EXPECT_EQ(tree->candidates[i].distance, 1);
    EXPECT_FALSE(tree->candidates[i].inSubtree);
    EXPECT_FLOAT_EQ(tree->candidates[i].pathLength, paths[i]);
  }

  // Node 6's siblings are tips: nothing outside; inside, the branches below node 7.
  GatherCandidates(*tree, -1, 6, nullptr);
  ASSERT_EQ(tree->candidateCount, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tree->candidates[i].target, 4 + i);
    EXPECT_EQ(tree->candidates[i].distance, 1);
    EXPECT_TRUE(tree->candidates[i].inSubtree);
  }

  // Both children of node 7 are tips: no rerooting, and tip 3 and node 6 are its targets.
  GatherCandidates(*tree, -1, 7, nullptr);
  ASSERT_EQ(tree->candidateCount, 2);
  for (const ReattachCandidate& e : tree->candidates) EXPECT_FALSE(e.inSubtree);
}

TEST_F(TopologyMutationTest, FiveTaxonRerootingAtTipFour) {
  auto data = MakeData(5);
  auto tree = Read(*data, kFiveTaxa);
  GatherCandidates(*tree, -1, 6, nullptr);
  // Entry 0 is tip 4. Taking node 6 out of its place joins tip 3 directly to node 7, with length
  // 0.3 + 0.7; node 6 is then put into the middle of tip 4's branch, so 0.4 becomes 0.2 on either
  // side. The branch above node 6 stays as it was.
  RerootSubtree(*tree, 6, tree->candidates[0], context_);
  EXPECT_EQ(tree->logLikelihood, -1.0);
  ExpectTreeInvariants(*tree);
  const TreeNode* six = tree->nodes[6];
  const TreeNode* seven = tree->nodes[7];
  EXPECT_EQ(six->parent, tree->root);
  EXPECT_EQ(six->firstChild, seven);
  EXPECT_EQ(six->lastChild->number, 4);
  EXPECT_EQ(seven->firstChild->number, 5);
  EXPECT_EQ(seven->lastChild->number, 3);
  EXPECT_DOUBLE_EQ(tree->nodes[3]->branchLength, 0.3 + 0.7);
  EXPECT_DOUBLE_EQ(seven->branchLength, 0.2);
  EXPECT_DOUBLE_EQ(tree->nodes[4]->branchLength, 0.2);
  EXPECT_DOUBLE_EQ(six->branchLength, 0.6);
  EXPECT_EQ(tree->Description(false, false), "(1,2,((5,3),4))");
}

// A moved subtree takes an inner node along as its new joint. Node 6 hangs from the root and its
// siblings 1 and 2 are both tips, so there is none to take, and the move must return -1 before it
// changes anything.
TEST_F(TopologyMutationTest, OrdinaryMoveWithoutAFreeJointIsRefused) {
  auto data = MakeData(5);
  auto tree = Read(*data, kFiveTaxa);
  const std::string before = tree->Description(true, true);
  ReattachCandidate onto;
  onto.target = 4;
  onto.distance = 1;
  EXPECT_EQ(MoveSubtree(*tree, 6, onto, context_), -1);
  EXPECT_EQ(tree->Description(true, true), before);
}

TEST_F(TopologyMutationTest, FourTaxaTipsHaveTwoTargetsAndTheInnerNodeNone) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1,2,(3,4));");
  for (int cut = 1; cut <= 4; ++cut) {
    GatherCandidates(*tree, -1, cut, nullptr);
    EXPECT_EQ(tree->candidateCount, 2) << "cut " << cut;
    for (const ReattachCandidate& e : tree->candidates) EXPECT_FALSE(e.inSubtree);
  }
  // Node 5 has only tips as siblings and only tips as children, so it can be neither reattached
  // nor rerooted.
  GatherCandidates(*tree, -1, 5, nullptr);
  EXPECT_EQ(tree->candidateCount, 0);
  // The inner node is redrawn until a tip is cut: every mutation is an NNI of a tip.
  for (int i = 0; i < 40; ++i) {
    // A result of 1 means an ordinary move over distance 1; a rerooting would give a negative
    // number.
    EXPECT_EQ(MutateTopology(*tree, -1, context_, random), 1);
    ExpectTreeInvariants(*tree);
  }
}

TEST_F(TopologyMutationTest, NniCandidatesAreTheFourNeighbouringBranches) {
  std::mt19937 rng(7);
  for (int n : {5, 8, 13}) {
    auto data = MakeData(n);
    for (int rep = 0; rep < 4; ++rep) {
      auto tree = testing::RandomTree(*data, rng);
      for (int cut = 1; cut < tree->slotCount; ++cut) {
        GatherCandidates(*tree, 1, cut, nullptr);
        ASSERT_LE(tree->candidateCount, 4);
        std::set<int> got;
        for (const ReattachCandidate& e : tree->candidates) {
          EXPECT_EQ(e.distance, 1);
          EXPECT_FALSE(e.inSubtree);
          got.insert(e.target);
        }
        const TreeNode* c = tree->nodes[cut];
        const TreeNode* p = c->parent;
        // Below an inner node there is exactly one sibling, on one side or the other. Below the
        // root there are two, which is why that case is left out of the exact comparison.
        const TreeNode* s = c->nextSibling != nullptr ? c->nextSibling : c->prevSibling;
        // With a tip as sibling there are no branches beyond it, so fewer than four targets
        // remain.
        if (p == tree->root || s->IsTip()) continue;
        std::set<int> expected{s->firstChild->number, s->lastChild->number};
        const TreeNode* g = p->parent;
        for (const TreeNode* x = g->firstChild; x != nullptr; x = x->nextSibling) {
          if (x != p) expected.insert(x->number);
        }
        // Two targets lie above the parent in either case. If the grandparent is the root, they
        // are its two other children; otherwise they are its one other child and the branch above
        // the grandparent itself.
        if (g != tree->root) expected.insert(g->number);
        EXPECT_EQ(got, expected) << "cut " << cut;
        EXPECT_EQ(got.size(), 4u);
      }
    }
  }
}

TEST_F(TopologyMutationTest, GatheredCandidatesMatchDistancesInTheEdgeModel) {
  std::mt19937 rng(21);
  for (int n : {4, 6, 9, 15}) {
    auto data = MakeData(n);
    for (int rep = 0; rep < 3; ++rep) {
      auto tree = testing::RandomTree(*data, rng);
      for (int range : {1, 2, 3, -1}) {
        for (int cut = 1; cut < tree->slotCount; ++cut) {
          GatherCandidates(*tree, range, cut, nullptr);
          // The counter and the length of the list must agree, since callers read either.
          ASSERT_EQ(tree->candidateCount, static_cast<int>(tree->candidates.size()));
          std::map<int, Expected> got;
          bool sawSubtree = false;
          int lastDistance = 0;
          for (const ReattachCandidate& e : tree->candidates) {
            EXPECT_EQ(got.count(e.target), 0u) << "target listed twice";
            got[e.target] = {e.distance, e.inSubtree};
            // The rest of the tree first, each side in order of distance.
            if (e.inSubtree && !sawSubtree) lastDistance = 0;
            EXPECT_FALSE(sawSubtree && !e.inSubtree);
            EXPECT_GE(e.distance, lastDistance);
            sawSubtree = sawSubtree || e.inSubtree;
            lastDistance = e.distance;
          }
          // The model works out targets and distances on its own, so equal sizes plus each
          // expected target found means that the two sets are the same.
          const std::map<int, Expected> expected = ExpectedCandidates(*tree, cut, range);
          ASSERT_EQ(got.size(), expected.size())
              << "n " << n << " range " << range << " cut " << cut;
          for (const auto& entry : expected) {
            ASSERT_EQ(got.count(entry.first), 1u) << "missing target " << entry.first;
            EXPECT_EQ(got[entry.first].distance, entry.second.distance);
            EXPECT_EQ(got[entry.first].inSubtree, entry.second.inSubtree);
          }
        }
      }
    }
  }
}

// Keeps the order of the list and leaves out the path lengths, so the tests can state order,
// distance and side in one table.
std::vector<std::pair<int, std::pair<int, bool>>> Listed(const Tree& tree) {
  std::vector<std::pair<int, std::pair<int, bool>>> out;
  for (const ReattachCandidate& e : tree.candidates) {
    out.push_back({e.target, {e.distance, e.inSubtree}});
  }
  return out;
}

TEST_F(TopologyMutationTest, RangeTwoReachesTwoStepsOnBothSides) {
  // 8 = (9, 11) below the root, 9 = (3, 10), 10 = (4, 5), 11 = (6, 7).
  auto data = MakeData(7);
  auto tree = Read(*data, "(1,2,((3,(4,5)),(6,7)));");
  ASSERT_EQ(tree->nodes[9]->firstChild->number, 3);
  ASSERT_EQ(tree->nodes[11]->firstChild->number, 6);
  GatherCandidates(*tree, 2, 3, nullptr);
  // The joint is node 9. One step away lie 4 and 5 below its other child 10, its sibling 11 and
  // the branch above 8; one step further lie 6 and 7 below 11, and 2 and 1 beyond 8.
  const std::vector<std::pair<int, std::pair<int, bool>>> fromTip = {
      {4, {1, false}}, {5, {1, false}}, {11, {1, false}}, {8, {1, false}},
      {6, {2, false}}, {7, {2, false}}, {2, {2, false}},  {1, {2, false}}};
  EXPECT_EQ(Listed(*tree), fromTip);
  GatherCandidates(*tree, 1, 3, nullptr);
  EXPECT_EQ(tree->candidateCount, 4);

  GatherCandidates(*tree, 2, 9, nullptr);
  // Targets 3 and 10 are not listed for node 9: the subtree is already rooted between them, so
  // rerooting there would change nothing. The nearest real choices inside are 4 and 5, below node
  // 10.
  const std::vector<std::pair<int, std::pair<int, bool>>> fromNine = {
      {6, {1, false}}, {7, {1, false}}, {2, {1, false}},
      {1, {1, false}}, {4, {1, true}},  {5, {1, true}}};
  EXPECT_EQ(Listed(*tree), fromNine);

  // Inside a deeper subtree: 8 = (3, 9), 9 = (10, 11).
  auto deep = Read(*data, "(1,2,(3,((4,5),(6,7))));");
  GatherCandidates(*deep, 2, 8, nullptr);
  const std::vector<std::pair<int, std::pair<int, bool>>> inside = {
      {10, {1, true}}, {11, {1, true}}, {4, {2, true}},
      {5, {2, true}},  {6, {2, true}},  {7, {2, true}}};
  EXPECT_EQ(Listed(*deep), inside);
  // Targets 10 and 11 are one step away, yet a range of 1 yields nothing: at that range subtrees
  // are not rerooted, and outside there are only the tips 1 and 2.
  GatherCandidates(*deep, 1, 8, nullptr);
  EXPECT_EQ(deep->candidateCount, 0);
}

// Logs every call the moves make into the likelihood engine.
class EngineLog : public LikelihoodService {
 public:
  int MakeHolderDirty(int handle) override {
    calls.push_back("dirty " + std::to_string(handle));
    // The changed number lets the test see whether the tree stored the handle it got back or kept
    // the old one.
    return handle + 1000;
  }
  void MakeTreeDirty(Tree& tree) override {
    calls.push_back("tree");
    tree.logLikelihood = -1.0;
  }
  void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) override {
    calls.push_back("sweep " + std::to_string(node->number) +
                    (from != nullptr ? " from " + std::to_string(from->number) : ""));
    tree.logLikelihood = -1.0;
  }
  void OptimizeAroundChange(Tree& tree, TreeNode* node, TreeNode* second,
                            double precision) override {
    calls.push_back("optimize " + std::to_string(node->number) +
                    (second != nullptr ? " and " + std::to_string(second->number) : "") + " at " +
                    std::to_string(precision));
    // A value of its own, so that -123 on a tree proves that the optimization came after the last
    // step that sets -1.
    tree.logLikelihood = -123.0;
  }
  std::vector<std::string> calls;
};

// Handles 10k, 10k+1, 10k+2 for internal node k.
void NumberHandles(Tree& tree) {
  for (int i = 0; i < tree.slotCount; ++i) {
    // Tips are skipped because they get no handles here; slot 0 passes the test, so the root has
    // handles 0, 1 and 2.
    if (i >= 1 && i <= tree.taxonCount) continue;
    tree.nodes[i]->arrayBelow = 10 * i;
    tree.nodes[i]->arrayTowardFirst = 10 * i + 1;
    tree.nodes[i]->arrayTowardLast = 10 * i + 2;
  }
}

// The order is fixed: the array below first, then those toward the first and the last child. The
// log is compared call by call, so a different order fails.
std::vector<std::string> Dirtied(int node) {
  return {"dirty " + std::to_string(10 * node), "dirty " + std::to_string(10 * node + 1),
          "dirty " + std::to_string(10 * node + 2)};
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(TopologyMutationTest, MovesMakeDirtyAndOptimizeOnlyWithAPrecision) {
  EngineLog engine;
  TopologyMoveContext withEngine;
  // This context has an engine but no history, the reverse of the fixture's own; running both on
  // the same move shows what the engine adds.
  withEngine.likelihood = &engine;
  withEngine.optPrecision = 0.5;
  auto data5 = MakeData(5);
  auto data7 = MakeData(7);
  struct Case {
    const HKYData* data;
    const char* tree;
    int cut;
    int target;
    bool inSubtree;
    int distance;
    // The exact calls, in order. For an ordinary move these are a sweep at the cut node, new
    // arrays for the joint, a sweep at the joint and one optimization; a cut below the root also
    // renews the root's arrays before the joint's.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Parent 6 below the root is the joint; an NNI optimizes around it alone.
      {data5.get(), kFiveTaxa, 3, 1, false, 1,
       Join({{"sweep 3"}, Dirtied(6), {"sweep 6 from 3", "optimize 6 at 0.500000"}})},
      // Distance 2: the sibling that took over the parent's branch is optimized too.
      {data7.get(), "(1,2,((3,(4,5)),(6,7)));", 3, 6, false, 2,
       Join({{"sweep 3"}, Dirtied(9), {"sweep 9 from 3", "optimize 9 and 10 at 0.500000"}})},
      // Cut below the root: the root's arrays change and its other child takes the joint's branch.
      {data7.get(), "(1,2,((3,(4,5)),(6,7)));", 1, 6, false, 2,
       Join({{"sweep 1"},
             Dirtied(0),
             Dirtied(8),
             {"sweep 8 from 1", "optimize 8 and 2 at 0.500000"}})},
      // Rerooting node 8 = (3, 9) at tip 4, two levels down.
      {data7.get(), "(1,2,(3,((4,5),(6,7))));", 8, 4, true, 2,
       Join({{"sweep 3", "sweep 9"},
             Dirtied(9),
             {"sweep 4", "sweep 8", "sweep 9", "sweep 3", "optimize 8 and 3 at 0.500000"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tree << " cut " << c.cut << " target " << c.target);
    auto tree = Read(*c.data, c.tree);
    // Handles must be in place before the move, since the move passes them to the engine.
    NumberHandles(*tree);
    GatherCandidates(*tree, -1, c.cut, nullptr);
    ReattachCandidate move;
    // The entry is taken from the gathered list and not built by hand, so the move gets the
    // distance and path length that belong to it.
    for (const ReattachCandidate& e : tree->candidates) {
      if (e.target == c.target) move = e;
    }
    ASSERT_EQ(move.target, c.target);
    ASSERT_EQ(move.inSubtree, c.inSubtree);
    ASSERT_EQ(move.distance, c.distance);
    // Copied before the move, so both trees start from the same shape and lengths.
    auto scratch = CopyOf(*c.data, *tree);
    engine.calls.clear();
    if (c.inSubtree) {
      RerootSubtree(*tree, c.cut, move, withEngine);
      RerootSubtree(*scratch, c.cut, move, context_);
    } else {
      EXPECT_EQ(MoveSubtree(*tree, c.cut, move, withEngine), 1);
      EXPECT_EQ(MoveSubtree(*scratch, c.cut, move, context_), 1);
    }
    EXPECT_EQ(engine.calls, c.expected);
    EXPECT_EQ(tree->logLikelihood, -123.0);
    EXPECT_EQ(scratch->logLikelihood, -1.0);
    // The logging engine leaves branch lengths alone, so the tree with an engine and the one
    // without must come out the same.
    EXPECT_EQ(tree->Description(true, true), scratch->Description(true, true));
    // The handles the engine gave back are the ones kept.
    for (const std::string& call : c.expected) {
      // Keeps only the entries that begin with "dirty "; sweeps and optimizations carry no handle.
      if (call.rfind("dirty ", 0) != 0) continue;
      // The handle encodes its owner: 91 is node 9, position 1, so arrayTowardFirst of node 9 must
      // now hold 1091.
      const int handle = std::stoi(call.substr(6));
      const TreeNode* node = tree->nodes[handle / 10];
      const int kept[3] = {node->arrayBelow, node->arrayTowardFirst, node->arrayTowardLast};
      EXPECT_EQ(kept[handle % 10], handle + 1000);
    }
  }
  // Scratch mutations never reach the engine.
  engine.calls.clear();
  std::mt19937 rng(1);
  auto tree = testing::RandomTree(*data7, rng);
  for (int range : {1, 3, -1}) {
    for (int i = 0; i < 10; ++i) MutateTopology(*tree, range, context_, random);
  }
  EXPECT_TRUE(engine.calls.empty());
}

// Every admissible move of every cut node on random trees gives a valid tree whose splits and
// branch lengths are those of the same move made on the edge model.
TEST_F(TopologyMutationTest, EveryMoveMatchesTheEdgeModel) {
  std::mt19937 rng(99);
  for (int n : {4, 5, 6, 9, 13}) {
    auto data = MakeData(n);
    // The number of cut and target pairs grows roughly with the square of n, so the largest trees
    // get fewer repeats.
    for (int rep = 0; rep < (n < 10 ? 4 : 2); ++rep) {
      auto tree = RandomTreeWithShortBranches(*data, rng);
      for (int cut = 1; cut < tree->slotCount; ++cut) {
        GatherCandidates(*tree, -1, cut, nullptr);
        const std::vector<ReattachCandidate> candidates = tree->candidates;
        for (const ReattachCandidate& e : candidates) {
          // Every entry is tried on a fresh copy, so the original stays the common starting point
          // for the move and for the model.
          auto moved = CopyOf(*data, *tree);
          std::map<std::string, double> expected;
          if (e.inSubtree) {
            RerootSubtree(*moved, cut, e, context_);
            expected = ModelRerootingMove(*tree, cut, e.target);
          } else {
            ASSERT_EQ(MoveSubtree(*moved, cut, e, context_), 1);
            expected = ModelOrdinaryMove(*tree, cut, e.target);
          }
          ExpectTreeInvariants(*moved);
          // After a direct move the test rebuilds the splits itself; after MutateTopology, further
          // down, they are checked without this step.
          moved->ComputeBipartitions();
          moved->StandardizeBipartitions();
          ExpectBipartitionsStandardized(*moved);
          // The lengths are compared exactly, without a tolerance, including halved and joined
          // branches that meet the minimum or the maximum.
          ASSERT_EQ(SplitLengths(*moved), expected)
              << "n " << n << " cut " << cut << " target " << e.target
              << (e.inSubtree ? " rerooting" : " ordinary") << "\n"
              << tree->Description(true, true);
        }
      }
    }
  }
}

// The split a move of cut onto target creates, from the sets below the nodes.
Bipartition MoveSplitOf(const Tree& tree, int cut, int target) {
  const auto below = testing::TaxaBelow(tree);
  const std::set<int>& a = below.at(tree.nodes[cut]);
  const std::set<int>& b = below.at(tree.nodes[target]);
  std::set<int> difference;
  // The symmetric difference covers each kind of target. Apart from the cut, {3} and {4} give the
  // union {3, 4}. Inside it, {3, 4, 5} and {4} give {3, 5}, the group that rerooting forms. For a
  // target above the cut, {3, 4, 5, 6, 7} and {3} give {4, 5, 6, 7}, the group that stays behind.
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                std::inserter(difference, difference.begin()));
  return Bipartition::FromText(testing::SplitText(difference, tree.taxonCount));
}

// The move MutateTopology made is one of the gathered moves of the tree it started from.
bool IsGatheredMove(const HKYData& data, const Tree& before, const Tree& after, int range,
                    int result) {
  // Gathering writes into the tree, so it is done on a copy and the starting tree stays unchanged.
  auto scratch = CopyOf(data, before);
  const std::map<std::string, double> got = SplitLengths(after);
  // The result does not tell which node was cut, so every cut node is tried.
  for (int cut = 1; cut < before.slotCount; ++cut) {
    GatherCandidates(*scratch, range, cut, nullptr);
    for (const ReattachCandidate& e : scratch->candidates) {
      // The size of the result is the distance and its sign the kind of move, negative for a
      // rerooting. A result of -2 therefore leaves only entries inside the subtree at distance 2.
      if (e.distance != std::abs(result) || e.inSubtree != (result < 0)) continue;
      const auto expected = e.inSubtree ? ModelRerootingMove(before, cut, e.target)
                                        : ModelOrdinaryMove(before, cut, e.target);
      if (expected == got) return true;
    }
  }
  return false;
}

TEST_F(TopologyMutationTest, MutationsMakeGatheredMovesAndRecordOnlyWeightedChoices) {
  std::mt19937 rng(5);
  for (int n : {5, 8, 12}) {
    auto data = MakeData(n);
    for (int range : {1, 2, 3, -1}) {
      auto tree = RandomTreeWithShortBranches(*data, rng);
      for (int step = 0; step < 12; ++step) {
        // Each step goes on from the tree the last one left, so the state before it has to be
        // copied for the comparison.
        auto before = CopyOf(*data, *tree);
        const int recorded = history_.totalSwaps();
        const int result = MutateTopology(*tree, range, context_, random);
        ASSERT_NE(result, 0);
        if (range > 0) {
          EXPECT_LE(std::abs(result), range);
        }
        if (range == 1) {
          EXPECT_EQ(result, 1);
        }
        EXPECT_EQ(tree->logLikelihood, -1.0);
        ExpectTreeInvariants(*tree);
        ExpectBipartitionsStandardized(*tree);
        // With no range limit the choice is uniform and leaves no record; a limited range adds
        // exactly one.
        EXPECT_EQ(history_.totalSwaps(), recorded + (range < 0 ? 0 : 1));
        EXPECT_TRUE(IsGatheredMove(*data, *before, *tree, range, result))
            << "n " << n << " range " << range << " result " << result;
      }
    }
  }
}

TEST_F(TopologyMutationTest, TheSameSeedMakesTheSameMoves) {
  std::mt19937 rng(8);
  auto data = MakeData(11);
  auto first = testing::RandomTree(*data, rng);
  auto second = CopyOf(*data, *first);
  for (int range : {1, 3, -1}) {
    std::vector<int> results[2];
    Tree* trees[2] = {first.get(), second.get()};
    for (int k = 0; k < 2; ++k) {
      random.Seed(777 + range);
      // The weights depend on the history, so the seed alone is not enough: both runs must also
      // start with an empty one.
      history_.Clear();
      for (int i = 0; i < 10; ++i)
        results[k].push_back(MutateTopology(*trees[k], range, context_, random));
    }
    EXPECT_EQ(results[0], results[1]) << "range " << range;
    EXPECT_EQ(first->Description(true, true), second->Description(true, true));
  }
}

// The draws in their documented order, replayed here: a cut node (redrawn while it has no
// candidate), then one uniform draw choosing either the entry floor(u * m) or the first entry
// whose cumulative weight exceeds u.
TEST_F(TopologyMutationTest, ChoicesFollowTheDocumentedDraws) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> seeds(1, 2147483646);
  auto data = MakeData(8);
  auto tree = RandomTreeWithShortBranches(*data, rng);
  // Some history so that the weights differ.
  GatherCandidates(*tree, 3, 2, nullptr);
  // Records half the story on purpose: only even targets of cut 2 get an entry, so recorded and
  // new moves compete in the same list.
  for (const ReattachCandidate& e : tree->candidates) {
    if (e.target % 2 == 0) {
      history_.Record(MoveSplitOf(*tree, 2, e.target), 2, e.target, e.distance);
    }
  }
  // With these values each earlier recording halves a weight and so does each step beyond the
  // first. A move at distance 3 that was made once weighs 0.5 / 4 = 0.125.
  context_.bias.unique = 0.5;
  context_.bias.distance = 2.0;
  std::set<std::pair<int, int>> chosen;
  for (int range : {-1, 3}) {
    for (int call = 0; call < 60; ++call) {
      const int seed = seeds(rng);
      auto replay = CopyOf(*data, *tree);
      random.Seed(seed);
      int cut;
      do {
        // Gives 1 to slotCount - 1, leaving out the root. With 14 slots a draw of 0.5 gives 1 + 6
        // = 7.
        cut = 1 + static_cast<int>(random.Next() * (replay->slotCount - 1));
        GatherCandidates(*replay, range, cut, nullptr);
      } while (replay->candidateCount == 0);
      const double u = random.Next();
      size_t pick = 0;
      if (range < 0) {
        pick = static_cast<size_t>(u * replay->candidates.size());
      } else {
        // This has to come before the call of MutateTopology below, which adds its own record to
        // the same history and so changes the weights for later calls.
        WeighCandidates(*replay, cut, context_.bias, &history_);
        // The search stops at the last entry even if its cumulative weight does not exceed u, so
        // rounding in the sums cannot lead past the end.
        while (pick + 1 < replay->candidates.size() && !(replay->candidates[pick].cumulative > u)) {
          ++pick;
        }
      }
      const ReattachCandidate e = replay->candidates[pick];
      chosen.insert({cut, e.target});
      const auto expected = e.inSubtree ? ModelRerootingMove(*replay, cut, e.target)
                                        : ModelOrdinaryMove(*replay, cut, e.target);
      auto moved = CopyOf(*data, *tree);
      // The replay has used up draws, so the generator is seeded again to give the mutation the
      // same sequence.
      random.Seed(seed);
      const int result = MutateTopology(*moved, range, context_, random);
      EXPECT_EQ(result, e.inSubtree ? -e.distance : e.distance);
      EXPECT_EQ(SplitLengths(*moved), expected) << "range " << range << " seed " << seed;
    }
  }
  // Guards against a comparison that holds only because the same few moves come up: the 120 calls
  // must produce more than 40 different pairs of cut and target.
  EXPECT_GT(chosen.size(), 40u);
}

TEST_F(TopologyMutationTest, NoMovePossibleReturnsZeroAndLeavesTheTree) {
  auto three = MakeData(3);
  // Three tips around the root leave no other branch to attach to, so the redrawing of cut nodes
  // has to end and report 0.
  auto tree = Read(*three, "(1:0.1,2:0.2,3:0.3);");
  const std::string unchanged = tree->Description(true, true);
  EXPECT_EQ(MutateTopology(*tree, -1, context_, random), 0);
  EXPECT_EQ(tree->Description(true, true), unchanged);

  // Constraints that forbid every move.
  FunctionFilter forbidAll([](Tree& t, int) {
    t.candidates.clear();
    t.candidateCount = 0;
  });
  context_.filter = &forbidAll;
  std::mt19937 rng(3);
  auto data = MakeData(7);
  auto seven = testing::RandomTree(*data, rng);
  const std::string before = seven->Description(true, true);
  for (int range : {1, 2, -1}) {
    EXPECT_EQ(MutateTopology(*seven, range, context_, random), 0);
    EXPECT_EQ(seven->Description(true, true), before);
    EXPECT_EQ(history_.totalSwaps(), 0);
  }
}

// The filter below captures nothing and reads this at each call, so one filter serves all trees
// while the value is set for each.
int allowedCut = 0;

TEST_F(TopologyMutationTest, OneMovableCutNodeIsFoundEventually) {
  // Only one cut node keeps its candidates, so most draws fail; the mutation still moves it.
  FunctionFilter onlyOneCut([](Tree& t, int cut) {
    if (cut != allowedCut) {
      t.candidates.clear();
      t.candidateCount = 0;
    }
  });
  context_.filter = &onlyOneCut;
  std::mt19937 rng(4);
  auto data = MakeData(9);
  for (int rep = 0; rep < 5; ++rep) {
    auto tree = testing::RandomTree(*data, rng);
    tree->ComputeBipartitions();
    tree->StandardizeBipartitions();
    allowedCut = tree->taxonCount;  // a tip: always movable on nine taxa
    auto before = CopyOf(*data, *tree);
    const int result = MutateTopology(*tree, -1, context_, random);
    ASSERT_NE(result, 0);
    bool found = false;
    // Gathered again without the filter, on the copy made before the move, to get the full set of
    // outcomes for this tip.
    GatherCandidates(*before, -1, allowedCut, nullptr);
    for (const ReattachCandidate& e : before->candidates) {
      // A tip has nothing below it to reroot, so the model of ordinary moves is enough.
      found = found || ModelOrdinaryMove(*before, allowedCut, e.target) == SplitLengths(*tree);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(TopologyMutationTest, WeightsFollowTheHistoryAndTheDistance) {
  struct Biases {
    double unique;
    double distance;
  };
  std::mt19937 rng(17);
  auto data = MakeData(10);
  auto tree = testing::RandomTree(*data, rng);
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  // The cut with the most limited-SPR candidates.
  int cut = 1;
  size_t most = 0;
  for (int c = 1; c < tree->slotCount; ++c) {
    GatherCandidates(*tree, 3, c, nullptr);
    if (tree->candidates.size() > most) {
      most = tree->candidates.size();
      cut = c;
    }
  }
  // The loop above left the candidates of the last node in the tree, so those of the chosen cut
  // are gathered again.
  GatherCandidates(*tree, 3, cut, nullptr);
  SwapHistory history;
  std::vector<int> times(tree->candidates.size(), 0);
  for (size_t i = 0; i < tree->candidates.size(); i += 2) {
    const ReattachCandidate& e = tree->candidates[i];
    // Entries 0, 2, 4 and 6 are recorded 1, 3, 2 and 1 times, and odd entries not at all, so the
    // unique bias shows up in several powers.
    times[i] = 1 + static_cast<int>(i % 3);
    for (int k = 0; k < times[i]; ++k) {
      history.Record(MoveSplitOf(*tree, cut, e.target), cut, e.target, e.distance);
    }
  }
  for (const Biases b : {Biases{1.0, 1.0}, Biases{0.5, 2.0}, Biases{2.0, 0.5}, Biases{3.0, 0.0}}) {
    SCOPED_TRACE(::testing::Message() << b.unique << "/" << b.distance);
    context_.bias.unique = b.unique;
    context_.bias.distance = b.distance;
    WeighCandidates(*tree, cut, context_.bias, &history);
    double total = 0.0;
    std::vector<double> expected;
    for (size_t i = 0; i < tree->candidates.size(); ++i) {
      // Recomputed by repeated multiplication: with biases 0.5 and 2, an entry recorded twice at
      // distance 3 gets 0.5 * 0.5 / 2 / 2 = 0.0625.
      double w = 1.0;
      for (int k = 0; k < times[i]; ++k) w *= b.unique;
      // Each step beyond distance 1 divides by the bias; a bias of 0 leaves distance out.
      for (int d = 1; d < tree->candidates[i].distance && b.distance != 0.0; ++d) w /= b.distance;
      expected.push_back(w);
      total += w;
    }
    double running = 0.0;
    for (size_t i = 0; i < tree->candidates.size(); ++i) {
      EXPECT_DOUBLE_EQ(tree->candidates[i].weight, expected[i]) << "entry " << i;
      // The weights stay as they are; only the running sum is divided by the total, so that it
      // ends at 1.
      running += expected[i] / total;
      EXPECT_NEAR(tree->candidates[i].cumulative, running, 1e-6) << "entry " << i;
    }
    EXPECT_NEAR(tree->candidates.back().cumulative, 1.0, 1e-6);
  }
  // Unrecorded entries one step apart differ by the factor of the distance bias.
  context_.bias.unique = 1.0;
  for (double bias : {0.5, 2.0}) {
    context_.bias.distance = bias;
    // Without a history the unique bias has nothing to count, so the distance alone decides: a
    // bias of 0.5 gives 1, 2 and 4 for distances 1 to 3, and a bias of 2 gives 1, 0.5 and 0.25.
    WeighCandidates(*tree, cut, context_.bias, nullptr);
    for (const ReattachCandidate& e : tree->candidates) {
      EXPECT_DOUBLE_EQ(e.weight, e.distance == 1   ? 1.0
                                 : e.distance == 2 ? 1 / bias
                                                   : 1 / (bias * bias));
    }
  }
}

TEST_F(TopologyMutationTest, WeightsThatCannotBeNormalizedCountAsEqual) {
  std::mt19937 rng(2);
  auto data = MakeData(8);
  auto tree = testing::RandomTree(*data, rng);
  GatherCandidates(*tree, 2, 1, nullptr);
  SwapHistory history;
  for (const ReattachCandidate& e : tree->candidates) {
    history.Record(MoveSplitOf(*tree, 1, e.target), 1, e.target, e.distance);
  }
  // Every candidate has been recorded once, so a unique bias of 0 makes each weight 0 and the
  // total cannot be divided by. The weights then become 1 each; with four entries the running sums
  // would be 0.25, 0.5, 0.75 and 1.
  context_.bias.unique = 0.0;
  context_.bias.distance = 1.0;
  WeighCandidates(*tree, 1, context_.bias, &history);
  const size_t m = tree->candidates.size();
  ASSERT_GT(m, 1u);
  for (size_t i = 0; i < m; ++i) {
    EXPECT_EQ(tree->candidates[i].weight, 1.0);
    EXPECT_NEAR(tree->candidates[i].cumulative, (i + 1.0) / m, 1e-6);
  }
}

TEST_F(TopologyMutationTest, UniformChoiceIsNotRecorded) {
  std::mt19937 rng(6);
  auto data = MakeData(9);
  auto tree = testing::RandomTree(*data, rng);
  // A unique bias of 1 and a distance bias of 0 leave nothing that could tell candidates apart, so
  // the choice is uniform even with a limited range, and the history is not touched.
  context_.bias.unique = 1.0;
  context_.bias.distance = 0.0;
  for (int range : {1, 3}) {
    for (int i = 0; i < 5; ++i) EXPECT_NE(MutateTopology(*tree, range, context_, random), 0);
  }
  EXPECT_EQ(history_.totalSwaps(), 0);
  // Another unique bias keeps the weighted choice (distance left out) and its record.
  context_.bias.unique = 0.5;
  for (int i = 0; i < 5; ++i) EXPECT_NE(MutateTopology(*tree, 3, context_, random), 0);
  EXPECT_EQ(history_.totalSwaps(), 5);
}

}  // namespace
}  // namespace tovek
