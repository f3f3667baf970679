/*
 * Builds a Population from a small configuration and six short sequences and checks its state
 * before the first generation runs. Prepare reads the settings, loads the data, seeds the random
 * numbers and calls Setup; Start does the same and then creates the starting generation, returning
 * the error text if one is raised. Screen output is captured in a string, so the tests can compare
 * messages as well as scores, topology groups and the conditional likelihood arrays shared between
 * individuals. Most of the later tests use Start with tables of settings and expected errors.
 */
#include "search/population.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "data/data_test_util.h"
#include "model/model_settings.h"
#include "support/test_config.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;

// Six taxa; columns of every kind (constant, informative, autapomorphic, with gaps).
constexpr const char* kData =
    "6 16\n"
    "t1 ACGTACGTACGTAAAA\n"
    "t2 ACGTACGTACGAAAC-\n"
    "t3 ACGAACGTTCGAAACA\n"
    "t4 TCGAACGTTCGAAGAA\n"
    "t5 TCGAAGGTTCCAAGAA\n"
    "t6 TCCAAGGTACCATAAA\n";

// One test may prepare several populations in a row; each Prepare replaces the settings, the data
// and the population, while the directory and the captured console stay.
class PopulationTest : public ::testing::Test {
 protected:
  // The console is redirected before a population exists, so the messages of Setup are captured
  // too.
  PopulationTest() {
    Screen().SetConsole(&console_);
    dir_.Write("data.phy", kData);
  }
  // The population goes first, while its console is still there. The screen is then pointed back
  // at std::cout, because it would otherwise keep a pointer to console_ after that member is
  // destroyed.
  ~PopulationTest() override {
    population_.reset();
    Screen().SetConsole(&std::cout);
  }

  // Settings of the test directory: data, prefix "run" there, a random starting tree that is not
  // optimized.
  ConfigText Config() const {
    ConfigText config;
    config.General("datafname", dir_.Path("data.phy"))
        .General("ofprefix", dir_.Path("run"))
        .General("refinestart", "0");
    return config;
  }

  bool Exists(const std::string& name) const {
    return std::filesystem::exists(dir_.Path(name));
  }

  // The old population is dropped before the settings and data it was set up with are replaced.
  // Seeding from randseed comes before Setup, so the run's random choices follow from the
  // configuration.
  void Prepare(const ConfigText& config) {
    population_.reset();
    settings_ = std::make_unique<VornConfig>();
    settings_->Read(dir_.Write("test.conf", config.Text()));
    data_ = std::make_unique<HKYData>();
    data_->LoadData(settings_->datafname);
    population_ = std::make_unique<Population>();
    population_->random.Seed(settings_->randseed);
    population_->Setup(*data_, *settings_);
  }

  // Prepare and the starting generation; the message of the ErrorException raised ("" if none).
  std::string Start(const ConfigText& config) {
    // Only an ErrorException is turned into text; another exception would escape and fail the
    // test. An error from Prepare is returned in the same way as one from the starting conditions.
    try {
      Prepare(config);
      // Clears what Setup printed, so that console_ afterwards holds only the output of
      // SetupStartingConditions.
      console_.str("");
      population_->SetupStartingConditions();
    } catch (const ErrorException& e) {
      return e.message();
    }
    return "";
  }

  Population& population() { return *population_; }

  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<VornConfig> settings_;
  std::unique_ptr<HKYData> data_;
  std::unique_ptr<Population> population_;
};

