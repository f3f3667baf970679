/*
 * Tests how a memory budget is turned into an array count and a memory level, and how
 * ConditionalLikelihoodPool then hands out, shares and reclaims those arrays. Tree nodes name
 * holders by index; a holder points to an array or to nothing, and its refCount says how many
 * trees name it. GetFreeArray serves from the free stack and, once that is empty, takes arrays
 * back from holders whose reclaimLevel permits it and which are neither reserved nor pinned. The
 * pool tests therefore claim holders, attach arrays and set levels or reservations by hand, run
 * one operation, and look at which holders kept their arrays. The tree-wide tests do the same
 * through two trees of identical shape that share holders.
 */
#include "likelihood/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "likelihood/engine_test_util.h"
#include "tree/tree.h"

namespace tovek {
namespace {

using engine_test::CapturedScreen;

// --- Memory level -------------------------------------------------------------------------------

// The example data set: 50 taxa, 4 individuals, 1000 patterns, 4 categories (132000-byte arrays).
MemoryPlan ExamplePlan(double available, double megs) {
  return ComputeMemoryLevel(available, megs, 50, 1000, 4, 4);
}

TEST(MemoryLevel, ThresholdsOfTheExample) {
  // The thresholds are array counts, not bytes. The first is two arrays for each of the 48
  // internal nodes (50 - 2) and each of the 4 individuals: 2 x 48 x 4 = 384.
  const MemoryThresholds t = ComputeMemoryThresholds(50, 4);
  EXPECT_EQ(t.level0, 384);
  EXPECT_EQ(t.level1, 248);
  EXPECT_EQ(t.level2, 104);
  EXPECT_EQ(t.level3, 78);
}

TEST(MemoryLevel, ReportOfTheExampleAtLevelOne) {
  // The capture has to exist before the plan is computed, because the report is printed during
  // that call.
  CapturedScreen screen;
  const MemoryPlan plan = ExamplePlan(-1.0, 40.0);
  EXPECT_EQ(plan.memLevel, 1);
  // 40 x 1048576 / 132000 = 317.75, cut down to 317 whole arrays. That lies between 248 and 384,
  // hence level 1, and 317 arrays come to the 39.9 megs of the report.
  EXPECT_EQ(plan.arrayCount, 317);
  EXPECT_EQ(plan.holderCount, 6 * 48 * 4);
  EXPECT_EQ(plan.rateCount, 4);
  EXPECT_EQ(plan.patternCount, 1000);
  // Lower bounds in the table are the thresholds in megs, rounded up: 384 arrays are 48.3 megs,
  // shown as 49, and 248 are 31.2, shown as 32. Each upper bound is one less than the next level's
  // lower bound, so the ranges neither overlap nor leave a whole meg out.
  EXPECT_EQ(
      screen.text(),
      "\nMemory to be used for conditional likelihood arrays specified as 40.0 megs\n"
      "allocating memory...\nusing 39.9 megs for conditional likelihood arrays.  Memlevel= 1\n"
      "For this dataset:\n"
      "level 0: >= 49 megs\n"
      "level 1: 32 megs to 48 megs\n"
      "level 2: 14 megs to 31 megs\n"
      "level 3: 10 megs to 13 megs\n"
      "not enough mem: <= 9 megs\n\n");
}

TEST(MemoryLevel, LevelZeroCreatesThreeArraysPerInternalNodeAndIndividual) {
  CapturedScreen screen;
  const MemoryPlan plan = ExamplePlan(-1.0, 60.0);
  EXPECT_EQ(plan.memLevel, 0);
  // At level 0 the count comes from the tree size and not from the budget: 3 x 48 x 4 = 576. The
  // 60 megs given would hold only 476 arrays, so the reported 72.5 megs exceed what was asked for.
  EXPECT_EQ(plan.arrayCount, 576);
  EXPECT_NE(screen.text().find("using 72.5 megs for conditional likelihood arrays.  Memlevel= 0\n"),
            std::string::npos);
}

TEST(MemoryLevel, BudgetsPickTheLevels) {
  struct Case {
    double available;
    double megs;
    int level;
    int arrays;
  };
  // Budgets in megabytes for exactly k arrays of 132000 bytes: k x 132000 / 1048576.
  const double perArray = 132000.0 / 1048576.0;
  // Each threshold is tried from both sides. The added 1e-9 keeps floating-point rounding from
  // cutting an exact budget for k arrays down to k - 1, while taking off 1e-6 is enough to lose
  // one whole array. A budget for just under 248 arrays thus gives 247 arrays and drops from level
  // 1 to level 2.
  const Case cases[] = {
      {-1.0, 384 * perArray + 1e-9, 0, 576},  // exactly L0 fits: level 0, 1.5 times the budget
      {-1.0, 384 * perArray - 1e-6, 1, 383},
      {-1.0, 248 * perArray + 1e-9, 1, 248},
      {-1.0, 248 * perArray - 1e-6, 2, 247},
      {-1.0, 104 * perArray + 1e-9, 2, 104},
      {-1.0, 104 * perArray - 1e-6, 3, 103},
      {-1.0, 78 * perArray + 1e-9, 3, 78},
      // A positive availablememory wins over megsclamemory: 0.8 x 1000 megs is level 0.
      {1000.0, 10.0, 0, 576},
      // 0.8 x 20 = 16 megs: 127 arrays.
      {20.0, 1000.0, 2, 127},
  };
  for (const Case& c : cases) {
    CapturedScreen screen;
    const MemoryPlan plan = ExamplePlan(c.available, c.megs);
    EXPECT_EQ(plan.memLevel, c.level) << c.available << " " << c.megs;
    EXPECT_EQ(plan.arrayCount, c.arrays) << c.available << " " << c.megs;
  }
}

TEST(MemoryLevel, TotalMemoryIsReportedWhenGiven) {
  CapturedScreen screen;
  ExamplePlan(1000.0, 10.0);
  // Searching backwards from position 0 can only match at the very start, so this requires the
  // line to open the output and not merely occur in it.
  EXPECT_EQ(screen.text().rfind("\nTotal system memory specified as 1000.0 megs\n", 0), 0u);
}

// The message names the key the budget came from: availablememory when it is set.
TEST(MemoryLevel, TooSmallABudgetFailsAfterTheWholeTable) {
  // Both budgets fall below the 78 arrays of level 3: 9 megs hold 71, and 0.8 x 0.01 megs hold
  // none. The second case sets a large megsclamemory as well, which must not rescue the run, since
  // the positive availablememory decides.
  const struct {
    double available;
    double megs;
    const char* key;
  } cases[] = {{-1.0, 9.0, "megsclamemory"}, {0.01, 1000.0, "availablememory"}};
  for (const auto& c : cases) {
    CapturedScreen screen;
    try {
      ExamplePlan(c.available, c.megs);
      // Reached only if no exception was thrown. The failure is recorded without leaving the test,
      // so the remaining case still runs.
      ADD_FAILURE() << "no error for " << c.key;
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.message(),
                std::string("Not enough memory specified in config file (") + c.key + ")!");
    }
    // The screen is read after the exception was caught, which shows that the table was printed
    // before the error was raised.
    const std::string text = screen.text();
    EXPECT_NE(text.find("Memlevel= -1\n"), std::string::npos) << c.key;
    EXPECT_NE(text.find("not enough mem: <= 9 megs\n\n"), std::string::npos) << c.key;
  }
}

// --- Reclaiming ---------------------------------------------------------------------------------

// Claimed holders owning arrays: the given numbers of toward and below arrays, interleaved, after
// three protected toward holders (reserved, temporarily reserved, a full array) at indices 0-2.
struct Filled {
  std::vector<int> toward;
  std::vector<int> below;
};

// Needs a fresh pool with at least 3 + toward + below arrays, since the callers rely on the
// protected holders getting indices 0 to 2 and on no array being reclaimed during the filling. The
// returned index lists are in ascending order, which CountTakenInOrder depends on.
Filled Fill(ConditionalLikelihoodPool& pool, int toward, int below) {
  Filled f;
  for (int k = 0; k < 3; ++k) {
    const int h = pool.ClaimHolder();
    pool.holder(h).array = pool.GetFreeArray();
    // The first two holders are at an otherwise eligible level, so only their reservation protects
    // them; the third has no reservation and is protected by its level alone.
    pool.holder(h).reclaimLevel = k == 2 ? kReclaimFull : kReclaimToward;
    if (k == 0) pool.holder(h).reserved = 1;
    if (k == 1) pool.holder(h).tempReserved = 1;
  }
  int t = 0, b = 0;
  while (t < toward || b < below) {
    // Alternates while both kinds are still wanted, then finishes with the one left over. For 2
    // toward and 4 below the order is T B T B B B, so reclaiming has to go by level and cannot
    // just take a run of neighbouring indices.
    const bool makeToward = t < toward && (b >= below || (t + b) % 2 == 0);
    const int h = pool.ClaimHolder();
    pool.holder(h).array = pool.GetFreeArray();
    pool.holder(h).reclaimLevel = makeToward ? kReclaimToward : kReclaimBelow;
    (makeToward ? f.toward : f.below).push_back(h);
    (makeToward ? t : b) += 1;
  }
  return f;
}

// How many of the holders lost their arrays; they must be the first ones in index order.
int CountTakenInOrder(const ConditionalLikelihoodPool& pool, const std::vector<int>& holders) {
  int taken = 0;
  // Set at the first holder that kept its array; an empty holder after that means reclaiming
  // skipped one and broke the index order.
  bool gap = false;
  for (int h : holders) {
    const bool dropped = pool.holder(h).array == nullptr;
    if (dropped) {
      EXPECT_FALSE(gap) << "holder " << h << " taken after a skipped one";
      EXPECT_EQ(pool.holder(h).reclaimLevel, kReclaimNone);
      // Losing the array does not release the holder: the tree still names it and can have it
      // filled again.
      EXPECT_EQ(pool.holder(h).refCount, 1);
      ++taken;
    } else {
      gap = true;
    }
  }
  return taken;
}

TEST(ReclaimArrays, BatchesPerLevel) {
  struct Case {
    int level;
    int toward;
    int below;
    int takenToward;
    int takenBelow;
  };
  // Toward arrays go first, up to 51 at levels 0 and 1, while level 3 takes all 80. Below arrays
  // follow only if at most 10 toward arrays were found, and then until 20 are taken in total. With
  // 10 toward and 40 below, 10 of each go; with 11 toward, no below array is touched. If fewer
  // than 20 exist, as with 7, all of them go.
  const Case cases[] = {
      {1, 80, 0, 51, 0}, {0, 80, 10, 51, 0}, {2, 30, 40, 30, 0}, {2, 5, 40, 5, 15},
      {3, 5, 40, 5, 15}, {3, 80, 10, 80, 0}, {1, 11, 40, 11, 0}, {1, 10, 40, 10, 10},
      {2, 0, 40, 0, 20}, {1, 0, 7, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.toward) +
                 " toward, " + std::to_string(c.below) + " below");
    const int arrays = 3 + c.toward + c.below;
    ConditionalLikelihoodPool pool(1, arrays, arrays + 5, 1, c.level);
    const Filled f = Fill(pool, c.toward, c.below);
    // With nothing free beforehand, the free count after reclaiming equals the number of arrays
    // taken.
    ASSERT_EQ(pool.freeArrayCount(), 0);
    pool.ReclaimArrays();
    EXPECT_EQ(CountTakenInOrder(pool, f.toward), c.takenToward);
    EXPECT_EQ(CountTakenInOrder(pool, f.below), c.takenBelow);
    EXPECT_EQ(pool.freeArrayCount(), c.takenToward + c.takenBelow);
    for (int h = 0; h < 3; ++h)
      EXPECT_NE(pool.holder(h).array, nullptr) << "protected holder " << h;
  }
}

