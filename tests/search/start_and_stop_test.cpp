// Parsimony starting trees through the population: every individual gets a tree of its own, in a
// topology group of its own, with honest scores that stay honest through the generations, and
// under constraints every starting tree keeps them. And the convergence threshold the population
// takes from genthreshpertaxon.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "search/population.h"
#include "support/test_config.h"
#include "support/text_util.h"
#include "tree/constraint_test_util.h"
#include "tree/constraints.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::InternalSplits;
using testing::MakeConstraint;
using testing::ReferenceSubset;
using testing::SatisfiesAll;
using testing::TempDir;

class ParsimonyStartTest : public ::testing::Test {
 protected:
  ParsimonyStartTest() {
    Screen().SetConsole(&console_);
    dir_.Write("data.phy", ReferenceSubset(12, 600));
  }
  ~ParsimonyStartTest() override {
    population_.reset();
    Screen().SetConsole(&std::cout);
  }

  ConfigText Config(const std::string& constraintFile) const {
    ConfigText config;
    config.General("datafname", dir_.Path("data.phy"))
        .General("ofprefix", dir_.Path("run"))
        .General("streefname", "parsimony")
        .General("constraintfile", constraintFile)
        .General("enforcetermconditions", "0")
        .Master("nindivs", "5")
        .Master("stoptime", "1000000");
    return config;
  }

  Population& Start(const ConfigText& config, const std::string& constraints) {
    dir_.Write("constraints.txt", constraints);
    settings_ = std::make_unique<VornConfig>();
    settings_->Read(dir_.Write("test.conf", config.Text()));
    data_ = std::make_unique<HKYData>();
    data_->LoadData(settings_->datafname);
    population_ = std::make_unique<Population>();
    population_->random.Seed(settings_->randseed);
    population_->Setup(*data_, *settings_);
    population_->constraints = ConstraintSet::Load(*settings_, *data_);
    population_->SetupStartingConditions();
    return *population_;
  }

  // Every stored score against a full rescore of the individual's tree.
  void ExpectHonestScores(Population& p, const std::string& when) {
    for (int i = 0; i < p.size; ++i) {
      Member& individual = p.current[i];
      const double stored = individual.score;
      p.engine->MakeTreeDirty(*individual.tree);
      EXPECT_NEAR(p.engine->Score(*individual.tree, 0), stored, 1e-6) << when << ", " << i;
      if (p.engine->MemoryLevel() > 0) p.engine->ClearTempReservations(*individual.tree);
    }
  }

  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<VornConfig> settings_;
  std::unique_ptr<HKYData> data_;
  std::unique_ptr<Population> population_;
};

// Offspring take a donor's tree only within a topology group, so individuals with trees of their
// own must not share individual 0's group; if they did, the scores would drift from the trees.
TEST_F(ParsimonyStartTest, EveryIndividualHasItsOwnTreeAndHonestScores) {
  Population& p = Start(Config("none"), "");
  const std::string out = console_.str();
  EXPECT_NE(out.find("creating parsimony starting trees...\n"), std::string::npos) << out;
  for (int i = 2; i <= 5; ++i) {
    EXPECT_NE(out.find("parsimony starting tree " + std::to_string(i) + ": score "),
              std::string::npos);
  }
  std::set<Tree*> trees;
  std::set<std::set<std::string>> topologies;
  for (int i = 0; i < p.size; ++i) {
    trees.insert(p.current[i].tree.get());
    topologies.insert(InternalSplits(*p.current[i].tree));
    EXPECT_FALSE(p.current[i].dirty);
    for (int j = 0; j < i; ++j) {
      if (InternalSplits(*p.current[j].tree) != InternalSplits(*p.current[i].tree)) {
        EXPECT_NE(p.current[i].topologyGroup, p.current[j].topologyGroup) << i << " " << j;
      }
    }
  }
  EXPECT_EQ(trees.size(), 5u);
  EXPECT_GT(topologies.size(), 1u);
  ExpectHonestScores(p, "start");
  const double start = p.bestScore;
  for (int g = 1; g <= 150; ++g) {
    p.generation = g;
    p.NextGeneration();
    p.UpdateStatistics();
  }
  ExpectHonestScores(p, "after 150 generations");
  EXPECT_GE(p.bestScore, start);
}

// Positive splits against the data and one negative split the data wants: every starting tree
// keeps them. (Taxa: 1-3 lungfishes, 4 Frog, 5 Turtle, 6 Sphenodon, 7 Lizard, 8 Crocodile,
// 9 Bird, 10 Human.)
TEST_F(ParsimonyStartTest, EveryStartingTreeKeepsTheConstraints) {
  const struct {
    const char* file;
    std::vector<Constraint> constraints;
  } cases[] = {
      {"+((1,2,3),(4,10),5,6,7,8,9,11,12);\n+.....**.....\n",
       {MakeConstraint({1, 2, 3}, true, 12), MakeConstraint({4, 10}, true, 12),
        MakeConstraint({6, 7}, true, 12)}},
      {"-.......**...\n", {MakeConstraint({8, 9}, false, 12)}},
  };
  for (const auto& c : cases) {
    console_.str("");
    Population& p = Start(Config(dir_.Path("constraints.txt")), c.file);
    EXPECT_NE(console_.str().find(
                  "creating parsimony starting trees (compatible with constraints)..."),
              std::string::npos);
    for (int i = 0; i < p.size; ++i) {
      EXPECT_TRUE(SatisfiesAll(*p.current[i].tree, c.constraints)) << c.file << i;
    }
    population_.reset();
  }
}

// 12 taxa: 2.5 per taxon gives 30 generations; 0 keeps genthreshfortopoterm.
TEST_F(ParsimonyStartTest, ConvergenceThresholdFollowsTheTaxa) {
  for (const auto& c : {std::make_pair("2.5", 30), std::make_pair("0", 1000)}) {
    Population& p = Start(Config("none")
                              .General("streefname", "random")
                              .General("genthreshfortopoterm", "1000")
                              .General("genthreshpertaxon", c.first),
                          "");
    EXPECT_EQ(p.options.genthreshfortopoterm, c.second) << c.first;
    population_.reset();
  }
}

}  // namespace
}  // namespace tovek