// Looks at the state between Setup and the starting conditions: logs open, memory divided, models
// made, but no tree yet.
TEST_F(PopulationTest, SetupPreparesEverythingBeforeTheFirstTree) {
  Prepare(Config()
            .General("outputeachbettertopology", "1")
            .Master("meanbrlenmuts", "7")
            .Master("gammashapebrlen", "250")
            .Master("uniqueswapbias", "0.5")
            .Master("distanceswapbias", "0.8"));
  Population& p = population();
  EXPECT_NE(console_.str().find("\nMemory to be used for conditional likelihood arrays specified as "
                                "50.0 megs\nallocating memory...\nusing "),
            std::string::npos)
      << console_.str();
  EXPECT_NE(console_.str().find("Memlevel= 0\nFor this dataset:\nlevel 0: >= "), std::string::npos);
  EXPECT_TRUE(Exists("run.log00.log"));
  EXPECT_TRUE(Exists("run.treelog00.log"));
  // The fate log was not asked for, and a best tree file cannot exist before there is a tree.
  EXPECT_FALSE(Exists("run.fate00.log"));
  EXPECT_FALSE(Exists("run.best.tre"));

  ASSERT_EQ(p.size, 4);
  ASSERT_EQ(p.current.size(), 4u);
  ASSERT_EQ(p.next.size(), 4u);
  EXPECT_EQ(p.selection.size(), 4u);
  // Each individual already owns a model, while its tree is filled in only by
  // SetupStartingConditions.
  for (const Member& individual : p.current) {
    EXPECT_NE(individual.model, nullptr);
    EXPECT_EQ(individual.tree, nullptr);
  }
  // The lowest double lets the first real log likelihood, itself negative, count as an
  // improvement.
  EXPECT_EQ(p.bestScore, std::numeric_limits<double>::lowest());
  EXPECT_EQ(p.generation, 0);
  ASSERT_NE(p.engine, nullptr);
  EXPECT_EQ(p.engine->MemoryLevel(), 0);
  ASSERT_NE(p.adaptation, nullptr);
  EXPECT_EQ(data_->EmpiricalFrequencies() != nullptr, true);
  // The mutations get the run's settings and this population's engine and history.
  const MutationContext context = p.CurrentMutationContext();
  EXPECT_EQ(context.branches.meanChanges, 7.0);
  EXPECT_EQ(context.branches.gammaShape, 250.0);
  EXPECT_EQ(context.topology.bias.unique, 0.5);
  EXPECT_EQ(context.topology.bias.distance, 0.8);
  // Both likelihood pointers must lead to the population's one engine, and the history to its own
  // swapHistory; a copy would miss what the run records.
  EXPECT_EQ(context.likelihood, p.engine.get());
  EXPECT_EQ(context.topology.likelihood, p.engine.get());
  EXPECT_EQ(context.topology.history, &p.swapHistory);
  EXPECT_EQ(context.topology.filter, nullptr);
  EXPECT_EQ(context.topology.optPrecision, p.adaptation->precision);
  // The taxon count of Bipartition is shared by the whole class, so Setup has to set it to the
  // size of the data, here 6.
  EXPECT_EQ(Bipartition::taxonCount, 6);
}

TEST_F(PopulationTest, EachIndividualStartsInItsOwnTopologyGroup) {
  // The capacity is one more than the population, for the -1 that ends the list, but at most 100:
  // size 4 gives 5, 99 gives 100, and 150 still gives 100.
  const struct {
    int size;
    int capacity;
  } cases[] = {{1, 2}, {4, 5}, {99, 100}, {100, 100}, {150, 100}};
  for (const auto& c : cases) {
    // A population of one carries nothing over, or its only individual would never change.
    Prepare(Config()
              .Master("nindivs", std::to_string(c.size))
              .Master("holdover", c.size == 1 ? "0" : "1"));
    Population& p = population();
    ASSERT_EQ(p.groupCount, c.size);
    ASSERT_EQ(static_cast<int>(p.groups.size()), c.size);
    for (int i = 0; i < c.size; ++i) {
      const TopologyGroup& group = p.groups[i];
      EXPECT_EQ(group.capacity, c.capacity) << c.size;
      EXPECT_EQ(group.count, 1);
      EXPECT_EQ(group.members[0], i);
      // A -1 follows the last member and marks the end of the list.
      EXPECT_EQ(group.members[1], -1);
      EXPECT_EQ(p.current[i].topologyGroup, i);
    }
  }
  // Zero individuals must be refused with a message that names the setting, its line in the file
  // and the accepted range.
  try {
    Prepare(Config().Master("nindivs", "0"));
    ADD_FAILURE() << "a population without individuals was accepted";
  } catch (const ErrorException& e) {
    EXPECT_NE(e.message().find("nindivs = 0 (at line "), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("expected a whole number from 1 to 100000"), std::string::npos)
        << e.message();
  }

  TopologyGroup group;
  // Starts with room for 2 and adds five members. The list grows by 100 to 102, keeps the earlier
  // entries and still ends with -1 after the fifth.
  group.Reset(2);
  for (int i = 0; i < 5; ++i) group.Add(10 + i);
  EXPECT_EQ(group.capacity, 102);
  EXPECT_EQ(group.count, 5);
  EXPECT_EQ(group.members[4], 14);
  EXPECT_EQ(group.members[5], -1);
}