TEST(ReclaimArrays, NothingEligibleRaisesCodeTwo) {
  // Five arrays for exactly five holders: three protected ones from Fill and two below holders,
  // one temporarily reserved and one reserved. The next request finds the free stack empty and has
  // to reclaim.
  ConditionalLikelihoodPool pool(1, 5, 10, 1, 2);
  Fill(pool, 0, 0);
  for (int k = 0; k < 2; ++k) {
    const int h = pool.ClaimHolder();
    pool.holder(h).array = pool.GetFreeArray();
    pool.holder(h).reclaimLevel = kReclaimBelow;
    pool.holder(h).tempReserved = k == 0;
    pool.holder(h).reserved = k == 1;
  }
  try {
    pool.GetFreeArray();
    FAIL() << "no engine error";
  } catch (const EngineFailure& e) {
    EXPECT_EQ(e.cause(), EngineFailure::Cause::kPoolExhausted);
  }
  // A failed request must leave the pool as it was, with no array taken on the way to the error.
  for (int h = 0; h < 5; ++h) EXPECT_NE(pool.holder(h).array, nullptr);
}

TEST(ReclaimArrays, PinnedHoldersAreKept) {
  ConditionalLikelihoodPool pool(1, 2, 4, 1, 3);
  const int a = pool.ClaimHolder();
  const int b = pool.ClaimHolder();
  for (int h : {a, b}) {
    pool.holder(h).array = pool.GetFreeArray();
    pool.holder(h).reclaimLevel = kReclaimToward;
  }
  // Both holders are equally eligible and a comes first in index order, so without the pin a would
  // be the first to lose its array.
  pool.Pin(a);
  ConditionalLikelihoodArray* fresh = pool.GetFreeArray();
  EXPECT_NE(pool.holder(a).array, nullptr);
  EXPECT_EQ(pool.holder(b).array, nullptr);
  EXPECT_NE(fresh, pool.holder(a).array);
  pool.Unpin(a);
}

