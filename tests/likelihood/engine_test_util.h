/*
 * Supplies the inputs and the independent answers for the engine tests. Letter rows or random
 * columns become a compressed matrix, random joins become a tree description, and Plan sizes an
 * engine for them. Two reference functions compute the log likelihood straight from the model's
 * transition matrices, one by enumerating internal states and one by pruning. The model kind must
 * be applied before models and plans are made, since both follow the shared settings; the fixture
 * resets these after each test.
 */
#ifndef TOVEK_TESTS_LIKELIHOOD_ENGINE_TEST_UTIL_H
#define TOVEK_TESTS_LIKELIHOOD_ENGINE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "data/data_matrix.h"
#include "data/data_test_util.h"
#include "likelihood/engine.h"
#include "likelihood/kernels.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "model/model_test_support.h"
#include "tree/tree.h"

namespace tovek {
namespace engine_test {

// The configuration values that choose a model kind.
struct Kind {
  const char* frequencies;    // statefrequencies
  const char* matrix;         // ratematrix
  const char* invariant;      // invariantsites
  const char* heterogeneity;  // ratehetmodel
  int categories;             // numratecats
};

constexpr Kind kGtrIG4{"estimate", "6rate", "estimate", "gamma", 4};
// With one category and no invariable sites, SetTestValues leaves alpha and the invariable
// proportion alone.
constexpr Kind kGtr1{"estimate", "6rate", "none", "none", 1};

inline void ApplyKind(const Kind& kind) { testing_support::ApplyModelKind(kind); }

// Unequal frequencies, six different rates, a small shape and invariable sites where the kind
// has them.
inline void SetTestValues(Model& model) {
  // Only free values are given. The fourth frequency follows from the sum of one: 1 - 0.31 - 0.19
  // - 0.22 = 0.28.
  const double rates[5] = {1.3, 4.1, 0.7, 1.9, 3.6};
  const double freqs[3] = {0.31, 0.19, 0.22};
  if (model.rateCount() == 6) model.SetRates(rates);
  if (!model.kind().equalFrequencies) model.SetFrequencies(freqs);
  if (model.kind().invariantSites) model.SetInvariantProportion(0.2);
  // The shape matters only with several rate categories, and flexible rates do not come from a
  // gamma shape.
  if (model.numratecats() > 1 && !model.kind().flexRates) model.SetAlpha(0.6);
}

// The order matters: columns are compressed before constant patterns are indexed, because the sums
// below look up ConstantStates by pattern number, not by site.
inline void Finish(HKYData& data) {
  data.ClassifyColumns();
  data.CompressColumns();
  data.IndexConstantPatterns();
  data.BuildTipEncodings();
  data.ComputeEmpiricalFrequencies();
}

// A compressed matrix from rows of nucleotide letters (IUPAC codes, '-', '?'), taxa t1..tn.
inline std::unique_ptr<HKYData> DataFromRows(const std::vector<std::string>& rows) {
  // Needs at least one row, and every row must be as long as the first, whose length sets the
  // number of sites.
  auto data = std::make_unique<HKYData>();
  const int n = static_cast<int>(rows.size());
  const int sites = static_cast<int>(rows[0].size());
  data->Allocate(n, sites);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < sites; ++j) data->SetState(i, j, data->StateSetOf(rows[i][j]));
  }
  Finish(*data);
  return data;
}

// Random columns (not from a tree): mostly known states, a few ambiguities and gaps, and some
// constant columns.
inline std::unique_ptr<HKYData> RandomData(int taxa, int sites, unsigned seed) {
  std::mt19937 gen(seed);
  // 20 of the 24 letters are plain bases, so five cells in six of a varying column are known
  // states.
  const char letters[] = "ACGTACGTACGTACGTACGTRYN-";
  std::vector<std::string> rows(taxa, std::string(sites, 'A'));
  for (int j = 0; j < sites; ++j) {
    // About one column in ten is constant, which gives the invariable class something to act on.
    const bool constant = gen() % 10 == 0;
    const char fixed = "ACGT"[gen() % 4];
    for (int i = 0; i < taxa; ++i) {
      // The size of the array counts the closing null character, hence the minus one.
      rows[i][j] = constant ? fixed : letters[gen() % (sizeof(letters) - 1)];
    }
  }
  return DataFromRows(rows);
}

inline std::unique_ptr<Tree> ReadTree(const HKYData& data, const std::string& text) {
  return std::make_unique<Tree>(data, text, true, false);
}