// Everything the copies need comes from the first individual: topology, lengths, model, score,
// and the very same arrays, so none is computed again.
TEST_F(PopulationTest, RandomStartIsScoredOnceAndSharedByEveryCopy) {
  for (int size : {1, 5}) {
    ASSERT_EQ(Start(Config()
                        .Master("nindivs", std::to_string(size))
                        .Master("holdover", size == 1 ? "0" : "1")),
              "");
    Population& p = population();
    const Member& first = p.current[0];
    const std::string out = console_.str();
    // rfind with start position 0 matches only at the very beginning, so this checks the first
    // lines of the output. The next check pins the last line.
    EXPECT_EQ(out.rfind("creating random starting tree...\n\nMODEL REPORT:\n", 0), 0u) << out;
    const std::string initial = Format("Initial ln Likelihood: %.4f\n", first.score);
    ASSERT_GE(out.size(), initial.size());
    EXPECT_EQ(out.substr(out.size() - initial.size()), initial) << out;
    EXPECT_LT(first.score, 0.0) << out;
    // A clean flag together with a score says that the individual needs no new scoring before it
    // is used.
    EXPECT_FALSE(first.dirty);
    EXPECT_EQ(p.bestScore, first.score);
    EXPECT_EQ(p.current[p.bestIndex].score, first.score);

    const Tree& tree = *first.tree;
    // A set keeps each handle once, so its size shows whether two directions or two nodes wrongly
    // share an array.
    std::set<int> handles;
    for (const TreeNode* v : tree.nodes) {
      if (v->IsTip()) continue;
      for (int h : {v->arrayBelow, v->arrayTowardFirst, v->arrayTowardLast}) {
        EXPECT_GE(h, 0);
        handles.insert(h);
      }
    }
    // An unrooted binary tree of six tips has 6 - 2 = 4 internal nodes, and each has three arrays,
    // one per direction, which makes 12 different handles.
    EXPECT_EQ(handles.size(), 3u * 4u);
    // A balanced root: no subtree below it holds more than half of the taxa.
    for (const TreeNode* c = tree.root->firstChild; c != nullptr; c = c->nextSibling) {
      // Half of six taxa is three, so no child of the root may carry more than three tips.
      int taxa = 0;
      ForEachPreorder(const_cast<TreeNode*>(c), [&](TreeNode* v) { taxa += v->IsTip(); });
      EXPECT_LE(taxa, 3);
    }

    // The reference count equals the number of individuals: with five, the root's array is held
    // five times and must not be freed until the last of them lets go.
    EXPECT_EQ(p.engine->pool().holder(tree.root->arrayBelow).refCount, size);
    for (int i = 1; i < size; ++i) {
      Member& copy = p.current[i];
      EXPECT_FALSE(copy.dirty);
      EXPECT_EQ(copy.score, first.score);
      EXPECT_EQ(copy.tree->logLikelihood, first.score);
      // The copy's tree has to point to the copy's own model. If it pointed to the first
      // individual's, a later model mutation there would change this tree's likelihood as well.
      EXPECT_EQ(copy.tree->model, copy.model.get());
      EXPECT_TRUE(copy.model->Equals(*first.model));
      EXPECT_EQ(copy.tree->Description(true, true), tree.Description(true, true));
      // Equal handles in all node slots show that the arrays themselves are shared and were not
      // computed a second time with equal values.
      for (int k = 0; k < tree.slotCount; ++k) {
        EXPECT_EQ(copy.tree->nodes[k]->arrayBelow, tree.nodes[k]->arrayBelow);
        EXPECT_EQ(copy.tree->nodes[k]->arrayTowardFirst, tree.nodes[k]->arrayTowardFirst);
        EXPECT_EQ(copy.tree->nodes[k]->arrayTowardLast, tree.nodes[k]->arrayTowardLast);
      }
      // The counters are cleared so that they cover only the next Score call. It must return the
      // same score with no array computed in the three directions, which proves the shared arrays
      // are valid for the copy.
      p.engine->ResetCounts();
      EXPECT_DOUBLE_EQ(p.engine->Score(*copy.tree, 0), first.score);
      const EvaluationCounts& counts = p.engine->counts();
      EXPECT_EQ(counts.below + counts.towardFirst + counts.towardLast, 0);
    }
  }
}