// --- Holders ------------------------------------------------------------------------------------

TEST(Holders, HandedOutInIndexOrderAndReusedLastInFirstOut) {
  // The arguments are rate count, array count, holder count, pattern count and memory level, as
  // the checks on the array below confirm for the first four.
  ConditionalLikelihoodPool pool(2, 3, 4, 5, 1);
  EXPECT_EQ(pool.arrayCount(), 3);
  EXPECT_EQ(pool.freeArrayCount(), 3);
  EXPECT_EQ(pool.freeHolderCount(), 4);
  for (int expected = 0; expected < 4; ++expected) EXPECT_EQ(pool.ClaimHolder(), expected);
  ConditionalLikelihoodArray* a = pool.GetFreeArray();
  EXPECT_EQ(a->patternCount, 5);
  EXPECT_EQ(a->rateCount, 2);
  EXPECT_EQ(a->stateCount, 4);
  EXPECT_EQ(a->rescaleRank, 1);
  // 2 is released before 0, so 0 lies on top of the free stack and is claimed first.
  pool.ReleaseHolder(2);
  pool.ReleaseHolder(0);
  EXPECT_EQ(pool.ClaimHolder(), 0);
  EXPECT_EQ(pool.ClaimHolder(), 2);
  // A table that runs short grows rather than failing.
  EXPECT_EQ(pool.ClaimHolder(), 4);
  EXPECT_EQ(pool.holderCount(), 5);
}

