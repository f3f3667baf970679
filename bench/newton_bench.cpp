// Speed of branch-length optimization: building a branch sum table and one Newton step from it,
// in ns per pattern, beside the direct derivative kernel and one combine kernel, at 1,000,
// 20,000 and 200,000 patterns (private caches, outer caches, memory), for every kernel variant, on
// one thread, half the processors and all of them; then whole passes of OptimizeAllBranches over a
// simulated 100-taxon, 20,000-site alignment.
//
//   newton_bench [repetitions [table]]   (table: the per-pattern figures only; for one-core
//                                         figures: taskset -c N newton_bench)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/logger.h"
#include "bench_timing.h"
#include "data/data_matrix.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/cl_array.h"
#include "likelihood/engine.h"
#include "likelihood/kernels.h"
#include "likelihood/sum_table.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "tree/tree.h"

namespace {

using tovek::bench::NsPerPattern;

using namespace tovek;

constexpr int kRates = 4;

// Sets the process-wide model settings. main calls this before any Model is constructed, so the
// models of both parts have the same form and four categories.
void UseGtrIG4() {
  ResetModelSettings();
  ModelSettings& s = modelSettings();
  s.ParseStateFrequencies("estimate");
  s.ParseRateMatrix("6rate");
  s.ParseInvariantSites("estimate");
  s.ParseRateHetModel("gamma");
  s.SetCategoryCount(kRates);
}

void SetValues(Model& model) {
  // GTR has five free relative rates and three free frequencies; the fourth frequency follows from
  // the sum of 1 and is 0.28 here.
  const double rates[5] = {1.3, 4.1, 0.7, 1.9, 3.6};
  const double freqs[3] = {0.31, 0.19, 0.22};
  model.SetRates(rates);
  model.SetFrequencies(freqs);
  model.SetInvariantProportion(0.2);
  model.SetAlpha(0.6);
}

// Operands for one branch at one pattern count, with random likelihoods at both ends and a model
// of its own. The fixed seed repeats the same values for every kernel variant.
struct BranchInputs {
  explicit BranchInputs(int patterns)
      : nearSide(patterns, kRates), farNode(patterns, kRates), dest(patterns, kRates) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> value(0.05, 1.0);
    for (ConditionalLikelihoodArray* a : {&nearSide, &farNode, &dest}) {
      for (std::size_t k = 0; k < a->ValueCount(); ++k) a->values[k] = value(rng);
      for (int i = 0; i < patterns; ++i) a->underflowMult[i] = 0;
      // Together with the zero multipliers and values of at least 0.05, this presents the arrays
      // as rescaled once with nothing scaled away.
      a->rescaleRank = 1;
    }
    counts.assign(patterns, 1);
    for (int i = 0; i < patterns; i += 7) counts[i] = 3;
    // For 1000 patterns this makes 101 entries, and info() reports 100 as the last constant index.
    constantStates.assign(patterns / 10 + 1, 1);
    model = std::make_unique<Model>();
    SetValues(*model);
  }
  PatternInfo info() const {
    return {counts.data(), static_cast<int>(constantStates.size()) - 1, constantStates.data()};
  }
  ConditionalLikelihoodArray nearSide, farNode, dest;
  std::vector<int> counts, constantStates;
  std::unique_ptr<Model> model;
};

double sink = 0.0;

// One thread, half the processors (figures that survive other work on a shared machine) and all.
std::vector<int> TeamSizes() {
  const int all = omp_get_max_threads();
  std::vector<int> sizes{1};
  // Halves that would repeat the single thread are dropped: 8 processors give 1, 4 and 8, while 2
  // give 1 and 2.
  if (all / 2 > 1) sizes.push_back(all / 2);
  if (all > 1) sizes.push_back(all);
  return sizes;
}