// Each bootstrap replicate starts afresh on the same pool: the arrays of the previous starting
// generation must all come back.
TEST_F(PopulationTest, ARepeatedStartReusesThePool) {
  ASSERT_EQ(Start(Config().Master("nindivs", "3").Master("bootstrapreps", "2")), "");
  Population& p = population();
  // The free count after the first start is the reference value. Arrays not returned by a later
  // start would make it fall with each replicate.
  const int freeHolders = p.engine->pool().freeHolderCount();
  const int total = p.engine->pool().holderCount();
  // Three holders per internal node of one tree, shared by all three individuals.
  EXPECT_EQ(total - freeHolders, 3 * 4);
  // Several rounds are run because a small leak could go unnoticed after one.
  for (int replicate = 0; replicate < 3; ++replicate) {
    p.SetupStartingConditions();
    EXPECT_EQ(p.engine->pool().freeHolderCount(), freeHolders);
    EXPECT_EQ(p.current[2].score, p.current[0].score);
  }
}

// A fixed value has to come from somewhere, and a random start brings none, so each of these
// settings is refused with its own message. Empirical and equal frequencies need no file and pass.
TEST_F(PopulationTest, FixedParametersNeedAStartingFile) {
  const struct {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"statefrequencies", "fixed",
       "state frequencies specified as fixed, but no\nstarting condition file (streefname) "
       "specified!!"},
      {"ratehetmodel", "gammafixed",
       "alpha parameter specified as fixed, but no\nstarting condition file (streefname) "
       "specified!!"},
      {"invariantsites", "fixed",
       "proportion of invariant sites specified as fixed, but no\nstarting condition file "
       "(streefname) specified!!"},
      {"ratematrix", "fixed",
       "relative rate matrix specified as fixed, but no\nstarting condition file (streefname) "
       "specified!!"},
      {"statefrequencies", "empirical", ""},
      {"statefrequencies", "equal", ""},
  };
  // An empty expected error means that the start succeeded, since Start returns an empty string
  // when nothing is raised.
  for (const auto& c : cases) {
    EXPECT_EQ(Start(Config().General(c.key, c.value)), c.error) << c.key << " " << c.value;
  }
  // The frequency check comes first.
  EXPECT_EQ(Start(Config().General("ratematrix", "fixed").General("statefrequencies", "fixed")),
            cases[0].error);
}

// The comparison is case-sensitive: Random with a capital letter is taken as a file name, which
// does not exist here.
TEST_F(PopulationTest, OnlyTheExactWordRandomMeansNoFile) {
  EXPECT_EQ(Start(Config().General("streefname", "Random")),
            "starting model/tree file \"Random\" does not exist!");
  // The file is announced before it is looked for, so the message names it even when the start
  // then fails.
  EXPECT_EQ(console_.str(), "Obtaining starting conditions from file Random\n");
}

