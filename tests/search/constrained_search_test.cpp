// Constrained searches on ten taxa and 300 sites of the vertebrate alignment: every individual of
// every generation keeps the positive splits and lacks the negative one; constraints fixing the
// whole tree leave a search that still runs to its end; and through the built program, the
// messages of constrained runs and of bad constraint files.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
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
#include "search/population.h"
#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"
#include "tree/constraint_test_util.h"
#include "tree/constraints.h"
#include "tree/topology_mutation.h"

namespace tovek {
namespace {

using testing::RunProgram;

using testing::ConfigText;
using testing::InternalSplits;
using testing::MakeConstraint;
using testing::ReferenceSubset;
using testing::SatisfiesAll;
using testing::TempDir;

// The reference subsets' first ten taxa are 1 LngfishAu, 2 LngfishSA, 3 LngfishAf, 4 Frog,
// 5 Turtle, 6 Sphenodon, 7 Lizard, 8 Crocodile, 9 Bird, 10 Human.

// Candidates the population's constraints test and remove when every cut node of every final tree
// gathers its limited-SPR candidates.
struct FilterEffect {
  long tested = 0;
  long removed = 0;
};

FilterEffect EffectOnFinalTrees(Population& p) {
  FilterEffect effect;
  for (int i = 0; i < p.size; ++i) {
    Tree& tree = *p.current[i].tree;
    for (int cut = 1; cut < tree.slotCount; ++cut) {
      GatherCandidates(tree, 3, cut, nullptr);
      const int all = tree.candidateCount;
      GatherCandidates(tree, 3, cut, &p.constraints);
      effect.tested += all;
      effect.removed += all - tree.candidateCount;
    }
  }
  return effect;
}

class ConstrainedSearchTest : public ::testing::Test {
 protected:
  ConstrainedSearchTest() {
    Screen().SetConsole(&console_);
    dir_.Write("data.phy", ReferenceSubset(10, 300));
  }
  ~ConstrainedSearchTest() override {
    population_.reset();
    Screen().SetConsole(&std::cout);
  }

  ConfigText Config() const {
    ConfigText config;
    config.General("datafname", dir_.Path("data.phy"))
        .General("ofprefix", dir_.Path("run"))
        .General("constraintfile", dir_.Path("constraints.txt"))
        .General("refinestart", "0")
        .General("enforcetermconditions", "0")
        .Master("nindivs", "5")
        .Master("stoptime", "1000000")
        .Master("uniqueswapbias", "0.5");
    return config;
  }