// Prints one line for each variant, size and team. The table is rebuilt for every team before its
// steps are timed, so the Newton figures read a table filled by that same team.
void KernelFigures(int repetitions) {
  const int maxThreads = omp_get_max_threads();
  std::printf("%-9s %8s %7s %14s %14s %14s %14s\n", "variant", "patterns", "threads", "table build",
              "Newton step", "direct deriv", "combine");
  for (KernelVariant variant : AvailableKernelVariants()) {
    SelectKernelVariant(variant);
    // 20,000 patterns: a table the size of a large alignment's, in the outer caches.
    for (int patterns : {1000, 20000, 200000}) {
      BranchInputs in(patterns);
      // The eigen form is derived once per input outside the timed calls, so the build figure
      // covers the table alone.
      const EigenModel eigen = EigenModel::Of(*in.model);
      const PatternInfo info = in.info();
      const SiteModel site{in.model->frequencies(), in.model->categoryProportions(),
                           in.model->proportionInvariant(), true};
      std::vector<double> p(kRates * 16);
      // These matrices are made before the clock runs and serve both sides of the combine call;
      // that figure therefore contains no matrix work, unlike the direct derivative.
      in.model->ComputeTransitionMatrices(0.1, p.data());
      BranchSumTable table;
      // The list is evaluated once when the loop starts, so changing the thread count in the body
      // does not alter it.
      for (int threads : TeamSizes()) {
        omp_set_num_threads(threads);
        const double build = NsPerPattern(patterns, repetitions, [&] {
          table.BuildInternal(in.nearSide, in.farNode, eigen, info);
        });
        double t = 0.1;
        const double step = NsPerPattern(patterns, repetitions, [&] {
          // The length alternates between 0.11 and 0.1, so no step asks for the same length as the
          // step before it. The exact comparison holds because t is assigned the same literal.
          t = t == 0.1 ? 0.11 : 0.1;
          sink += table.Derivatives(t).first;
        });
        const double direct = NsPerPattern(patterns, repetitions, [&] {
          // The derivative matrices are computed inside the timed call because a direct step needs
          // new ones at each length.
          const TransitionDerivatives d = in.model->ComputeTransitionDerivatives(0.1);
          sink +=
              BranchDerivativesInternal(in.nearSide, in.farNode, d.p, d.first, d.second, site, info)
                  .first;
        });
        const double combine = NsPerPattern(patterns, repetitions, [&] {
          CombineInternalInternal(in.dest, in.nearSide, p.data(), in.farNode, p.data());
        });
        std::printf("%-9s %8d %7d %11.2f ns %11.2f ns %11.2f ns %11.2f ns\n",
                    KernelVariantName(variant).c_str(), patterns, threads, build, step, direct,
                    combine);
      }
      omp_set_num_threads(maxThreads);
    }
  }
}