TEST(Holders, ReleaseAndMakeDirtyRespectSharing) {
  ConditionalLikelihoodPool pool(1, 4, 4, 1, 2);
  const int h = pool.ClaimHolder();
  EXPECT_EQ(pool.holder(h).refCount, 1);
  ConditionalLikelihoodArray* array = pool.GetFreeArray();
  pool.holder(h).array = array;
  pool.holder(h).reclaimLevel = kReclaimBelow;
  pool.holder(h).refCount += 1;  // a second tree names it
  pool.holder(h).tempReserved = 1;

  // Shared: the node gets a fresh dirty holder; the other tree keeps the old one and its array.
  const int fresh = pool.MakeHolderDirty(h);
  EXPECT_NE(fresh, h);
  EXPECT_EQ(pool.holder(fresh).refCount, 1);
  EXPECT_EQ(pool.holder(fresh).array, nullptr);
  EXPECT_EQ(pool.holder(h).refCount, 1);
  EXPECT_EQ(pool.holder(h).array, array);
  // The temporary reservation is cleared on the old holder although the other tree goes on using
  // it.
  EXPECT_EQ(pool.holder(h).tempReserved, 0);

  // Unshared: same holder, array back on the free stack.
  const int freeBefore = pool.freeArrayCount();
  EXPECT_EQ(pool.MakeHolderDirty(h), h);
  EXPECT_EQ(pool.holder(h).array, nullptr);
  EXPECT_EQ(pool.holder(h).reclaimLevel, kReclaimNone);
  EXPECT_EQ(pool.freeArrayCount(), freeBefore + 1);
  // The array just given back is on top of the free stack, so it is the next one handed out. No
  // holder names it now, which lets the test attach it by hand below.
  EXPECT_EQ(pool.GetFreeArray(), array);

  // The last release frees the holder and its array.
  pool.holder(fresh).array = array;
  pool.holder(fresh).reserved = 1;
  pool.ReleaseHolder(fresh);
  EXPECT_EQ(pool.holder(fresh).refCount, 0);
  EXPECT_EQ(pool.holder(fresh).array, nullptr);
  EXPECT_EQ(pool.holder(fresh).reserved, 0);
  EXPECT_EQ(pool.GetFreeArray(), array);
  EXPECT_EQ(pool.ClaimHolder(), fresh);
}