  // Set up as a fresh run does it: population, constraints, starting generation.
  Population& Start(const ConfigText& config, const std::string& constraints) {
    dir_.Write("constraints.txt", constraints);
    population_.reset();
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

  // Runs the generations one by one and checks every individual after each; returns the number
  // of distinct topologies the population went through.
  size_t SearchKeepingConstraints(Population& p, int generations) {
    const std::vector<Constraint> constraints = p.constraints.list();
    std::set<std::set<std::string>> topologies;
    for (int g = 1; g <= generations; ++g) {
      p.generation = g;
      p.NextGeneration();
      p.UpdateStatistics();
      for (int i = 0; i < p.size; ++i) {
        const Tree& tree = *p.current[i].tree;
        EXPECT_TRUE(SatisfiesAll(tree, constraints)) << "generation " << g << " individual " << i;
        if (::testing::Test::HasFailure()) return topologies.size();
        topologies.insert(InternalSplits(tree));
      }
    }
    return topologies.size();
  }

  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<VornConfig> settings_;
  std::unique_ptr<HKYData> data_;
  std::unique_ptr<Population> population_;
};

// Lungfishes together, Frog with Human and Sphenodon with Lizard (both against the data), and
// Crocodile with Bird, given as a tree with a polytomy and as a mask.
TEST_F(ConstrainedSearchTest, PositiveSplitsStayInEveryIndividualOfEveryGeneration) {
  Population& p = Start(Config(), "+((1,2,3),(4,10),5,6,7,(8,9));\n+.....**...\n");
  const std::vector<Constraint> expected = {
      MakeConstraint({1, 2, 3}, true, 10), MakeConstraint({4, 10}, true, 10),
      MakeConstraint({8, 9}, true, 10), MakeConstraint({6, 7}, true, 10)};
  ASSERT_EQ(p.constraints.list().size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_TRUE(p.constraints.list()[k].split.Equals(expected[k].split)) << k;
  }
  EXPECT_NE(console_.str().find("creating random starting tree (compatible with constraints)..."),
            std::string::npos);
  const double start = p.bestScore;
  const size_t topologies = SearchKeepingConstraints(p, 300);
  // Three branches are free: the search moved among their 45 resolutions (three within the
  // lungfishes times fifteen of the five groups) and improved, and the filter turns down moves.
  EXPECT_GT(topologies, 5u);
  EXPECT_LE(topologies, 45u);
  EXPECT_GT(p.bestScore, start);
  const FilterEffect effect = EffectOnFinalTrees(p);
  EXPECT_GT(effect.removed, 0);
  EXPECT_LT(effect.removed, effect.tested);
}

// Crocodile with Bird, a split every tree of this data wants (IQ-TREE's tree of all 17 taxa has
// it), must stay out.
TEST_F(ConstrainedSearchTest, NegativeSplitStaysOutOfEveryIndividualOfEveryGeneration) {
  Population& p = Start(Config(), "-.......**.\n");
  ASSERT_EQ(p.constraints.list().size(), 1u);
  EXPECT_FALSE(p.constraints.list()[0].positive);
  const double start = p.bestScore;
  const size_t topologies = SearchKeepingConstraints(p, 300);
  EXPECT_GT(topologies, 20u);
  EXPECT_GT(p.bestScore, start);
  const FilterEffect effect = EffectOnFinalTrees(p);
  EXPECT_GT(effect.removed, 0);
  EXPECT_LT(effect.removed, effect.tested);
}

// Positive splits of a whole binary tree leave no admissible move: the search says so when the
// constraints are loaded, runs its generations on branch lengths and model, and ends.
TEST_F(ConstrainedSearchTest, ConstraintsFixingTheWholeTreeLeaveASearchThatEnds) {
  const std::string tree = "((1,(2,3)),4,((((5,(8,9)),6),7),10));";
  Population& p = Start(Config().Master("stopgen", "60"), "+" + tree + "\n");
  EXPECT_NE(console_.str().find("The constraints fix every internal branch: no topology mutation "
                                "can change the tree, so only branch lengths and model "
                                "parameters are searched (topoweight = 0 spends no generations "
                                "on trying)."),
            std::string::npos);
  const double start = p.bestScore;
  p.Run();
  EXPECT_EQ(p.generation, -1);
  EXPECT_NE(dir_.Read("run.log00.log").find("\n60\t"), std::string::npos);
  EXPECT_NE(console_.str().find("finished"), std::string::npos);
  EXPECT_GT(p.bestScore, start);
  Tree fixed(*data_, tree, true, false);
  for (int i = 0; i < p.size; ++i) {
    EXPECT_EQ(InternalSplits(*p.current[i].tree), InternalSplits(fixed)) << i;
  }
  // Weighted moves (uniqueswapbias 0.5) are recorded; not one was made.
  EXPECT_EQ(p.swapHistory.totalSwaps(), 0);
}

// Through the program: the run's messages in their order, and the exit status.
class ConstrainedProgramTest : public ::testing::Test {
 protected:
  static ConfigText Config() {
    ConfigText config;
    // The cases share one directory, each run replacing the one before.
    config.General("constraintfile", "constraints.txt")
        .General("overwrite", "1")
        .General("refinestart", "0")
        .General("enforcetermconditions", "0")
        .Master("stoptime", "1000000")
        .Master("stopgen", "20");
    return config;
  }

  std::string Run(const ConfigText& config, const std::string& constraints, int exitStatus) {
    dir_.Write("data.phy", ReferenceSubset(10, 300));
    dir_.Write("constraints.txt", constraints);
    dir_.Write("tovek.conf", config.Text());
    EXPECT_EQ(RunProgram(dir_.path(), TOVEK_BINARY), exitStatus)
        << constraints << dir_.Read("out.txt") << dir_.Read("err.txt");
    return dir_.Read("out.txt");
  }

  // The tree of a tree-file line ("...]description;" after the last comment), read over the
  // run's taxa.
  std::unique_ptr<Tree> TreeOfLine(const std::string& line) {
    if (!data_) {
      std::ostringstream quiet;
      Screen().SetConsole(&quiet);
      data_ = std::make_unique<HKYData>();
      data_->LoadData(dir_.Path("data.phy"));
      Screen().SetConsole(&std::cout);
    }
    const size_t from = line.find('(', line.rfind(']'));
    return std::make_unique<Tree>(*data_, line.substr(from), true, false);
  }