// A random tree of n taxa with exponential branch lengths (mean 0.06), as a description.
std::string RandomTreeText(int n, std::mt19937& rng) {
  // The parameter of the distribution is a rate, hence the reciprocal of the mean.
  std::exponential_distribution<double> length(1.0 / 0.06);
  std::vector<std::string> parts;
  auto withLength = [&](const std::string& s) {
    std::ostringstream out;
    out.precision(10);
    // Very short branches are lifted to 0.002, which touches about 3 percent of the draws.
    out << s << ':' << std::max(0.002, length(rng));
    return out.str();
  };
  for (int i = 1; i <= n; ++i) parts.push_back(withLength(std::to_string(i)));
  while (parts.size() > 3) {
    const std::size_t a = rng() % parts.size();
    const std::string first = parts[a];
    // The first part is removed before the second is drawn, so a part cannot be joined to itself.
    // Joining stops at three parts, which become the children of the root.
    parts.erase(parts.begin() + static_cast<long>(a));
    const std::size_t b = rng() % parts.size();
    const std::string second = parts[b];
    parts.erase(parts.begin() + static_cast<long>(b));
    parts.push_back(withLength("(" + first + "," + second + ")"));
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

// Sites evolved along the tree under the model: a gamma category (or the invariable class) per
// site, the root state from the frequencies, each child's state from its branch's matrix. Sites
// are drawn until `patterns` distinct columns are found; only those are kept (rows of taxa).
std::vector<std::string> Simulate(const Tree& tree, Model& model, int patterns, std::mt19937& rng,
                                  int* sitesDrawn) {
  // The tree must have its root at number 0 and its tips at 1 to n, since the states below are
  // indexed that way. The number of patterns must not exceed the 4^n possible columns, or the
  // drawing would not end.
  const int n = tree.taxonCount;
  std::vector<std::vector<double>> p(tree.slotCount, std::vector<double>(kRates * 16));
  // Each branch gets its matrices once, before any site is drawn; entry 0 stays zero because the
  // root has no branch.
  for (int k = 1; k < tree.slotCount; ++k) {
    model.ComputeTransitionMatrices(tree.nodes[k]->branchLength, p[k].data());
  }
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Picks a state by cumulative probability: the row 0.90, 0.05, 0.03, 0.02 with x = 0.93 gives
  // state 1. State 3 is what remains, so a row whose sum is rounded slightly below 1 still gives a
  // result.
  auto draw = [&](const double* row) {
    double x = u(rng), sum = 0.0;
    for (int s = 0; s < 3; ++s) {
      sum += row[s];
      if (x < sum) return s;
    }
    return 3;
  };
  std::vector<std::string> rows(n);
  std::unordered_set<std::string> seen;
  std::vector<int> state(tree.slotCount);
  std::string column(n, 'A');
  int sites = 0;
  while (static_cast<int>(seen.size()) < patterns) {
    ++sites;
    const bool invariable = u(rng) < model.proportionInvariant();
    // The category is drawn for invariable sites too, although they do not use it.
    const int r = static_cast<int>(rng() % kRates);
    state[0] = draw(model.frequencies());
    // Starting at the children of the root keeps the visitor from reading the root's missing
    // parent. Preorder then ensures that a parent's state is set before its children need it.
    for (TreeNode* c = tree.root->firstChild; c != nullptr; c = c->nextSibling) {
      ForEachPreorder(c, [&](TreeNode* v) {
        const int from = state[v->parent->number];
        // A block of 16 per category and a row of 4 per parent state: category 2 from state 3
        // starts at 2 * 16 + 3 * 4 = 44.
        state[v->number] = invariable ? from : draw(p[v->number].data() + r * 16 + from * 4);
      });
    }
    for (int i = 0; i < n; ++i) column[i] = "ACGT"[state[i + 1]];
    // A repeated column counts as a drawn site but is not stored, so the rows grow by one
    // character per new column and end with exactly the requested length.
    if (!seen.insert(column).second) continue;
    for (int i = 0; i < n; ++i) rows[i].push_back(column[i]);
  }
  *sitesDrawn = sites;
  return rows;
}

// Simulates one data set, then times full passes over it for each variant and team. Data and model
// are declared before the tree and engine that refer to them, so they are destroyed after them.
void OptimizeAllBranchesFigures(int repetitions) {
  const int taxa = 100, patterns = 20000;
  std::mt19937 rng(5);
  // A throwaway matrix gives the tree its node slots; the simulated one replaces it.
  std::ostringstream quiet;
  // Messages from preparing the matrices go to this string; the console is restored before the
  // figures are printed and before the string goes away.
  Screen().SetConsole(&quiet);
  auto placeholder = std::make_unique<HKYData>();
  placeholder->Allocate(taxa, 1);
  for (int i = 0; i < taxa; ++i) {
    placeholder->SetTaxonName(i, "t" + std::to_string(i + 1));
    placeholder->SetState(i, 0, placeholder->StateSetOf('A'));
  }
  placeholder->ClassifyColumns();
  placeholder->CompressColumns();
  placeholder->IndexConstantPatterns();
  placeholder->BuildTipEncodings();
  auto model = std::make_unique<Model>();
  SetValues(*model);
  const std::string text = RandomTreeText(taxa, rng);
  Tree shape(*placeholder, text, true, false);
  int sites = 0;
  // The columns evolve on a tree read from the same text that is parsed again below for the real
  // data, so the optimized tree has the true topology.
  const std::vector<std::string> rows = Simulate(shape, *model, patterns, rng, &sites);

  auto data = std::make_unique<HKYData>();
  data->Allocate(taxa, patterns);
  for (int i = 0; i < taxa; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < patterns; ++j) data->SetState(i, j, data->StateSetOf(rows[i][j]));
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  data->ComputeEmpiricalFrequencies();
  Screen().SetConsole(&std::cout);

  Tree tree(*data, text, true, false);
  // The tree receives a plain pointer, and ownership stays with the unique_ptr above.
  tree.model = model.get();
  MemoryPlan plan;
  const int internal = taxa - 2;
  plan.memLevel = 0;
  // With 98 internal nodes this comes to 3 * 98 + 4 = 298 arrays, and as many holders.
  plan.arrayCount = 3 * internal + 4;
  plan.holderCount = 3 * internal + 4;
  plan.rateCount = kRates;
  // Read after CompressColumns, so the arrays are sized for the patterns that the kernels will
  // visit.
  plan.patternCount = data->ColumnCount();
  LikelihoodEngine engine(*data, plan);
  engine.AssignTreeHolders(tree);
  std::printf(
      "\nOptimizeAllBranches, %d taxa, %d patterns (distinct columns of %d sites simulated under "
      "GTR+I+G4), "
      "all branches from 0.05, precision 1e-4; best of %d\n",
      taxa, data->ColumnCount(), sites, repetitions);
  const int maxThreads = omp_get_max_threads();
  for (KernelVariant variant : AvailableKernelVariants()) {
    SelectKernelVariant(variant);
    for (int threads : TeamSizes()) {
      omp_set_num_threads(threads);
      double best = 1e300, gain = 0.0, before = 0.0, after = 0.0;
      for (int rep = 0; rep < repetitions; ++rep) {
        // Every repetition starts from the same lengths; otherwise the second pass would begin at
        // the optimum found by the first and have little to do.
        for (int k = 1; k < tree.slotCount; ++k) tree.nodes[k]->branchLength = 0.05;
        // The lengths were written straight into the nodes, so the engine has to be told that its
        // stored likelihoods are out of date.
        engine.MakeTreeDirty(tree);
        // Scoring before the clock starts keeps this first computation out of the pass time. The
        // score after the pass is likewise untimed.
        before = engine.Score(tree, 0);
        const auto start = std::chrono::steady_clock::now();
        gain = engine.optimizer().OptimizeAllBranches(tree, 1e-4);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        after = engine.Score(tree, 0);
      }
      std::printf("%-9s %3d threads: %8.1f ms per pass  (lnL %.2f -> %.2f, estimated gain %.2f)\n",
                  KernelVariantName(variant).c_str(), threads, best * 1e3, before, after, gain);
    }
    omp_set_num_threads(maxThreads);
  }
  // The holders go back while the engine that assigned them still exists.
  engine.ReleaseTreeHolders(tree);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  UseGtrIG4();
  std::printf(
      "Branch sum table and Newton steps, %d categories, ns per pattern (best of %d); "
      "%d threads available\n",
      kRates, repetitions, omp_get_max_threads());
  KernelFigures(repetitions);
  if (argc <= 2 || std::string(argv[2]) != "table") {
    // Whole passes take half the repetitions, 2 for the default 5, with at least one so that the
    // minimum is a real time.
    OptimizeAllBranchesFigures(std::max(1, repetitions / 2));
  }
  std::printf("(checksum %g)\n", sink);
  return 0;
}
