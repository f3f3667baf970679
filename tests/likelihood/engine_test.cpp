/*
 * Checks the likelihood engine by scoring small trees under changing memory budgets, team sizes,
 * failures and set-up paths, each test once per available kernel variant. A test applies a model
 * kind, builds data, model and tree, gives the tree holders from the engine's pool, then scores
 * it. After a change of length or model, the arrays that depend on it must be made dirty before
 * the next score. Results are compared with another run of the engine or with a plain pruning sum
 * that uses none of its arrays.
 */
#include "likelihood/engine.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/engine_test_util.h"
#include "tree/likelihood_service.h"

namespace tovek {
namespace {

using engine_test::ApplyKind;
using engine_test::VariantTest;

// A population of trees over one data set: the first read from a description, the others
// copies sharing its holders, each with its own model values.
struct Population {
  // Members are destroyed in reverse order: first the trees, then the models they point to, then
  // the data they were read from.
  std::unique_ptr<HKYData> data;
  std::vector<std::unique_ptr<Model>> models;
  std::vector<std::unique_ptr<Tree>> trees;
};

// Equal arguments give an equal population, since both random generators start from the seed; the
// memory test relies on this to replay one course on fresh trees. The kind is applied first
// because models and engine plans follow the current settings.
Population MakePopulation(int taxa, int sites, int size, unsigned seed) {
  ApplyKind(engine_test::kGtrIG4);
  Population p;
  p.data = engine_test::RandomData(taxa, sites, seed);
  const std::string text = engine_test::RandomTreeText(taxa, seed + 1);
  for (int k = 0; k < size; ++k) {
    p.models.push_back(std::make_unique<Model>());
    engine_test::SetTestValues(*p.models.back());
    // Every tree is read from the same text, so all start with the same shape and lengths. Holders
    // are shared only later, in RunCourse.
    p.trees.push_back(engine_test::ReadTree(*p.data, text));
    // The tree holds a plain pointer. Each Model has its own heap block, so growth of the vector
    // does not move it.
    p.trees.back()->model = p.models.back().get();
  }
  return p;
}

// A fixed course of changes and scorings, as the search makes them: copies share the first
// tree's holders, then each round changes one branch of every tree (or, now and then, its model)
// and scores it at the root or at the changed branch's parent, with the best tree's arrays
// reserved. Returns every score in order.
std::vector<double> RunCourse(LikelihoodEngine& engine, Population& p, int rounds) {
  std::vector<double> scores;
  Tree& first = *p.trees[0];
  engine.AssignTreeHolders(first);
  scores.push_back(engine.Score(first, 0));
  for (size_t k = 1; k < p.trees.size(); ++k) {
    // The first tree was scored before this loop, so the copies share arrays that are already
    // computed. Lengths and model values are still equal, so its score is theirs too.
    engine.CopyTreeHolders(*p.trees[k], first, false);
    p.trees[k]->logLikelihood = first.logLikelihood;
  }
  int best = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < p.trees.size(); ++k) {
      Tree& tree = *p.trees[k];
      // Walks over the branches in a fixed but scattered order and never picks slot 0, the root,
      // which has no branch. With 22 slots, round 2 and tree 3 give (14 + 15) % 21 = 8, so slot 9.
      const int slot = 1 + static_cast<int>((round * 7 + k * 5) % (tree.slotCount - 1));
      TreeNode* node = tree.nodes[slot];
      // The model changes when round + k is 4, 9 and so on, first for tree 3 in round 1, where
      // alpha becomes 0.4. A new alpha alters the transition matrices of every branch, so the
      // whole tree is made dirty.
      if ((round + k) % 5 == 4) {
        const double alpha = 0.3 + 0.1 * static_cast<double>(round % 4);
        p.models[k]->SetAlpha(alpha);
        engine.MakeTreeDirty(tree);
        scores.push_back(engine.Score(tree, 0));
      } else {
        // The factor is 0.95, 1.05 or 1.15, so the length always changes and stays positive.
        node->branchLength *= 1.0 + 0.1 * static_cast<double>((round + k) % 3) - 0.05;
        // Must follow the length change and precede the score, which would otherwise use arrays
        // computed with the old length.
        engine.SweepDirtyFrom(tree, node, nullptr);
        // The likelihood does not depend on the node where it is summed. Odd rounds use the
        // branch's parent, so arrays pointing away from the root are exercised as well.
        scores.push_back(engine.Score(tree, (round % 2 == 0) ? 0 : node->parent->number));
      }
      if (engine.MemoryLevel() > 0) engine.ClearTempReservations(tree);
    }
    if (engine.MemoryLevel() > 0) {
      // The old best tree gives up its reservation before a new one is chosen. Otherwise reserved
      // arrays would pile up as the best changes, and a tight pool would run short.
      engine.UnreserveArrays(*p.trees[best]);
      for (size_t k = 0; k < p.trees.size(); ++k) {
        // The strict comparison keeps the present best on a tie.
        if (p.trees[k]->logLikelihood > p.trees[best]->logLikelihood) best = static_cast<int>(k);
      }
      engine.ReserveBestArrays(*p.trees[best]);
    }
  }
  // With every tree's holders returned, the caller can compare the free counts with the totals to
  // find a leak.
  for (auto& tree : p.trees) engine.ReleaseTreeHolders(*tree);
  return scores;
}