// --- Tree-wide operations -----------------------------------------------------------------------

class TreeHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    data = engine_test::RandomData(8, 10, 3);
    // One internal node has two internal children; the others have a tip child.
    a = engine_test::ReadTree(
        *data, "(1:0.1,(2:0.1,3:0.1):0.1,((4:0.1,(5:0.1,6:0.1):0.1):0.1,(7:0.1,8:0.1):0.1):0.1);");
    b = engine_test::ReadTree(
        *data, "(1:0.1,(2:0.1,3:0.1):0.1,((4:0.1,(5:0.1,6:0.1):0.1):0.1,(7:0.1,8:0.1):0.1):0.1);");
  }

  static std::vector<TreeNode*> Internal(const Tree& t) {
    // The root sits in slot 0, the tips in slots 1 to taxonCount and the other internal nodes
    // after them. For 8 taxa that makes 6 internal nodes, slots 0 and 9 to 13, and 18 holders per
    // tree.
    std::vector<TreeNode*> nodes{t.nodes[0]};
    for (int i = t.taxonCount + 1; i < t.slotCount; ++i) nodes.push_back(t.nodes[i]);
    return nodes;
  }

  // Gives every holder of the tree an array.
  static void Attach(ConditionalLikelihoodPool& pool, const Tree& t) {
    for (TreeNode* n : Internal(t)) {
      for (int h : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
        // Filled holders are skipped, so a holder shared by two trees keeps its array, and a
        // second call fills only those emptied or replaced since.
        if (pool.holder(h).array == nullptr) pool.holder(h).array = pool.GetFreeArray();
      }
    }
  }

  std::unique_ptr<HKYData> data;
  std::unique_ptr<Tree> a, b;
};

TEST_F(TreeHolders, AssignGivesThreeSuccessiveHoldersRootFirst) {
  ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), 1);
  pool.AssignTreeHolders(*a);
  int expected = 0;
  for (TreeNode* n : Internal(*a)) {
    EXPECT_EQ(n->arrayBelow, expected++);
    EXPECT_EQ(n->arrayTowardFirst, expected++);
    EXPECT_EQ(n->arrayTowardLast, expected++);
  }
  // Tips get no holder, and -1 marks a missing handle.
  for (int i = 1; i <= a->taxonCount; ++i) EXPECT_EQ(a->nodes[i]->arrayBelow, -1);
}

TEST_F(TreeHolders, CopySharesAndReleaseReturns) {
  ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), 1);
  pool.AssignTreeHolders(*a);
  pool.AssignTreeHolders(*b);
  const int freeHolders = pool.freeHolderCount();
  // The destination comes first, then the source. Passing true gives back the handles b already
  // holds before it takes over those of a; that is where the 18 free holders come from, 3 for each
  // of 6 internal nodes.
  pool.CopyTreeHolders(*b, *a, true);
  EXPECT_EQ(pool.freeHolderCount(), freeHolders + 18);
  for (TreeNode* n : Internal(*b)) {
    const TreeNode* m = a->nodes[n->number];
    EXPECT_EQ(n->arrayBelow, m->arrayBelow);
    EXPECT_EQ(n->arrayTowardFirst, m->arrayTowardFirst);
    EXPECT_EQ(n->arrayTowardLast, m->arrayTowardLast);
    EXPECT_EQ(pool.holder(n->arrayBelow).refCount, 2);
  }
  pool.ReleaseTreeHolders(*b);
  for (TreeNode* n : Internal(*b)) {
    EXPECT_EQ(n->arrayBelow, -1);
    EXPECT_EQ(n->arrayTowardFirst, -1);
    EXPECT_EQ(n->arrayTowardLast, -1);
    // Releasing b only takes its reference away, so the holder goes back to the single reference
    // of a.
    EXPECT_EQ(pool.holder(a->nodes[n->number]->arrayTowardLast).refCount, 1);
  }
  // Copying into a tree without handles adds references only.
  pool.CopyTreeHolders(*b, *a, false);
  EXPECT_EQ(pool.holder(a->root->arrayBelow).refCount, 2);
}

