#include "tree/parsimony.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "model/model_settings.h"
#include "tree/constraint_test_util.h"
#include "tree/parsimony_tree.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::ExpectTreeInvariants;
using testing::InternalSplits;
using testing::MakeConstraint;
using testing::SatisfiesAll;
using testing::TaxaBelow;

// Taxon-major state sets (bits A 1, C 2, G 4, T 8), as the reader stores them.
using Columns = std::vector<std::vector<unsigned char>>;

std::unique_ptr<HKYData> MatrixFrom(const Columns& rows) {
  auto data = std::make_unique<HKYData>();
  const int n = static_cast<int>(rows.size());
  const int characters = static_cast<int>(rows[0].size());
  data->Allocate(n, characters);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < characters; ++j) data->SetState(i, j, rows[i][j]);
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

// Mostly single states, some ambiguity codes and gaps; each column appears one to four times, in
// shuffled order, so that compression gives patterns of several weights.
Columns RandomRows(int n, int distinct, std::mt19937& rng) {
  const unsigned char sets[] = {1, 2, 4, 8, 1, 2, 4, 8, 1, 4, 5, 10, 15, 3};
  std::uniform_int_distribution<int> pick(0, 13);
  std::uniform_int_distribution<int> few(0, 2);
  std::uniform_int_distribution<int> copies(1, 4);
  std::vector<std::vector<unsigned char>> columns;
  for (int j = 0; j < distinct; ++j) {
    const unsigned char common = sets[pick(rng) % 4];
    std::vector<unsigned char> column(n);
    for (int i = 0; i < n; ++i) column[i] = few(rng) == 0 ? sets[pick(rng)] : common;
    for (int k = copies(rng); k > 0; --k) columns.push_back(column);
  }
  std::shuffle(columns.begin(), columns.end(), rng);
  Columns rows(n, std::vector<unsigned char>(columns.size()));
  for (size_t j = 0; j < columns.size(); ++j) {
    for (int i = 0; i < n; ++i) rows[i][j] = columns[j][i];
  }
  return rows;
}

// The fewest changes of one column over the tree, by trying every assignment of single states
// to the internal nodes; a tip costs nothing when its set holds its parent's state.
int ExhaustiveColumnScore(const Tree& tree, const std::vector<unsigned char>& column) {
  std::vector<const TreeNode*> internal;
  ForEachPreorder(tree.root, [&](TreeNode* v) {
    if (v->IsInternal()) internal.push_back(v);
  });
  std::vector<int> state(tree.nodes.size(), 0);
  int best = INT_MAX;
  long assignments = 1;
  for (size_t i = 0; i < internal.size(); ++i) assignments *= 4;
  for (long code = 0; code < assignments; ++code) {
    long rest = code;
    for (const TreeNode* v : internal) {
      state[v->number] = static_cast<int>(rest % 4);
      rest /= 4;
    }
    int changes = 0;
    for (const TreeNode* v : internal) {
      for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->IsTip()) {
          changes += (column[c->number - 1] >> state[v->number] & 1) ? 0 : 1;
        } else {
          changes += state[c->number] != state[v->number] ? 1 : 0;
        }
      }
    }
    if (changes < best) best = changes;
  }
  return best;
}

// Textbook Fitch on one column, sets as small integers.
int FitchColumnScore(const Tree& tree, const std::vector<unsigned char>& column) {
  std::vector<int> set(tree.nodes.size(), 0);
  int changes = 0;
  ForEachPostorder(tree.root, [&](TreeNode* v) {
    if (v->IsTip()) {
      set[v->number] = column[v->number - 1];
      return;
    }
    int acc = set[v->firstChild->number];
    for (const TreeNode* c = v->firstChild->nextSibling; c != nullptr; c = c->nextSibling) {
      const int both = acc & set[c->number];
      if (both == 0) ++changes;
      acc = both != 0 ? both : (acc | set[c->number]);
    }
    set[v->number] = acc;
  });
  return changes;
}

long SumOverColumns(const Tree& tree, const Columns& rows,
                    const std::function<int(const Tree&, const std::vector<unsigned char>&)>& f) {
  long total = 0;
  std::vector<unsigned char> column(rows.size());
  for (size_t j = 0; j < rows[0].size(); ++j) {
    for (size_t i = 0; i < rows.size(); ++i) column[i] = rows[i][j];
    total += f(tree, column);
  }
  return total;
}

