/*
 * Checks how an individual's model, tree, score and dirty flag fare when it is copied, given
 * another individual's tree, or moved within a vector. The fixture grows one scored source over
 * eight taxa with a different handle in each direction of its internal nodes. The copying tests
 * fill fresh individuals from that source, and the full copies are compared with it through
 * ExpectSameAsSource. Ownership of trees is followed by comparing raw addresses taken before the
 * call.
 */
#include "tree/individual.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/random.h"
#include "model/model_settings.h"
#include "tree/random_tree.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::Branches;
using testing::ExpectTreeInvariants;
using testing::MakeData;

// Without a likelihood service the handles are plain integers, so sharing shows as equal integers.
class IndividualTest : public ::testing::Test {
 protected:
  IndividualTest() : data_(MakeData(8)) {
    ResetModelSettings();
    random.Seed(41);
    BuildRandomTree(source_, *data_, nullptr, random);
    // Three consecutive handles per internal node, 100 to 102 for the first and 103 to 105 for the
    // next, so a copy that mixed up nodes or directions would show.
    int handle = 100;
    for (TreeNode* v : source_.tree->nodes) {
      if (v->IsTip()) continue;
      v->arrayBelow = handle++;
      v->arrayTowardFirst = handle++;
      v->arrayTowardLast = handle++;
    }
    source_.score = -1234.5;
    source_.dirty = false;
    const double rates[5] = {1.5, 4.0, 0.5, 0.7, 3.0};
    source_.model->SetRates(rates);
    source_.tree->logLikelihood = source_.score;
  }

  void ExpectSameAsSource(const Individual& copy) const {
    ExpectTreeInvariants(*copy.tree);
    const auto want = Branches(*source_.tree);
    const auto got = Branches(*copy.tree);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& entry : want) {
      ASSERT_EQ(got.count(entry.first), 1u) << entry.first;
      EXPECT_EQ(got.at(entry.first).number, entry.second.number);
      EXPECT_EQ(got.at(entry.first).length, entry.second.length);
    }
    // Handles are compared slot by slot, so the copy must keep each node at the same index, not
    // just the same topology.
    for (int i = 0; i < source_.tree->slotCount; ++i) {
      const TreeNode* s = source_.tree->nodes[i];
      const TreeNode* c = copy.tree->nodes[i];
      EXPECT_EQ(c->arrayBelow, s->arrayBelow) << i;
      EXPECT_EQ(c->arrayTowardFirst, s->arrayTowardFirst) << i;
      EXPECT_EQ(c->arrayTowardLast, s->arrayTowardLast) << i;
    }
    EXPECT_EQ(copy.score, source_.score);
    EXPECT_FALSE(copy.dirty);
    EXPECT_EQ(copy.tree->logLikelihood, source_.score);
    EXPECT_TRUE(copy.model->Equals(*source_.model));
    // Equals compares values; this compares addresses, since the copied tree must point to the
    // model of its new owner and not to the source's.
    EXPECT_EQ(copy.tree->model, copy.model.get());
  }

  std::unique_ptr<HKYData> data_;
  RandomGenerator random;
  Individual source_;
};

TEST_F(IndividualTest, StartsUnscoredWithoutTree) {
  const Individual individual;
  EXPECT_EQ(individual.score, 0.0);
  EXPECT_TRUE(individual.dirty);
  ASSERT_NE(individual.model, nullptr);
  EXPECT_EQ(individual.tree, nullptr);
}

TEST_F(IndividualTest, CopyFromSharesHandlesAndNeedsNoScoring) {
  // The target tree first held another topology; every trace of it must go.
  Individual copy;
  random.Seed(99);
  BuildRandomTree(copy, *data_, nullptr, random);
  copy.CopyFrom(source_, std::move(copy.tree), false, nullptr);
  ExpectSameAsSource(copy);

  // A handed-over tree: the one held before comes back to the caller.
  Individual other;
  BuildRandomTree(other, *data_, nullptr, random);
  const Tree* previous = other.tree.get();
  std::unique_ptr<Tree> displaced =
      other.CopyFrom(source_, std::make_unique<Tree>(*data_), false, nullptr);
  EXPECT_EQ(displaced.get(), previous);
  ExpectSameAsSource(other);
}

TEST_F(IndividualTest, CopyOfAnUnscoredSourceStaysUnscored) {
  source_.dirty = true;
  Individual copy;
  copy.CopyFrom(source_, std::make_unique<Tree>(*data_), false, nullptr);
  EXPECT_TRUE(copy.dirty);
  // The source still carries -1234.5 in its score and tree; the copy must show -1.0 instead of
  // that stale value.
  EXPECT_EQ(copy.tree->logLikelihood, -1.0);
}

TEST_F(IndividualTest, CopyFromKeepingTreeTakesTheDonorsTree) {
  Individual donor;
  donor.CopyFrom(source_, std::make_unique<Tree>(*data_), false, nullptr);
  // Lengths that differ from the source's: the last comparison holds only if they are overwritten
  // in the donor's tree.
  for (int i = 1; i < donor.tree->slotCount; ++i) donor.tree->nodes[i]->branchLength = 0.5;
  const Tree* donorTree = donor.tree.get();

  Individual offspring;
  std::unique_ptr<Tree> displaced = offspring.CopyFromKeepingTree(source_, donor, nullptr);
  // The offspring held no tree, so nothing is displaced, and the donor is left without one.
  EXPECT_EQ(displaced, nullptr);
  EXPECT_EQ(offspring.tree.get(), donorTree);
  EXPECT_EQ(donor.tree, nullptr);
  ExpectSameAsSource(offspring);
}

TEST_F(IndividualTest, MovesKeepModelAndTree) {
  std::vector<Individual> individuals(3);
  individuals[1].CopyFrom(source_, std::make_unique<Tree>(*data_), false, nullptr);
  const Tree* tree = individuals[1].tree.get();
  // Growing from 3 to 40 elements normally relocates them, which must not change the addresses of
  // tree and model.
  individuals.resize(40);
  EXPECT_EQ(individuals[1].tree.get(), tree);
  EXPECT_EQ(individuals[1].tree->model, individuals[1].model.get());
}

}  // namespace
}  // namespace tovek
