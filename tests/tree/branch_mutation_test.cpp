/*
 * Exercises MutateBranchLengths by replaying its random draws and by counting outcomes over many
 * calls. Because the generator is seeded by number, a test can seed it, draw the numbers the
 * mutation is about to draw, seed it again with the same value and then make the call, so the
 * expected branches and factors are known beforehand. A recording engine stands in where the test
 * must see which nodes are reported dirty, and elsewhere a null engine is passed. The remaining
 * tests compare frequencies, bounds and counts with what the settings imply.
 */
#include "tree/branch_mutation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/random.h"
#include "model/deviates.h"
#include "tree/likelihood_service.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::MakeData;

// Counts what the mutation asks the engine to make dirty.
class SweepRecorder : public LikelihoodService {
 public:
  int MakeHolderDirty(int handle) override { return handle; }
  // Both overrides set the likelihood to -1.0, the same value the mutation leaves when it runs
  // without an engine.
  void MakeTreeDirty(Tree& tree) override {
    ++wholeTree;
    tree.logLikelihood = -1.0;
  }
  void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) override {
    // Kept in call order with repeats, so the list can be compared directly with the branches
    // drawn.
    swept.push_back(node->number);
    EXPECT_EQ(from, nullptr);
    tree.logLikelihood = -1.0;
  }
  std::vector<int> swept;
  int wholeTree = 0;
};

class BranchMutationTest : public ::testing::Test {
 protected:
  BranchMutationSettings settings_;
};

// Slot 0 is skipped, so the length of node i lands at index i - 1 and a tree gives slotCount - 1
// entries.
std::vector<double> Lengths(const Tree& tree) {
  std::vector<double> out;
  for (int i = 1; i < tree.slotCount; ++i) out.push_back(tree.nodes[i]->branchLength);
  return out;
}

TEST_F(BranchMutationTest, OneCallInTwentyScalesTheWholeTree) {
  RandomGenerator random;
  std::mt19937 rng(1);
  auto data = MakeData(20);
  auto tree = testing::RandomTree(*data, rng);
  const int branches = tree->slotCount - 1;
  settings_.meanChanges = 2.0;
  settings_.gammaShape = 50.0;
  const std::vector<double> original = Lengths(*tree);
  std::uniform_int_distribution<int> seeds(1, 2147483646);
  int whole = 0;
  const int calls = 4000;
  for (int call = 0; call < calls; ++call) {
    // Factors from thousands of calls would otherwise pile up and push lengths to the bounds,
    // where after / before no longer equals the factor drawn.
    for (int i = 1; i < tree->slotCount; ++i) tree->nodes[i]->branchLength = original[i - 1];
    const int seed = seeds(rng);
    random.Seed(seed);
    // Peeks at the first uniform, which decides between scaling everything and changing single
    // branches. The second Seed rewinds the generator so that the mutation draws the same number.
    const bool scaleAll = random.Next() < 0.05;
    random.Seed(seed);
    const std::vector<double> before = Lengths(*tree);
    // Any value other than -1.0 will do: the check after the call shows that the mutation resets
    // it even with no engine.
    tree->logLikelihood = -5.0;
    const int changed = MutateBranchLengths(*tree, settings_, nullptr, random);
    EXPECT_EQ(tree->logLikelihood, -1.0);
    ASSERT_GE(changed, 1);
    const std::vector<double> after = Lengths(*tree);
    if (scaleAll) {
      ++whole;
      EXPECT_EQ(changed, branches);
      // The factor is one gamma draw of the settings' shape, right after the first uniform.
      random.Seed(seed);
      random.Next();
      EXPECT_NEAR(after[0] / before[0], GammaMultiplier(50.0, random), 1e-12);
      for (int i = 1; i < branches; ++i) {
        EXPECT_NEAR(after[i] / before[i], after[0] / before[0], 1e-12);
      }
    } else {
      // A partial change must stay below the branch count, since here a return of all branches
      // stands for the scaled tree.
      ASSERT_LT(changed, branches);
      int differ = 0;
      // Each comparison adds 0 or 1. A branch drawn twice counts twice in changed but once here,
      // hence the upper limit instead of equality.
      for (int i = 0; i < branches; ++i) differ += after[i] != before[i];
      EXPECT_GE(differ, 1);
      EXPECT_LE(differ, changed);
    }
  }
  // The standard deviation is sqrt(0.05 * 0.95 / 4000), about 0.0034, so the tolerance is roughly
  // 3.5 of them.
  EXPECT_NEAR(static_cast<double>(whole) / calls, 0.05, 0.012);
}