using MemoryLevels = VariantTest;

// Replays one course under ever smaller array budgets and expects the scores of a roomy engine.
// Memory may decide how often an array is recomputed, but not the result.
TEST_P(MemoryLevels, EveryLevelAndATightBudgetGiveTheSameScores) {
  const int taxa = 12, sites = 120, size = 4, rounds = 6;
  const int internal = taxa - 2;
  Population reference = MakePopulation(taxa, sites, size, 31);
  // With 10 internal nodes and 4 trees this gives 3 * 10 * 4 * 2 = 240 arrays, twice the 120 that
  // all trees need without sharing.
  LikelihoodEngine roomy(
      *reference.data,
      engine_test::Plan(*reference.data, 0, 3 * internal * size * 2, 6 * internal * size));
  const std::vector<double> expected = RunCourse(roomy, reference, rounds);

  const MemoryThresholds t = ComputeMemoryThresholds(taxa, size);
  struct Budget {
    int level;
    long long arrays;
  };
  // The first budget is exactly 120 arrays at level 0. The others start from the computed
  // thresholds, and the last leaves only one array above that of level 3.
  const Budget budgets[] = {
      {0, 3 * internal * size}, {1, t.level1}, {2, t.level2}, {3, t.level3 + 6}, {3, t.level3 + 1}};
  for (const Budget& b : budgets) {
    SCOPED_TRACE("level " + std::to_string(b.level) + " with " + std::to_string(b.arrays) +
                 " arrays");
    // A fresh population is needed for each budget, because the course changes branch lengths and
    // alphas for good.
    Population p = MakePopulation(taxa, sites, size, 31);
    LikelihoodEngine engine(*p.data, engine_test::Plan(*p.data, b.level, static_cast<int>(b.arrays),
                                                       6 * internal * size));
    const std::vector<double> scores = RunCourse(engine, p, rounds);
    ASSERT_EQ(scores.size(), expected.size());
    for (size_t i = 0; i < scores.size(); ++i) {
      // The tolerance is relative: a score near -2000 may differ by 2e-6.
      EXPECT_NEAR(scores[i], expected[i], 1e-9 * std::fabs(expected[i])) << "score " << i;
    }
    // 16 is the threshold a new engine starts with, so this shows that no recovery lowered it
    // during the course.
    EXPECT_EQ(engine.evaluator().rescaleThreshold(), 16) << "no failure was needed";
    // Without a reclaim at these levels the budget would not have been tight, and equal scores
    // would prove little.
    if (b.level >= 2) {
      EXPECT_GT(engine.pool().reclaimCount(), 0);
    }
    EXPECT_EQ(engine.pool().freeArrayCount(), engine.pool().arrayCount());
    EXPECT_EQ(engine.pool().freeHolderCount(), engine.pool().holderCount());
  }
}

using Threads = VariantTest;