TEST_F(TreeHolders, MakeTreeDirtyLeavesTheSharingTreeIntact) {
  ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), 1);
  pool.AssignTreeHolders(*a);
  Attach(pool, *a);
  pool.CopyTreeHolders(*b, *a, false);
  b->logLikelihood = -5.0;
  pool.MakeTreeDirty(*b);
  // -1.0 is the value left behind when the tree is made dirty, in place of the likelihood set
  // above.
  EXPECT_EQ(b->logLikelihood, -1.0);
  std::set<int> seen;
  for (TreeNode* n : Internal(*b)) {
    for (int h : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
      EXPECT_EQ(pool.holder(h).array, nullptr);
      EXPECT_EQ(pool.holder(h).refCount, 1);
      // Insertion fails on a repeated index, so this proves that no two handles of b name the same
      // holder.
      EXPECT_TRUE(seen.insert(h).second);
    }
    const TreeNode* m = a->nodes[n->number];
    for (int h : {m->arrayBelow, m->arrayTowardFirst, m->arrayTowardLast}) {
      EXPECT_NE(pool.holder(h).array, nullptr);
      EXPECT_EQ(pool.holder(h).refCount, 1);
      EXPECT_EQ(seen.count(h), 0u);
    }
  }
}

TEST_F(TreeHolders, DropUnsharedArraysTouchesOnlyUnsharedNonRootHolders) {
  ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), 1);
  pool.AssignTreeHolders(*a);
  Attach(pool, *a);
  pool.CopyTreeHolders(*b, *a, false);
  b->logLikelihood = -7.0;
  const int freeArrays = pool.freeArrayCount();
  pool.DropUnsharedArrays(*b);
  // After the copy each holder has two references, so nothing qualifies and no array comes back.
  EXPECT_EQ(pool.freeArrayCount(), freeArrays);

  // Give the offspring unshared arrays at one internal node and at the root.
  TreeNode* n = b->nodes[11];
  n->arrayBelow = pool.MakeHolderDirty(n->arrayBelow);
  b->root->arrayBelow = pool.MakeHolderDirty(b->root->arrayBelow);
  Attach(pool, *b);
  const int before = pool.freeArrayCount();
  pool.DropUnsharedArrays(*b);
  // Attach filled two new holders, at node 11 and at the root, but only the one at node 11 comes
  // back because the root is exempt.
  EXPECT_EQ(pool.freeArrayCount(), before + 1);
  EXPECT_EQ(pool.holder(n->arrayBelow).array, nullptr);
  EXPECT_NE(pool.holder(b->root->arrayBelow).array, nullptr);
  EXPECT_EQ(b->logLikelihood, -7.0);
}