TEST_F(BranchMutationTest, CountsFollowTheBinomialWithoutZero) {
  RandomGenerator random;
  std::mt19937 rng(2);
  auto data = MakeData(26);  // 49 branches
  auto tree = testing::RandomTree(*data, rng);
  const int b = tree->slotCount - 1;
  settings_.meanChanges = 1.0;
  settings_.gammaShape = 1000.0;
  random.Seed(31);
  std::vector<int> histogram(b + 1, 0);
  int partial = 0;
  for (int call = 0; call < 20000; ++call) {
    const int k = MutateBranchLengths(*tree, settings_, nullptr, random);
    ASSERT_GE(k, 1);
    // Whole-tree scalings return b and are left out. A binomial count of 49 with mean 1 is too
    // rare to matter.
    if (k == b) continue;
    ++histogram[k];
    ++partial;
  }
  // Binomial(b, 1/b) conditioned on at least one success.
  const double p = 1.0 / b;
  // With b = 49 this is about 0.364, so the conditioned probabilities are the plain ones divided
  // by 0.636.
  const double zero = std::pow(1 - p, b);
  for (int k = 1; k <= 3; ++k) {
    const double pmf =
        std::exp(std::lgamma(b + 1.0) - std::lgamma(k + 1.0) - std::lgamma(b - k + 1.0)) *
        std::pow(p, k) * std::pow(1 - p, b - k) / (1 - zero);
    EXPECT_NEAR(static_cast<double>(histogram[k]) / partial, pmf, 0.015) << "k " << k;
  }
  // The expected shares of one and two changes are about 0.58 and 0.29, together 0.88.
  EXPECT_GT(histogram[1] + histogram[2], 0.85 * partial);
}

TEST_F(BranchMutationTest, LengthsAreClampedExactlyAtTheBounds) {
  RandomGenerator random;
  auto data = MakeData(12);
  std::mt19937 rng(3);
  settings_.meanChanges = 5.0;
  settings_.gammaShape = 1.0;  // wide factors
  random.Seed(77);
  int atMin = 0;
  int atMax = 0;
  for (int rep = 0; rep < 40; ++rep) {
    auto tree = testing::RandomTree(*data, rng);
    // Odd nodes start a factor of 2 above the lower bound and even ones a factor of 1.11 below the
    // upper, so wide factors soon cross both.
    for (int i = 1; i < tree->slotCount; ++i) tree->nodes[i]->branchLength = i % 2 ? 2e-8 : 9.0;
    for (int call = 0; call < 5; ++call) MutateBranchLengths(*tree, settings_, nullptr, random);
    for (double length : Lengths(*tree)) {
      EXPECT_GE(length, 1e-8);
      EXPECT_LE(length, 10.0);
      // Exact comparison is intended: a clamped length must be the bound itself, not a value near
      // it.
      atMin += length == 1e-8;
      atMax += length == 10.0;
    }
  }
  EXPECT_GT(atMin, 0);
  EXPECT_GT(atMax, 0);
}

// The draws in their documented order: one uniform, the binomial count (redrawn at 0), then per
// change a branch and its gamma factor. With three branches and every one changed, some branch is
// often drawn twice and then carries the product of two factors.
TEST_F(BranchMutationTest, DrawOrderAndRepeatedBranches) {
  RandomGenerator random;
  auto data = MakeData(3);
  settings_.meanChanges = 3.0;
  settings_.gammaShape = 4.0;
  SweepRecorder recorder;
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> seeds(1, 2147483646);
  int repeats = 0;
  for (int call = 0; call < 60; ++call) {
    const int seed = seeds(rng);
    Tree tree(*data, "(1:0.1,2:0.2,3:0.3);", true, false);
    std::vector<double> expected = Lengths(tree);
    std::vector<int> picks;
    random.Seed(seed);
    const bool scaleAll = random.Next() < 0.05;
    if (!scaleAll) {
      const int k = BinomialCount(3, 3.0, random);
      // A mean of 3 over three branches makes the success probability 1, so the count is certain.
      ASSERT_EQ(k, 3);
      for (int i = 0; i < k; ++i) {
        // Truncation maps the uniform to 0, 1 or 2; 0.5 gives 1, which is node 2.
        const int j = static_cast<int>(random.Next() * 3);
        picks.push_back(j + 1);
        expected[j] *= GammaMultiplier(4.0, random);
      }
    }
    random.Seed(seed);
    recorder.swept.clear();
    recorder.wholeTree = 0;
    const int changed = MutateBranchLengths(tree, settings_, &recorder, random);
    if (scaleAll) {
      EXPECT_EQ(changed, 3);
      EXPECT_EQ(recorder.wholeTree, 1);
      continue;
    }
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(recorder.swept, picks);
    EXPECT_EQ(recorder.wholeTree, 0);
    // Exact equality holds only if the same factors are multiplied in the same order.
    EXPECT_EQ(Lengths(tree), expected);
    // Three picks from three branches repeat with probability 1 - 6/27, about 0.78, so well over
    // 20 of the 60 calls should.
    repeats += picks[0] == picks[1] || picks[1] == picks[2] || picks[0] == picks[2];
  }
  EXPECT_GT(repeats, 20);
}

TEST_F(BranchMutationTest, AMeanOfZeroStillChangesOneBranch) {
  RandomGenerator random;
  std::mt19937 rng(4);
  auto data = MakeData(8);
  auto tree = testing::RandomTree(*data, rng);
  // Every binomial draw would be 0 here, so redrawing until a non-zero count could not end; the
  // count must come out as 1.
  settings_.meanChanges = 0.0;
  random.Seed(9);
  for (int call = 0; call < 100; ++call) {
    const int k = MutateBranchLengths(*tree, settings_, nullptr, random);
    EXPECT_TRUE(k == 1 || k == tree->slotCount - 1) << k;
  }
}

}  // namespace
}  // namespace tovek