TEST_P(Threads, ScoresDerivativesAndBranchPassesAreBitwiseTheSameForAnyTeamSize) {
  Population p = MakePopulation(12, 3000, 1, 41);
  Tree& tree = *p.trees[0];
  std::vector<double> lengths;
  // The branch pass below changes the lengths, so they are kept here and restored for each team
  // size.
  for (int k = 1; k < tree.slotCount; ++k) lengths.push_back(tree.nodes[k]->branchLength);
  const int teamBefore = omp_get_max_threads();
  // At 16 patterns per thread, a team of 15 needs only 240 patterns, so the 3000 columns leave
  // enough work to split among large teams.
  SetKernelMinPatternsPerThread(16);
  std::vector<double> reference;
  // Odd team sizes split the patterns unevenly; 15 is every processor of the usual test machine.
  for (int threads : {1, 2, 3, 4, 7, 8, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    omp_set_num_threads(threads);
    for (int k = 1; k < tree.slotCount; ++k) tree.nodes[k]->branchLength = lengths[k - 1];
    auto engine = engine_test::RoomyEngine(*p.data, 1);
    engine->AssignTreeHolders(tree);
    std::vector<double> values{engine->Score(tree, 0)};
    // Every third slot from 1 on covers tip branches and internal branches without taking them
    // all.
    for (int m = 1; m < tree.slotCount; m += 3) {
      const BranchDerivatives d = engine->GetBranchDerivatives(tree, tree.nodes[m]);
      values.push_back(d.first);
      values.push_back(d.second);
    }
    // Slot taxonCount + 2 is an internal node other than the root, so this score needs arrays that
    // point towards it from above.
    values.push_back(engine->Score(tree, tree.taxonCount + 2));
    // A pass of Newton steps on sum tables, whose sums are reduced over the team as well (on a few
    // team sizes only: a pass forks a team for every step, which is slow on a busy machine).
    if (threads == 1 || threads == 3 || threads == 8) {
      EngineBranchSource source(*engine);
      BranchOptimizer optimizer(source);
      values.push_back(optimizer.OptimizeAllBranches(tree, 1e-3));
      for (int k = 1; k < tree.slotCount; ++k) values.push_back(tree.nodes[k]->branchLength);
      values.push_back(engine->Score(tree, 0));
    }
    engine->ReleaseTreeHolders(tree);
    // The team of one runs first and becomes the reference. It includes the branch pass, so its
    // list is the longest.
    if (reference.empty()) {
      reference = values;
    } else {
      // Teams that skip the branch pass have a shorter list. Its values are appended last, so the
      // shorter list still lines up with the start of the reference.
      ASSERT_LE(values.size(), reference.size());
      for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], reference[i]) << i;
    }
  }
  SetKernelMinPatternsPerThread(0);
  // The OpenMP team size outlasts the test, so the value saved at the start is put back for the
  // tests that follow.
  omp_set_num_threads(teamBefore);
}

// --- Failures and recovery ----------------------------------------------------------------------

// 18 taxa: a balanced subtree of 16 (whose Below arrays reach rank 14 at depth 3 and 30 at depth 4)
// and two tips at the root, under a one-rate model; every column cycles through the four states
// over the 16 taxa, so each pattern needs a dozen changes inside the subtree.
struct UnderflowCase {
  std::unique_ptr<HKYData> data;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

UnderflowCase MakeUnderflowCase(double length) {
  ApplyKind({"equal", "1rate", "none", "none", 1});
  UnderflowCase c;
  std::vector<std::string> rows(18, std::string(4, 'A'));
  // Taxon i and column j get letter (i + j) % 4: the sixth taxon (i = 5) has T in column 2.
  // Neighbours always differ, so every pair of tips needs a change. Rows 17 and 18 stay all A.
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 4; ++j) rows[i][j] = "ACGT"[(i + j) % 4];
  }
  c.data = engine_test::DataFromRows(rows);
  c.model = std::make_unique<Model>();
  auto pair = [&](int a, int b) {
    return "(" + std::to_string(a) + ":L," + std::to_string(b) + ":L):L";
  };
  // Quarter q joins two pairs of consecutive taxa: quarter 1 holds (5,6) and (7,8).
  std::string quarter[4];
  for (int q = 0; q < 4; ++q)
    quarter[q] = "(" + pair(4 * q + 1, 4 * q + 2) + "," + pair(4 * q + 3, 4 * q + 4) + "):L";
  std::string text = "(((" + quarter[0] + "," + quarter[1] + "):L,(" + quarter[2] + "," +
                     quarter[3] + "):L):L,17:L,18:L);";
  // L only marks the place of a length. The text put in contains no L, so the search can go on
  // from the same position and comes to an end.
  for (size_t pos = text.find('L'); pos != std::string::npos; pos = text.find('L', pos)) {
    text.replace(pos, 1, "0.1");
  }
  c.tree = engine_test::ReadTree(*c.data, text);
  // Set after reading, which would raise them to the smallest length a description may give.
  for (int i = 1; i < c.tree->slotCount; ++i) c.tree->nodes[i]->branchLength = length;
  c.tree->model = c.model.get();
  return c;
}

using Failures = VariantTest;