class ParsimonyTest : public ::testing::Test {
 protected:
  ParsimonyTest() { ResetModelSettings(); }
};

// The packed, weighted score of the compressed patterns equals the count over the original
// columns: by exhaustive search on small trees, by per-column Fitch on larger ones whose patterns
// fill several words of several weights.
TEST_F(ParsimonyTest, ScoreEqualsBruteForceCountOverTheOriginalColumns) {
  struct Case {
    int taxa;
    int distinct;
    bool exhaustive;
  };
  const Case cases[] = {{4, 10, true}, {6, 40, true}, {7, 30, true}, {23, 400, false},
                        {70, 200, false}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const Columns rows = RandomRows(c.taxa, c.distinct, rng);
    auto data = MatrixFrom(rows);
    ASSERT_LT(data->ColumnCount(), static_cast<int>(rows[0].size()));
    const ParsimonyPatterns patterns(*data);
    for (int rep = 0; rep < 4; ++rep) {
      auto tree = testing::RandomTree(*data, rng);
      const long expected = SumOverColumns(
          *tree, rows, c.exhaustive ? ExhaustiveColumnScore : FitchColumnScore);
      EXPECT_EQ(ParsimonyScore(*tree, patterns), expected) << c.taxa << " taxa, rep " << rep;
      if (c.exhaustive) {
        EXPECT_EQ(SumOverColumns(*tree, rows, FitchColumnScore), expected);
      }
    }
  }
}

// Resampled weights (0 for unsampled patterns, up to 9) count as often as they say.
TEST_F(ParsimonyTest, ScoreFollowsChangedPatternWeights) {
  std::mt19937 rng(8);
  const Columns rows = RandomRows(12, 300, rng);
  auto data = MatrixFrom(rows);
  std::uniform_int_distribution<int> weight(0, 9);
  std::vector<int> weights(data->ColumnCount());
  for (int k = 0; k < data->ColumnCount(); ++k) {
    weights[k] = weight(rng);
    data->SetCount(k, weights[k]);
  }
  const ParsimonyPatterns patterns(*data);
  for (int rep = 0; rep < 5; ++rep) {
    auto tree = testing::RandomTree(*data, rng);
    long expected = 0;
    std::vector<unsigned char> column(12);
    for (int k = 0; k < data->ColumnCount(); ++k) {
      for (int i = 0; i < 12; ++i) column[i] = data->State(i, k);
      expected += static_cast<long>(weights[k]) * FitchColumnScore(*tree, column);
    }
    EXPECT_EQ(ParsimonyScore(*tree, patterns), expected) << "rep " << rep;
  }
}

// Characters that each mark one split of a true tree, three per split, fit it without homoplasy;
// stepwise addition then finds exactly that tree from every addition order.
Columns PerfectCharacters(const Tree& truth) {
  const int n = truth.taxonCount;
  Columns rows(n);
  for (const auto& entry : TaxaBelow(truth)) {
    if (entry.first == truth.root || entry.first->IsTip()) continue;
    for (int copy = 0; copy < 3; ++copy) {
      const unsigned char inside = copy == 1 ? 4 : 1;
      for (int t = 1; t <= n; ++t) {
        rows[t - 1].push_back(entry.second.count(t) > 0 ? inside : 8);
      }
    }
  }
  return rows;
}

TEST_F(ParsimonyTest, StepwiseAdditionRecoversAPerfectPhylogeny) {
  RandomGenerator random;
  std::mt19937 rng(13);
  for (int n : {5, 17, 60}) {
    auto shape = testing::MakeData(n);
    auto truth = testing::RandomTree(*shape, rng);
    const Columns rows = PerfectCharacters(*truth);
    auto data = MatrixFrom(rows);
    const ParsimonyPatterns patterns(*data);
    Individual individual;
    for (int seed = 1; seed <= 5; ++seed) {
      random.Seed(seed);
      const long score = BuildParsimonyTree(individual, *data, patterns, nullptr, random);
      ExpectTreeInvariants(*individual.tree);
      EXPECT_EQ(InternalSplits(*individual.tree), InternalSplits(*truth)) << n << " taxa";
      // One change per character.
      EXPECT_EQ(score, static_cast<long>(rows[0].size()));
      EXPECT_EQ(score, ParsimonyScore(*individual.tree, patterns));
      for (int v = n + 1; v < individual.tree->slotCount; ++v) {
        EXPECT_EQ(individual.tree->nodes[v]->branchLength, 0.05);
      }
    }
  }
}

