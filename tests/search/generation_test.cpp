/*
 * Builds a small population in process and checks how a generation turns over: scores become a
 * sorted table of selection probabilities, topology groups are renumbered and split, mutations
 * report what they changed, and offspring take their parents from that table. The fixture's Start
 * makes settings, data and population in that order and keeps them as members, so a second call
 * ends the population an earlier reference points to. Several tests write scores or group numbers
 * straight into the individuals and then call one step on them. The last test runs whole
 * generations and replays the random draws beside them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "likelihood/branch_optimization.h"
#include "model/model_mutation.h"
#include "search/population.h"
#include "support/test_config.h"
#include "support/text_util.h"
#include "tree/likelihood_service.h"

namespace tovek {
namespace {

using testing::ReferenceSubset;

using testing::ConfigText;
using testing::TempDir;

// A population on ten taxa and 300 sites, set up in process with its starting generation.
class GenerationTest : public ::testing::Test {
 protected:
  GenerationTest() {
    Screen().SetConsole(&console_);
    dir_.Write("data.phy", ReferenceSubset(10, 300));
  }
  ~GenerationTest() override {
    // The population goes while its settings, its data and the redirected console still exist.
    population_.reset();
    // The screen outlives the fixture, so it must not keep a pointer to console_, which dies with
    // it.
    Screen().SetConsole(&std::cout);
  }

  ConfigText Config() const {
    ConfigText config;
    config.General("datafname", dir_.Path("data.phy"))
        .General("ofprefix", dir_.Path("run"))
        .General("refinestart", "0");
    return config;
  }

  // The reference returned is good until the next Start or the end of the test.
  Population& Start(const ConfigText& config) {
    // Setup is given references to the data and the settings, so the old population has to go
    // before either is replaced.
    population_.reset();
    settings_ = std::make_unique<VornConfig>();
    settings_->Read(dir_.Write("test.conf", config.Text()));
    data_ = std::make_unique<HKYData>();
    data_->LoadData(settings_->datafname);
    population_ = std::make_unique<Population>();
    // Seeding comes before the setup steps, so that draws made there repeat from run to run.
    population_->random.Seed(settings_->randseed);
    population_->Setup(*data_, *settings_);
    population_->SetupStartingConditions();
    return *population_;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlasts everything
  // that was set up from its files.
  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<VornConfig> settings_;
  std::unique_ptr<HKYData> data_;
  std::unique_ptr<Population> population_;
};

// Every split of each tree is one of the other's.
bool SameTopology(Tree& a, Tree& b) {
  a.ComputeBipartitions();
  a.StandardizeBipartitions();
  b.ComputeBipartitions();
  b.StandardizeBipartitions();
  // Containment one way would also accept a tree that has only some of the other's splits, so both
  // ways are asked.
  return a.ContainsSplitsOf(b) && b.ContainsSplitsOf(a);
}

TEST_F(GenerationTest, FitnessSortsByScoreAndAccumulatesSelectionProbabilities) {
  // Expected cumulative probabilities computed by hand: the weights exp(-s (best - score)) and,
  // for the best, exp(-s penalty), normalized. Ties are in the order the partitioning gives.
  const struct {
    // For the first case, with best score -10 and intensity 0.5, the weights are 1, exp(-1) =
    // 0.368, exp(-0.5) = 0.607 and exp(-0.25) = 0.779, in all 2.753. The worst individual, 1,
    // comes first with 0.368 / 2.753 = 0.1336, and adding 0.607 / 2.753 gives 0.3539 for
    // individual 2.
    std::vector<double> scores;
    const char* intensity;
    const char* penalty;
    // Individuals by record, from the worst score to the best.
    std::vector<int> order;
    std::vector<double> cumulative;
  } cases[] = {
      {{-10, -12, -11, -10.5}, "0.5", "0", {1, 2, 3, 0},
       {0.13361833, 0.353917714, 0.636787721, 1.0}},
      {{-10, -12, -11, -10.5}, "0", "3", {1, 2, 3, 0}, {0.25, 0.5, 0.75, 1.0}},
      {{-5, -5, -5, -5}, "0.5", "2", {2, 3, 0, 1}, {0.296922742, 0.593845485, 0.890768227, 1.0}},
      {{-5, -5, -5, -5, -5}, "0", "0", {3, 4, 2, 0, 1}, {0.2, 0.4, 0.6, 0.8, 1.0}},
      {{-7, -3}, "1", "0", {0, 1}, {0.01798621, 1.0}},
      {{-100.25, -100.0, -101.5, -99.0, -130.0}, "2", "0.5", {4, 2, 0, 1, 3},
       {0.0, 0.011380943, 0.150029213, 0.378621564, 1.0}},
      {{-1}, "0.5", "4", {0}, {1.0}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.scores.size());
    // With one individual a holdover of 1 would fill the whole generation with the copy, hence 0
    // there.
    Population& p = Start(Config()
                              .Master("nindivs", std::to_string(n))
                              .Master("holdover", n == 1 ? "0" : "1")
                              .Master("selectionintensity", c.intensity)
                              .Master("holdoverpenalty", c.penalty)
                              .Master("treerejectionthreshold", "30"));
    // The scores are overwritten without marking anyone dirty, so UpdateFitness takes them as they
    // are.
    for (int k = 0; k < n; ++k) p.current[k].score = c.scores[k];
    p.UpdateFitness();
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(static_cast<int>(p.selection[k].index), c.order[k]) << n << " record " << k;
      EXPECT_NEAR(p.selection[k].value, c.cumulative[k], 1e-8) << n << " record " << k;
    }
    EXPECT_EQ(p.bestIndex, c.order[n - 1]);
    EXPECT_EQ(p.bestScore, c.scores[c.order[n - 1]]);
    // The rejection score follows the best score at the distance of the configured threshold: -10
    // gives -40 in the first case.
    EXPECT_EQ(p.engine->optimizer().rejectionScore(), p.bestScore - 30.0);
  }
}

TEST_F(GenerationTest, FitnessRescoresOnlyDirtyIndividualsAndSortsAnyOrder) {
  Population& p = Start(Config().Master("nindivs", "9"));
  const double start = p.current[0].score;
  const std::vector<double> scores = {-3.5, -1.25, -8, -2, -7.75, -0.5, -6, -4.5, -5};
  for (int k = 0; k < 9; ++k) p.current[k].score = scores[k];
  // A dirty individual gets its tree's score back, whatever its stale score said.
  p.current[4].dirty = true;
  p.UpdateFitness();
  EXPECT_FALSE(p.current[4].dirty);
  // Individual 0's starting score can stand for individual 4's because the whole starting
  // generation has the same score.
  EXPECT_DOUBLE_EQ(p.current[4].score, start);
  std::vector<double> sorted;
  for (const SelectionRecord& r : p.selection) sorted.push_back(p.current[int(r.index)].score);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  std::set<int> indices;
  for (const SelectionRecord& r : p.selection) indices.insert(static_cast<int>(r.index));
  // Nine different indices show that sorting neither lost nor doubled an individual.
  EXPECT_EQ(indices.size(), 9u);
  // Individual 5 has -0.5, the highest of the written scores; the recomputed score of individual 4
  // has to lie below it.
  EXPECT_EQ(p.bestIndex, 5);
}

TEST_F(GenerationTest, GroupsAreRenumberedWhenEmptyOnesAreRemoved) {
  Population& p = Start(Config().Master("nindivs", "6"));
  const std::vector<int> before = {2, 0, 2, -1, 5, 0};
  // A group number of -1 means that the individual has no group yet.
  for (int i = 0; i < 6; ++i) p.current[i].topologyGroup = before[i];
  p.groupCount = 6;
  p.RebuildGroups(p.current);
  // Individual 3 got group 6; groups 1, 3 and 4 were empty and taken out.
  const std::vector<int> after = {1, 0, 1, 3, 2, 0};
  // Renumbering keeps the order of the groups left: old 0, 2, 5 and 6 become 0, 1, 2 and 3.
  // Members are listed in ascending order.
  const std::vector<std::vector<int>> members = {{1, 5}, {0, 2}, {4}, {3}};
  ASSERT_EQ(p.groupCount, 4);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.current[i].topologyGroup, after[i]) << i;
  for (int g = 0; g < 4; ++g) {
    const TopologyGroup& group = p.groups[g];
    ASSERT_EQ(group.count, static_cast<int>(members[g].size())) << g;
    for (int m = 0; m < group.count; ++m) EXPECT_EQ(group.members[m], members[g][m]);
    // The member list ends with -1 right after its last entry.
    EXPECT_EQ(group.members[group.count], -1);
  }

  // Leaving a shared group makes a new one; the only member of a group keeps it.
  p.TopologyChanged(p.current, 0);
  // The new group takes the next free number, the old count of 4.
  EXPECT_EQ(p.current[0].topologyGroup, 4);
  EXPECT_EQ(p.groupCount, 5);
  // The list left behind closes up: {0, 2} becomes {2}, and the -1 moves forward with it.
  EXPECT_EQ(p.groups[1].count, 1);
  EXPECT_EQ(p.groups[1].members[0], 2);
  EXPECT_EQ(p.groups[1].members[1], -1);
  EXPECT_EQ(p.groups[4].count, 1);
  EXPECT_EQ(p.groups[4].members[0], 0);
  p.TopologyChanged(p.current, 4);
  EXPECT_EQ(p.current[4].topologyGroup, 2);
  EXPECT_EQ(p.groupCount, 5);
  p.current[3].topologyGroup = -1;
  p.TopologyChanged(p.current, 3);
  // With -1 in place the individual counts as having no group, so it gets new group 5 although
  // group 3 had held it alone.
  EXPECT_EQ(p.current[3].topologyGroup, 5);
  EXPECT_EQ(p.groupCount, 6);

  // The starting generation is one topology, so one group holds everybody.
  Population& q = Start(Config().Master("nindivs", "5"));
  // The second Start has destroyed the population p refers to; only q may be used from here.
  EXPECT_EQ(q.groupCount, 1);
  EXPECT_EQ(q.groups[0].count, 5);
  for (const Member& individual : q.current) EXPECT_EQ(individual.topologyGroup, 0);
}

// The last argument, 6, is the distance up to which a random SPR gets the same bits as a limited
// one: 6 and -6 give 0x08 and 0x10, while 7 and -7 give 0x04 and 0x02. A distance of 1 in either
// direction gives the NNI bit.
TEST_F(GenerationTest, TopologyMutationBitsByKindAndDistance) {
  const struct {
    TopologyMove kind;
    int d;
    uint32_t bits;
  } cases[] = {
      {TopologyMove::kNni, 1, 0x01},          {TopologyMove::kNni, 0, 0},
      {TopologyMove::kLimitedSpr, 1, 0x01},   {TopologyMove::kLimitedSpr, -1, 0x01},
      {TopologyMove::kLimitedSpr, 4, 0x08},   {TopologyMove::kLimitedSpr, -6, 0x10},
      {TopologyMove::kRandomSpr, -1, 0x01},   {TopologyMove::kRandomSpr, 6, 0x08},
      {TopologyMove::kRandomSpr, 7, 0x04},    {TopologyMove::kRandomSpr, -6, 0x10},
      {TopologyMove::kRandomSpr, -7, 0x02},   {TopologyMove::kRandomSpr, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopologyMutationBits(c.kind, c.d, 6), c.bits) << static_cast<int>(c.kind) << c.d;
  }
}

// The mutation class follows the probabilities, and the score left behind is the tree's.
TEST_F(GenerationTest, MutateChoosesTheClassFromTheProbabilities) {
  const struct {
    // Branch lengths are what remains when topology and model both have probability 0. The SPR
    // values count only within the topology class, which is why the last two cases set them and
    // still expect no topology bit.
    double topo, model, spr, limSpr;
    // Each bit that may appear; limited SPR includes 0x01 because it can draw distance 1.
    uint32_t allowed;
    const char* what;
  } cases[] = {
      {1, 0, 0, 0, 0x01, "NNI"},
      {1, 0, 0, 1, 0x01 | 0x08 | 0x10, "limited SPR"},
      {1, 0, 1, 0, 0x1f, "random SPR"},
      {0, 0, 0.3, 0.6, 0x80, "branch lengths"},
      {0, 1, 0.3, 0.6, 0xf00, "model"},
  };
  Population& p = Start(Config().Master("nindivs", "1").Master("holdover", "0"));
  Member& individual = p.current[0];
  for (const auto& c : cases) {
    MutationChoice choice;
    choice.topoProb = c.topo;
    choice.modelProb = c.model;
    choice.sprProb = c.spr;
    choice.limSprProb = c.limSpr;
    choice.limSprRange = 3;
    std::set<uint32_t> seen;
    for (int k = 0; k < 25; ++k) {
      // Cleared before each call, so the checks below see what this one mutation set.
      individual.mutationType = 0;
      individual.branchesChanged = 0;
      Mutate(individual, choice, p.CurrentMutationContext(), p.random);
      seen.insert(individual.mutationType);
      EXPECT_NE(individual.mutationType, 0u) << c.what;
      EXPECT_EQ(individual.mutationType & ~c.allowed, 0u) << c.what << individual.mutationType;
      EXPECT_EQ(individual.branchesChanged > 0, c.allowed == 0x80) << c.what;
      EXPECT_FALSE(individual.dirty);
      const double left = individual.score;
      // Marking the tree dirty forces a full recomputation, which must agree with the score Mutate
      // left.
      p.engine->MakeTreeDirty(*individual.tree);
      EXPECT_NEAR(p.engine->Score(*individual.tree, 0), left, 1e-8) << c.what;
    }
    if (c.allowed == 0x1f) {
      EXPECT_GT(seen.size(), 1u) << "random SPR of one distance only";
    }
  }
}

// Parents are drawn in offspring order, one draw each after the holdover copies, before any
// mutation draws; and trees move between individuals without ever being freed.
TEST_F(GenerationTest, NextGenerationDrawsParentsAndRecyclesTrees) {
  Population& p = Start(Config()
                            .Master("nindivs", "7")
                            .Master("holdover", "2")
                            .Master("selectionintensity", "0.2"));
  std::set<const Tree*> everTree;
  // A fatal assertion in here leaves only the lambda, not the test that calls it.
  auto collect = [&] {
    std::set<const Tree*> now;
    for (const Member& individual : p.current) {
      ASSERT_NE(individual.tree, nullptr);
      // Trees change hands between individuals, so the model pointer must have been set again to
      // the new holder's model.
      EXPECT_EQ(individual.tree->model, individual.model.get());
      EXPECT_TRUE(now.insert(individual.tree.get()).second) << "a tree held twice";
    }
    for (const auto& tree : p.freeTrees) {
      EXPECT_TRUE(now.insert(tree.get()).second) << "a free tree also in use";
    }
    // Between generations the trees are all in current or in the free list.
    for (const Member& individual : p.next) EXPECT_EQ(individual.tree, nullptr);
    // Nothing that existed before has gone.
    for (const Tree* tree : everTree) EXPECT_EQ(now.count(tree), 1u);
    everTree.insert(now.begin(), now.end());
  };
  collect();
  for (int g = 1; g <= 12; ++g) {
    p.generation = g;
    // NextGeneration replaces the selection table and the best individual, so the values the
    // parents were drawn from are copied first.
    const std::vector<SelectionRecord> selection = p.selection;
    const int best = p.bestIndex;
    const double bestScore = p.bestScore;
    RandomGenerator replay;
    // A second generator with the same state gives the same numbers without advancing the
    // population's own.
    replay.SetState(p.random.state());
    p.NextGeneration();
    for (int i = 0; i < 7; ++i) {
      int parent = best;
      if (i >= 2) {
        // The parent is the first record whose cumulative value exceeds x, and the last record if
        // none before it does. With values 0.25, 0.5, 0.75 and 1.0, an x of 0.5 picks the third,
        // since equality is not enough.
        const double x = replay.Next();
        size_t k = 0;
        while (k + 1 < selection.size() && !(selection[k].value > x)) ++k;
        parent = static_cast<int>(selection[k].index);
      }
      EXPECT_EQ(p.current[i].parentIndex, parent) << g << " offspring " << i;
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(p.current[i].mutationType, 0u);
      EXPECT_EQ(p.current[i].score, bestScore);
    }
    for (int i = 2; i < 7; ++i) EXPECT_NE(p.current[i].mutationType, 0u);
    // The best individual is carried over unchanged, so the best score cannot fall.
    EXPECT_GE(p.bestScore, bestScore);
    p.UpdateStatistics();
    collect();

    // Members of one group share one topology; no group is empty.
      ASSERT_LE(p.groupCount, 7);
    int listed = 0;
    for (int k = 0; k < p.groupCount; ++k) {
      const TopologyGroup& group = p.groups[k];
      ASSERT_GT(group.count, 0);
      listed += group.count;
      for (int m = 0; m < group.count; ++m) {
        const int i = group.members[m];
        EXPECT_EQ(p.current[i].topologyGroup, k);
        EXPECT_TRUE(SameTopology(*p.current[i].tree, *p.current[group.members[0]].tree))
            << g << " group " << k;
      }
    }
    // Each listed member also names its group above, so a total of seven means that nobody is
    // missing or listed twice.
    EXPECT_EQ(listed, 7);
  }
}

}  // namespace
}  // namespace tovek