// Very short branches make each change cost a factor of about 1e-14, too small for the first
// threshold. One recovery must be enough, and the score must still agree with the pruning sum.
TEST_P(Failures, ARescalingFailureIsRecoveredWithALowerThreshold) {
  engine_test::TempWorkingDir dir;
  UnderflowCase c = MakeUnderflowCase(1e-14);
  auto engine = engine_test::RoomyEngine(*c.data, 1);
  engine->AssignTreeHolders(*c.tree);
  const double score = engine->Score(*c.tree, 0);
  // One recovery takes the threshold from 16 to 14, the rank reached at depth 3, before the
  // product at depth 4 reaches rank 30.
  EXPECT_EQ(engine->evaluator().rescaleThreshold(), 14);
  EXPECT_EQ(engine->counts().recoveries, 1);
  // The engine writes nothing into the working directory; the search reports the lowering.
  EXPECT_EQ(dir.Read("rescale.log"), "");
  EXPECT_NEAR(score, engine_test::PruningLogLikelihood(*c.tree, *c.model, *c.data),
              1e-9 * std::fabs(score));
  // Four patterns with twelve changes each, at ln(1e-14) of about -32, come to roughly -1550. The
  // bound confirms that the case really is this extreme.
  EXPECT_LT(score, -1000.0);
}