TEST_F(PopulationTest, WithoutModelMutationEveryEstimatedParameterComesFromTheFile) {
  // Holds a tree and no model values, so what the model still needs is missing from the file.
  const std::string treeOnly = dir_.Write("tree.txt", "((1,2),3,(4,(5,6)));\n");
  // Each of the first five rows leaves just one parameter without a source, so the expected
  // message belongs to that parameter. The sixth takes rates, alpha and invariant proportion from
  // its file, and the seventh has nothing to estimate and passes even with a random tree.
  const struct {
    const char* frequencies;
    const char* matrix;
    const char* invariant;
    const char* heterogeneity;
    int categories;
    std::string file;
    const char* error;
  } cases[] = {
      {"estimate", "1rate", "none", "none", 1, treeOnly,
       "If model mutation weight is set to zero, state frequencies must be\nset to equal, set to "
       "empirical or specified in a starting file!"},
      {"empirical", "1rate", "none", "gamma", 4, treeOnly,
       "If model mutation weight is set to zero, alpha parameter must be\nspecified in a "
       "starting file!"},
      {"equal", "1rate", "none", "flex", 3, treeOnly,
       "If model mutation weight is set to zero, flex rates must be\nspecified in a starting "
       "file!"},
      {"equal", "1rate", "estimate", "none", 1, treeOnly,
       "If model mutation weight is set to zero, proportion of invariant sites must be\n"
       "specified in a starting file!"},
      {"equal", "6rate", "none", "none", 1, treeOnly,
       "If model mutation weight is set to zero, relative rate matrix must be\n specified in a "
       "starting file!"},
      {"equal", "2rate", "estimate", "gamma", 4,
       dir_.Write("model.txt", "r 1 3 1 1 3 a 0.8 p 0.1 ((1,2),3,(4,(5,6)));\n"), ""},
      {"equal", "1rate", "none", "none", 1, "random", ""},
  };
  for (const auto& c : cases) {
    // With modweight 0 the search would never move a parameter away from its default, which is why
    // an estimated one must be given in the file.
    const std::string error = Start(Config()
                                        .Master("modweight", "0")
                                        .General("streefname", c.file)
                                        .General("statefrequencies", c.frequencies)
                                        .General("ratematrix", c.matrix)
                                        .General("invariantsites", c.invariant)
                                        .General("ratehetmodel", c.heterogeneity)
                                        .General("numratecats", std::to_string(c.categories)));
    EXPECT_EQ(error, c.error) << c.frequencies << " " << c.matrix << " " << c.heterogeneity;
  }
}

TEST_F(PopulationTest, AModelWithNothingToMutateTurnsModelMutationOff) {
  // The rates are in the file because a fixed matrix is refused without one. With equal
  // frequencies and no rate variation, nothing is left to mutate.
  const std::string file = dir_.Write("start.txt", "r 1 2 1 1 2 ((1,2),3,(4,(5,6)));\n");
  ConfigText config = Config()
                          .General("streefname", file)
                          .General("statefrequencies", "equal")
                          .General("ratematrix", "fixed")
                          .General("invariantsites", "none")
                          .General("ratehetmodel", "none")
                          .General("numratecats", "1");
  ASSERT_EQ(Start(config), "");
  // The note must come directly before the initial score, so the weight is already zero when the
  // start is reported.
  EXPECT_NE(console_.str().find("\nNOTE: Model contains no mutable parameters!\nSetting model "
                                "mutation weight to zero.\n\nInitial ln Likelihood: "),
            std::string::npos)
      << console_.str();
  // Both values are checked because the probability is derived from the weight; a weight of zero
  // with an old probability would still let model mutations be chosen.
  EXPECT_EQ(population().adaptation->modelWeight, 0.0);
  EXPECT_EQ(population().adaptation->modelProb, 0.0);

  // A bootstrap replicate prints neither the model report nor the note.
  ASSERT_EQ(Start(config.Master("bootstrapreps", "2")), "");
  // The same configuration is started again with only bootstrapreps changed, so the missing report
  // and note are due to that setting alone.
  EXPECT_EQ(console_.str().find("MODEL REPORT"), std::string::npos);
  EXPECT_EQ(console_.str().find("NOTE"), std::string::npos);
  EXPECT_NE(console_.str().find("Initial ln Likelihood: "), std::string::npos);
}

}  // namespace
}  // namespace tovek