  std::vector<std::string> TreeLines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read(file));
    std::string line;
    while (std::getline(in, line)) {
      const size_t comment = line.rfind(']');
      if (line.find("tree ") != std::string::npos && comment != std::string::npos &&
          line.find('(', comment) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<HKYData> data_;
};

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what << "\nin\n" << text;
  return at;
}

TEST_F(ConstrainedProgramTest, ConstrainedRunsSayWhatTheyDo) {
  const std::string out = Run(Config(), "+**........\n+((8,9),1,2,3,4,5,6,7,10);\n", 0);
  const size_t loading = Find(out, "\nLoading constraints from file constraints.txt\n");
  const size_t creating =
      Find(out, "\ncreating random starting tree (compatible with constraints)...\n");
  const size_t initial = Find(out, "\nInitial ln Likelihood: ");
  EXPECT_LT(loading, creating);
  EXPECT_LT(creating, initial);
  const std::vector<std::string> best = TreeLines("run.best.tre");
  ASSERT_EQ(best.size(), 1u);
  EXPECT_TRUE(SatisfiesAll(*TreeOfLine(best[0]), {MakeConstraint({1, 2}, true, 10),
                                                  MakeConstraint({8, 9}, true, 10)}));

  // Without a constraint file nothing is said about constraints.
  const std::string plain = Run(ConfigText(Config()).General("constraintfile", "none"), "", 0);
  // (The settings list names the key; the messages after it say nothing.)
  EXPECT_EQ(plain.find("onstraint", plain.find("Reading data file")), std::string::npos);
  Find(plain, "\ncreating random starting tree...\n");

  // Every bootstrap tree keeps the constraint too.
  Run(ConfigText(Config()).Master("bootstrapreps", "3"), "-.......**.\n", 0);
  const std::vector<std::string> boot = TreeLines("run.boot.tre");
  ASSERT_EQ(boot.size(), 3u);
  for (const std::string& line : boot) {
    EXPECT_TRUE(SatisfiesAll(*TreeOfLine(line), {MakeConstraint({8, 9}, false, 10)})) << line;
  }
}

TEST_F(ConstrainedProgramTest, StartingTreesThatBreakAConstraintAreRefused) {
  dir_.Write("start.tre", "((1,3),2,(4,(5,(6,(7,(8,(9,10)))))));\n");
  const ConfigText config = ConfigText(Config()).General("streefname", "start.tre");
  const struct {
    const char* constraints;
    const char* message;
  } cases[] = {
      {"+((1,3),2,4,5,6,7,8,9,10);\n+((9,10),1,2,3,4,5,6,7,8);\n+...**.....\n",
       "\nERROR: Starting tree not compatible with constraint number 3!!!\n"},
      {"-((1,3),2,4,5,6,7,8,9,10);\n",
       "\nERROR: Starting tree not compatible with constraint number 1!!!\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Run(config, c.constraints, 1);
    EXPECT_LT(Find(out, "\nLoading constraints from file constraints.txt\n"), Find(out, c.message));
    EXPECT_EQ(out.find("Initial ln Likelihood"), std::string::npos);
  }
  const std::string out = Run(config, "-((1,2),3,4,5,6,7,8,9,10);\n", 0);
  Find(out, "\nObtained starting tree from file start.tre\n");

  // A restart reads every individual's tree through the same check.
  const ConfigText checkpointed = ConfigText(Config())
                                      .General("writecheckpoints", "1")
                                      .Master("intervallength", "10")
                                      .Master("intervalstostore", "1");
  Run(checkpointed, "+**........\n", 0);
  Run(ConfigText(checkpointed).General("restart", "1"), "+**........\n", 0);
  const std::string refused =
      Run(ConfigText(checkpointed).General("restart", "1"), "-**........\n", 1);
  EXPECT_LT(Find(refused, "\nERROR: Individual 0 of checkpoint file run.pop.check could not be "
                          "read:\n"),
            Find(refused, "\nStarting tree not compatible with constraint number 1!!!\n"));
}

TEST_F(ConstrainedProgramTest, BadConstraintFilesStopTheRunWithTheirMessage) {
  const std::string kForm =
      "constraint strings must start with \n'+' (positive constraint) or '-' (negative "
      "constraint)\nfollowed by either a ...*** type specification\nor a constraint in newick "
      "format";
  const struct {
    const char* constraints;
    std::string message;
  } cases[] = {
      {"+**.........\n",
       "constraint # 0 does not have the correct number of characters!\n(has 12) " + kForm},
      {"+**........\n+...**.....\n-.**......\n",
       "constraint # 2 does not have the correct number of characters!\n(has 10) " + kForm},
      {"+**........\n+x.........\n", "problem with constraint # 1\n" + kForm},
      {"**........\n",
       "constraint string must start with '+' (positive constraint) or '-' (negative "
       "constraint)"},
      {"-((1,2),3,(4,5),6,7,8,9,10);\n",
       "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted "
       "branch (bipartition):-("},
      {"-**........\n-...**.....\n",
       "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted "
       "branch :-("},
      {"+**........\n-...**.....\n", "cannot mix positive and negative constraints!"},
      {"+**........\n+.**.......\n", "constraints are not compatible with one another!"},
      {"+((1,2),3,4,5);\n",
       "Constraint tree on line 1 of constraint file constraints.txt does not contain taxon 6 "
       "(Sphenodon)!\nA constraint tree must name every taxon: list the taxa that belong to "
       "none of its groups at its outermost level, or give single splits as masks.\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Run(Config(), c.constraints, 1);
    EXPECT_LT(Find(out, "\nLoading constraints from file constraints.txt\n"),
              Find(out, "\nERROR: " + c.message));
    EXPECT_EQ(out.find("creating random starting tree"), std::string::npos) << c.constraints;
  }
  const std::string missing =
      Run(ConfigText(Config()).General("constraintfile", "absent.txt"), "", 1);
  Find(missing, "\nERROR: Could not open constraint file absent.txt!\n");
  EXPECT_EQ(missing.find("Loading constraints"), std::string::npos);
}

}  // namespace
}  // namespace tovek