// Score catches failures and tries again, but not without end. Two different causes, hopeless
// rescaling and a pool of 3 arrays, must both stop after eight recoveries.
TEST_P(Failures, TheEighthCaughtFailureEndsTheRun) {
  struct Case {
    const char* name;
    double length;  // 1e-30: mismatches have probability 0, so every rescaling fails
    int arrays;     // too few: nothing left to reclaim
  };
  const Case cases[] = {{"underflow", 1e-30, 60}, {"empty pool", 0.1, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine_test::TempWorkingDir dir;
    UnderflowCase c = MakeUnderflowCase(k.length);
    LikelihoodEngine engine(*c.data, engine_test::Plan(*c.data, 3, k.arrays, 60));
    engine.AssignTreeHolders(*c.tree);
    try {
      engine.Score(*c.tree, 0);
      FAIL() << "no error";
    } catch (const ErrorException& e) {
      // The text is the same for both cases, whichever kind of failure used up the recoveries.
      EXPECT_EQ(e.message(), std::string("Problem with rescaling in branchlength optimization.  "
                                         "Please report this error to ") +
                                 kReportContact + ".");
    }
    // Each recovery lowers the threshold by 2, so eight of them take it from 16 to 0.
    EXPECT_EQ(engine.evaluator().rescaleThreshold(), 0);
    EXPECT_EQ(engine.counts().recoveries, 8);
    EXPECT_EQ(dir.Read("rescale.log"), "");
  }
}

// Unlike Score, GetBranchDerivatives does not recover by itself: the EngineFailure reaches the
// caller with its cause, and the threshold stays at 16.
TEST_P(Failures, DerivativesLeaveEngineFailuresToTheCaller) {
  UnderflowCase c = MakeUnderflowCase(0.1);
  LikelihoodEngine engine(*c.data, engine_test::Plan(*c.data, 3, 3, 60));
  engine.AssignTreeHolders(*c.tree);
  try {
    engine.GetBranchDerivatives(*c.tree, c.tree->nodes[5]);
    FAIL() << "no engine error";
  } catch (const EngineFailure& e) {
    EXPECT_EQ(e.cause(), EngineFailure::Cause::kPoolExhausted);
  }
  EXPECT_EQ(engine.evaluator().rescaleThreshold(), 16);
}

// A score that is not a number is never handed on: it stops the run, naming the computation.
TEST_P(Failures, ANonFiniteScoreIsAnInternalErrorNamingTheStep) {
  UnderflowCase c = MakeUnderflowCase(0.1);
  auto engine = engine_test::RoomyEngine(*c.data, 1);
  engine->AssignTreeHolders(*c.tree);
  // The NaN length spreads through the transition matrices into the final sum, where it has to be
  // noticed.
  c.tree->nodes[3]->branchLength = std::nan("");
  try {
    engine->Score(*c.tree, 0);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    // A find result of 0 means the message begins with these words; what follows is left open.
    EXPECT_EQ(std::string(e.what()).find("the sum of the site likelihoods of a tree gave "), 0u)
        << e.what();
  }
}

// --- The engine as the run sees it --------------------------------------------------------------

using Lifecycle = VariantTest;

TEST_P(Lifecycle, CreatedFromTheSettings) {
  Population p = MakePopulation(8, 40, 2, 51);
  VornConfig config;
  config.megsclamemory = 1.0;
  config.availablememory = -1.0;
  std::unique_ptr<LikelihoodEngine> engine;
  {
    engine_test::CapturedScreen screen;
    engine = LikelihoodEngine::Create(config, *p.data, 2);
    EXPECT_NE(screen.text().find("Memlevel= 0"), std::string::npos);
  }
  EXPECT_EQ(engine->evaluator().rescaleThreshold(), 16);
  EXPECT_EQ(engine->MemoryLevel(), 0);
  // Eight taxa have 6 internal nodes, so two trees need 3 * 6 * 2 = 36 arrays. The holders are
  // twice as many, 72.
  EXPECT_EQ(engine->pool().arrayCount(), 3 * 6 * 2);
  EXPECT_EQ(engine->pool().holderCount(), 6 * 6 * 2);
  Tree& tree = *p.trees[0];
  engine->AssignTreeHolders(tree);
  // Holders of a fresh pool are handed out from 0, and the root's Below array gets the first.
  EXPECT_EQ(tree.root->arrayBelow, 0);
  const double score = engine->Score(tree, 0);
  EXPECT_EQ(tree.logLikelihood, score);
  EXPECT_NEAR(score, engine_test::PruningLogLikelihood(tree, *p.models[0], *p.data),
              1e-9 * std::fabs(score));
  tree.ScaleAllBranchLengths(2.0);
  // Scaling replaces the stored score by -1, as it no longer fits the lengths. The arrays are a
  // separate matter, so MakeTreeDirty must still be called.
  EXPECT_EQ(tree.logLikelihood, -1.0);
  engine->MakeTreeDirty(tree);
  EXPECT_EQ(engine->pool().holder(tree.root->arrayBelow).array, nullptr);
  engine->ReleaseTreeHolders(tree);
  engine.reset();
}

TEST_P(Lifecycle, DroppedArraysAreRecomputedWithTheSameScore) {
  Population p = MakePopulation(9, 60, 2, 61);
  auto engine = engine_test::RoomyEngine(*p.data, 2);
  Tree& parent = *p.trees[0];
  Tree& offspring = *p.trees[1];
  engine->AssignTreeHolders(parent);
  const double score = engine->Score(parent, 0);
  engine->CopyTreeHolders(offspring, parent, false);
  offspring.logLikelihood = score;
  const int freeArrays = engine->pool().freeArrayCount();
  engine->DropUnsharedArrays(offspring);
  // Right after the copy every holder is shared with the parent, so there is nothing to drop.
  EXPECT_EQ(engine->pool().freeArrayCount(), freeArrays);

  TreeNode* node = offspring.nodes[offspring.taxonCount + 2];
  node->branchLength *= 3.0;
  engine->SweepDirtyFrom(offspring, node, nullptr);
  const double changed = engine->Score(offspring, 0);
  int unshared = 0;
  // Counts the computed arrays that belong to the offspring alone. The loop starts after the tips
  // and leaves out the root in slot 0; the drop must free exactly this many.
  for (int i = offspring.taxonCount + 1; i < offspring.slotCount; ++i) {
    const TreeNode* n = offspring.nodes[i];
    for (int h : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
      if (engine->pool().holder(h).refCount == 1 && engine->pool().holder(h).array != nullptr) {
        ++unshared;
      }
    }
  }
  EXPECT_GT(unshared, 0);
  const int before = engine->pool().freeArrayCount();
  engine->DropUnsharedArrays(offspring);
  EXPECT_EQ(engine->pool().freeArrayCount(), before + unshared);
  EXPECT_EQ(offspring.logLikelihood, changed);
  engine->ResetCounts();
  EXPECT_EQ(engine->Score(offspring, 0), changed);
  // The drop kept the stored score, but scoring again has to recompute Below arrays and must reach
  // exactly the same value.
  EXPECT_GT(engine->counts().below, 0);
  engine->ResetCounts();
  EXPECT_EQ(engine->Score(parent, 0), score);
  // The parent's arrays were shared or its own, so the offspring's drop left them alone and
  // nothing is recomputed.
  EXPECT_EQ(engine->counts().below + engine->counts().towardFirst + engine->counts().towardLast, 0);
}

// The four suite names are aliases of one fixture, and gtest needs an instantiation for each of
// them to run its tests.
INSTANTIATE_TEST_SUITE_P(Kernels, MemoryLevels, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, Threads, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, Failures, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, Lifecycle, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);

}  // namespace
}  // namespace tovek