// Each build draws its own addition order: the same seed gives the same tree, and on data with
// many equally parsimonious trees different seeds give different ones, each no worse than a
// random tree.
TEST_F(ParsimonyTest, AdditionOrderComesFromTheGenerator) {
  RandomGenerator random;
  std::mt19937 rng(21);
  const Columns rows = RandomRows(25, 200, rng);
  auto data = MatrixFrom(rows);
  const ParsimonyPatterns patterns(*data);
  Individual individual;
  std::set<std::set<std::string>> topologies;
  for (int seed = 1; seed <= 6; ++seed) {
    random.Seed(seed);
    const long score = BuildParsimonyTree(individual, *data, patterns, nullptr, random);
    const std::set<std::string> splits = InternalSplits(*individual.tree);
    topologies.insert(splits);
    EXPECT_EQ(score, SumOverColumns(*individual.tree, rows, FitchColumnScore));
    auto randomTree = testing::RandomTree(*data, rng);
    EXPECT_LT(score, ParsimonyScore(*randomTree, patterns));
    random.Seed(seed);
    BuildParsimonyTree(individual, *data, patterns, nullptr, random);
    EXPECT_EQ(InternalSplits(*individual.tree), splits) << "seed " << seed;
  }
  EXPECT_GT(topologies.size(), 3u);
}

// Constraints win over the data: the data's perfect tree holds the split a negative constraint
// forbids and lacks the splits the positive ones ask for, yet every build satisfies them.
TEST_F(ParsimonyTest, TreesSatisfyTheConstraints) {
  RandomGenerator random;
  const int n = 14;
  std::mt19937 rng(34);
  auto shape = testing::MakeData(n);
  auto truth = testing::RandomTree(*shape, rng);
  auto data = MatrixFrom(PerfectCharacters(*truth));
  const ParsimonyPatterns patterns(*data);
  const std::set<std::string> trueSplits = InternalSplits(*truth);

  std::vector<std::vector<Constraint>> sets;
  sets.push_back({});
  sets.back().push_back(Constraint{Bipartition::FromText(*trueSplits.begin()), false});
  for (int attempt = 0; sets.size() < 3 && attempt < 100; ++attempt) {
    std::vector<Constraint> positive = testing::SplitsOfARandomTree(*data, rng, 3, true);
    bool allNew = true;
    for (const Constraint& c : positive) allNew = allNew && trueSplits.count(c.split.ToText()) == 0;
    if (allNew) sets.push_back(positive);
  }
  ASSERT_EQ(sets.size(), 3u);

  Individual individual;
  for (size_t k = 0; k < sets.size(); ++k) {
    ConstraintSet set(sets[k], *data);
    for (int seed = 1; seed <= 25; ++seed) {
      random.Seed(seed);
      const long score = BuildParsimonyTree(individual, *data, patterns, &set, random);
      ExpectTreeInvariants(*individual.tree);
      ASSERT_TRUE(SatisfiesAll(*individual.tree, sets[k])) << "set " << k << " seed " << seed;
      EXPECT_EQ(score, ParsimonyScore(*individual.tree, patterns));
      EXPECT_GT(score, static_cast<long>(3 * trueSplits.size()));
    }
  }
}

TEST_F(ParsimonyTest, NoAdmissibleBranchIsAnError) {
  RandomGenerator random;
  std::mt19937 rng(2);
  auto data = MatrixFrom(RandomRows(6, 20, rng));
  const ParsimonyPatterns patterns(*data);
  ConstraintSet set({MakeConstraint({1, 2}, true, 6), MakeConstraint({2, 3}, true, 6)}, *data);
  Individual individual;
  random.Seed(4);
  try {
    BuildParsimonyTree(individual, *data, patterns, &set, random);
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message().rfind("No branch of the parsimony starting tree can take taxon ", 0), 0u)
        << e.message();
  }
}

}  // namespace
}  // namespace tovek