TEST_F(TreeHolders, ReservationsFollowTheMemoryLevel) {
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), level);
    pool.AssignTreeHolders(*a);
    Attach(pool, *a);
    pool.ReserveBestArrays(*a);
    for (TreeNode* n : Internal(*a)) {
      // Level 3 reserves only where both children are internal, which in this tree is a single
      // node. Levels 0 to 2 reserve the below holder of each internal node except the root.
      const bool twoInternal =
          n->parent != nullptr && n->firstChild->IsInternal() && n->lastChild->IsInternal();
      const bool expected = n->parent != nullptr && (level < 3 || twoInternal);
      EXPECT_EQ(pool.holder(n->arrayBelow).reserved, expected ? 1 : 0) << "node " << n->number;
      EXPECT_EQ(pool.holder(n->arrayTowardFirst).reserved, 0);
    }
    // Starts from a different level so that a change to kReclaimBelow shows. Unreserving makes
    // that change at levels 2 and 3 for each non-root node, including those never reserved at
    // level 3, and leaves the level alone at 0 and 1.
    for (TreeNode* n : Internal(*a)) pool.holder(n->arrayBelow).reclaimLevel = kReclaimToward;
    pool.UnreserveArrays(*a);
    for (TreeNode* n : Internal(*a)) {
      EXPECT_EQ(pool.holder(n->arrayBelow).reserved, 0);
      if (n->parent == nullptr) continue;
      EXPECT_EQ(pool.holder(n->arrayBelow).reclaimLevel,
                level > 1 ? kReclaimBelow : kReclaimToward);
    }
  }
}

TEST_F(TreeHolders, ClearTempReservationsSkipsTheRootAndBelowArraysAtLowLevels) {
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), level);
    pool.AssignTreeHolders(*a);
    for (TreeNode* n : Internal(*a)) {
      for (int h : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
        pool.holder(h).tempReserved = 1;
      }
    }
    pool.ClearTempReservations(*a);
    for (TreeNode* n : Internal(*a)) {
      const bool root = n->parent == nullptr;
      // Below holders lose the temporary reservation only at levels 2 and 3, toward holders at
      // each level, and the root keeps all three.
      EXPECT_EQ(pool.holder(n->arrayBelow).tempReserved, root || level <= 1 ? 1 : 0);
      EXPECT_EQ(pool.holder(n->arrayTowardFirst).tempReserved, root ? 1 : 0);
      EXPECT_EQ(pool.holder(n->arrayTowardLast).tempReserved, root ? 1 : 0);
    }
  }
}

// Before workers share the pool: a dirty holder the tree shares becomes its own, a filled shared
// one stays shared; while concurrent, reclaiming takes only arrays no other tree names, and
// reclaims them as usual again afterwards.
TEST_F(TreeHolders, ConcurrentUseKeepsSharedHoldersFilled) {
  ConditionalLikelihoodPool pool(1, 60, 60, data->ColumnCount(), 0);
  pool.AssignTreeHolders(*a);
  Attach(pool, *a);
  TreeNode* const dirtyNode = a->nodes[a->taxonCount + 1];
  // Nothing is shared yet, so the holder is emptied in place and keeps its index. The copy that
  // follows then makes both trees name this one empty holder.
  EXPECT_EQ(pool.MakeHolderDirty(dirtyNode->arrayBelow), dirtyNode->arrayBelow);
  pool.CopyTreeHolders(*b, *a, false);
  pool.UnshareDirtyHolders(*b);
  for (TreeNode* n : Internal(*b)) {
    const TreeNode* m = a->nodes[n->number];
    if (n->number == dirtyNode->number) {
      EXPECT_NE(n->arrayBelow, m->arrayBelow);
      EXPECT_EQ(pool.holder(n->arrayBelow).refCount, 1);
      EXPECT_EQ(pool.holder(m->arrayBelow).refCount, 1);
    } else {
      EXPECT_EQ(n->arrayBelow, m->arrayBelow);
    }
    EXPECT_EQ(n->arrayTowardLast, m->arrayTowardLast);
  }
  for (TreeNode* n : Internal(*a)) {
    for (int h : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
      if (pool.holder(h).array != nullptr) pool.holder(h).reclaimLevel = kReclaimToward;
    }
  }
  // Only the holders of a that b does not share (none: only dirtyNode's was unshared and it has no
  // array) could go, so the pool runs dry.
  while (pool.freeArrayCount() > 0) pool.GetFreeArray();
  pool.SetConcurrent(true);
  // All 17 filled holders are marked eligible but have two references, so concurrent mode refuses
  // them. The same request succeeds once the mode is off, which shows that sharing alone blocked
  // it.
  EXPECT_THROW(pool.GetFreeArray(), EngineFailure);
  pool.SetConcurrent(false);
  EXPECT_NE(pool.GetFreeArray(), nullptr);
}

}  // namespace
}  // namespace tovek