// A random binary tree over taxa 1..n with lengths in [0.01, 0.4), as a description.
inline std::string RandomTreeText(int n, unsigned seed) {
  // Starts with one part per tip and joins two random parts until three are left, which become the
  // children of the root. Needs n of at least 3; 12 taxa take 9 joins.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> length(0.01, 0.4);
  std::vector<std::string> parts;
  for (int i = 1; i <= n; ++i) {
    std::ostringstream s;
    // 17 significant digits let a double be read back unchanged.
    s.precision(17);
    s << i << ':' << length(gen);
    parts.push_back(s.str());
  }
  while (parts.size() > 3) {
    const size_t a = gen() % parts.size();
    std::string first = parts[a];
    // The first part is removed before the second is drawn, so a part can never be joined with
    // itself.
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = gen() % parts.size();
    std::string second = parts[b];
    parts.erase(parts.begin() + static_cast<long>(b));
    std::ostringstream s;
    s.precision(17);
    s << '(' << first << ',' << second << "):" << length(gen);
    parts.push_back(s.str());
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

inline MemoryPlan Plan(const HKYData& data, int memLevel, int arrays, int holders) {
  MemoryPlan plan;
  plan.memLevel = memLevel;
  plan.arrayCount = arrays;
  plan.holderCount = holders;
  // Read from the current settings, so the model kind must be applied before this call. The
  // pattern count likewise needs data that is already compressed.
  plan.rateCount = modelSettings().numratecats;
  plan.patternCount = data.ColumnCount();
  return plan;
}

// An engine with room for everything: three arrays per internal node of `trees` trees.
inline std::unique_ptr<LikelihoodEngine> RoomyEngine(const HKYData& data, int trees = 4) {
  // A tree with a three-way root has n - 2 internal nodes, the root included. For 18 taxa and one
  // tree this gives 3 * 16 + 4 = 52 arrays and as many holders.
  const int internal = data.TaxonCount() - 2;
  return std::make_unique<LikelihoodEngine>(
      data, Plan(data, 0, 3 * internal * trees + 4, 3 * internal * trees + 4));
}

// Every computing test runs once per kernel variant the processor has.
class VariantTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on the wrong kernels.
  void SetUp() override { ASSERT_TRUE(SelectKernelVariant(GetParam())); }
  // The settings are shared by all tests in the process, so a kind applied by one must not reach
  // the next.
  void TearDown() override { ResetModelSettings(); }
};

// gtest adds this to the test name, so it must be unique and consist of letters, digits and
// underscores.
inline std::string VariantName(const ::testing::TestParamInfo<KernelVariant>& info) {
  return KernelVariantName(info.param);
}

// ln L by summing, for every pattern and category, over all 4^(n-2) assignments of states to the
// internal nodes, with P(t) from the model; the invariable class adds pinv times the frequencies
// of the states every taxon allows in the constant patterns.
inline double BruteForceLogLikelihood(const Tree& tree, Model& model, const HKYData& data) {
  // The cost grows fourfold with each taxon: 6 taxa have 4 internal nodes and 256 assignments per
  // pattern and category. Meant for very small trees.
  const int categories = model.numratecats();
  std::vector<const TreeNode*> internal{tree.root};
  for (int i = tree.taxonCount + 1; i < tree.slotCount; ++i) internal.push_back(tree.nodes[i]);
  std::vector<const TreeNode*> branches;
  for (int i = 1; i < tree.slotCount; ++i) branches.push_back(tree.nodes[i]);
  // P of every branch and category.
  std::vector<std::vector<double>> p(tree.slotCount, std::vector<double>(categories * 16));
  for (const TreeNode* v : branches)
    model.ComputeTransitionMatrices(v->branchLength, p[v->number].data());
  const double* pi = model.frequencies();
  const double* w = model.categoryProportions();
  // Two bits per internal node have to fit in an int, which limits this to 15 internal nodes.
  const int assignments = 1 << (2 * static_cast<int>(internal.size()));
  std::vector<int> state(tree.slotCount, 0);
  long double lnL = 0;
  for (int pattern = 0; pattern < data.ColumnCount(); ++pattern) {
    long double site = 0;
    for (int r = 0; r < categories; ++r) {
      long double sum = 0;
      for (int a = 0; a < assignments; ++a) {
        // Reads a as a number in base 4, one digit per node: 27 gives state 3 to the first node
        // (the root), 2 to the second and 1 to the third.
        for (size_t k = 0; k < internal.size(); ++k)
          state[internal[k]->number] = (a >> (2 * k)) & 3;
        long double term = pi[state[0]];
        for (const TreeNode* v : branches) {
          // Points to the row of the parent's state in category r; entry s is the probability of
          // changing to s. Category 2 and parent state 3 start at 2 * 16 + 3 * 4 = 44.
          const double* m = p[v->number].data() + r * 16 + state[v->parent->number] * 4;
          if (v->IsInternal()) {
            term *= m[state[v->number]];
          } else {
            // Tips are numbered from 1 but data rows from 0. A state set of 5 has bits 0 and 2, so
            // the tip adds m[0] and m[2].
            const unsigned set = data.State(v->number - 1, pattern);
            long double f = 0;
            for (int s = 0; s < 4; ++s) {
              if (set & (1u << s)) f += m[s];
            }
            term *= f;
          }
        }
        sum += term;
      }
      site += w[r] * sum;
    }
    // Constant patterns come first in the compressed matrix, so one index comparison is enough to
    // tell them apart.
    if (model.kind().invariantSites && pattern <= data.LastConstantPattern()) {
      const int set = data.ConstantStates()[pattern];
      long double f = 0;
      for (int s = 0; s < 4; ++s) {
        if (set & (1 << s)) f += pi[s];
      }
      site += model.proportionInvariant() * f;
    }
    // A pattern stands for all its equal columns: one seen three times counts its logarithm three
    // times.
    lnL += std::log(site) * data.Count(pattern);
  }
  return static_cast<double>(lnL);
}

// ln L by the pruning algorithm in long double (no rescaling needed down to about 1e-4900).
inline double PruningLogLikelihood(const Tree& tree, Model& model, const HKYData& data) {
  // Takes time in proportion to the number of nodes, so it also serves the 18-taxon case, where
  // enumeration would need 4^16 assignments.
  const int categories = model.numratecats();
  std::vector<std::vector<double>> p(tree.slotCount, std::vector<double>(categories * 16));
  for (int i = 1; i < tree.slotCount; ++i) {
    model.ComputeTransitionMatrices(tree.nodes[i]->branchLength, p[i].data());
  }
  // The stack lists each parent before its children. The list is therefore read backwards below,
  // so that children are finished before their parent needs them.
  std::vector<const TreeNode*> postorder;
  std::vector<const TreeNode*> stack{tree.root};
  while (!stack.empty()) {
    const TreeNode* v = stack.back();
    stack.pop_back();
    postorder.push_back(v);
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) stack.push_back(c);
  }
  const double* pi = model.frequencies();
  const double* w = model.categoryProportions();
  // Four values per slot, overwritten for every category and pattern.
  std::vector<long double> partial(static_cast<size_t>(tree.slotCount) * 4);
  long double lnL = 0;
  for (int pattern = 0; pattern < data.ColumnCount(); ++pattern) {
    long double site = 0;
    for (int r = 0; r < categories; ++r) {
      for (auto it = postorder.rbegin(); it != postorder.rend(); ++it) {
        const TreeNode* v = *it;
        long double* x = &partial[static_cast<size_t>(v->number) * 4];
        // A tip gives 1 to each state its set allows, so a gap or ambiguity counts several states
        // in full instead of sharing one among them.
        if (v->IsTip()) {
          const unsigned set = data.State(v->number - 1, pattern);
          for (int s = 0; s < 4; ++s) x[s] = (set & (1u << s)) ? 1.0L : 0.0L;
          continue;
        }
        for (int s = 0; s < 4; ++s) x[s] = 1.0L;
        // Multiplies over however many children there are, so the three-way root needs no special
        // case.
        for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
          const long double* y = &partial[static_cast<size_t>(c->number) * 4];
          const double* m = p[c->number].data() + r * 16;
          for (int s = 0; s < 4; ++s) {
            long double f = 0;
            for (int t = 0; t < 4; ++t) f += m[s * 4 + t] * y[t];
            x[s] *= f;
          }
        }
      }
      long double sum = 0;
      // The root has slot 0, so its values are the first four.
      for (int s = 0; s < 4; ++s) sum += pi[s] * partial[s];
      site += w[r] * sum;
    }
    if (model.kind().invariantSites && pattern <= data.LastConstantPattern()) {
      const int set = data.ConstantStates()[pattern];
      for (int s = 0; s < 4; ++s) {
        if (set & (1 << s)) site += model.proportionInvariant() * pi[s];
      }
    }
    lnL += std::log(site) * data.Count(pattern);
  }
  return static_cast<double>(lnL);
}

// Runs the test in a fresh working directory, removed afterwards.
class TempWorkingDir {
 public:
  // The process id keeps parallel test processes apart, and the serial number keeps apart several
  // objects within one process.
  TempWorkingDir() : previous_(std::filesystem::current_path()) {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tovek_engine_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~TempWorkingDir() {
    // Leaves the directory before removing it. The error code overload keeps a failed removal from
    // throwing out of the destructor.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A file that does not exist reads as an empty string, so comparing with "" also passes when
  // nothing was written.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

using testing::CapturedScreen;

}  // namespace engine_test
}  // namespace tovek

#endif
