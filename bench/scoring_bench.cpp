// Time of scoring a whole tree (every array dirty) and of rescoring it after one branch change,
// on one thread, on every processor and on team sizes between, for a 100-taxon tree and 20,000
// distinct patterns simulated under GTR+I+G4 along that tree.
//
//   scoring_bench [repetitions]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/logger.h"
#include "data/data_matrix.h"
#include "likelihood/engine.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "tree/tree.h"

namespace {

using tovek::HKYData;
using tovek::LikelihoodEngine;
using tovek::Model;
using tovek::Tree;
using tovek::TreeNode;

constexpr int kTaxa = 100;
constexpr int kPatterns = 20000;
int sitesDrawn = 0;
constexpr int kCategories = 4;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A random binary tree by random joining, lengths 0.02 to 0.15.
std::string RandomTreeText(std::mt19937& rng) {
  std::uniform_real_distribution<double> length(0.02, 0.15);
  std::vector<std::string> parts;
  for (int i = 1; i <= kTaxa; ++i)
    parts.push_back(std::to_string(i) + ":" + std::to_string(length(rng)));
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    const std::string first = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    const std::string second = parts[b];
    parts.erase(parts.begin() + static_cast<long>(b));
    parts.push_back("(" + first + "," + second + "):" + std::to_string(length(rng)));
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

int Draw(const double* weights, int n, std::mt19937& rng) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  for (int k = 0; k < n - 1; ++k) {
    if (u < weights[k]) return k;
    u -= weights[k];
  }
  return n - 1;
}

// Sites evolved down the tree (read with a placeholder data matrix of the same taxa): a category
// per site (or the invariable class), the root state from the frequencies, each child from its
// parent's row of P.
std::unique_ptr<HKYData> Simulate(const std::string& treeText, Model& model, std::mt19937& rng) {
  HKYData shape;
  shape.Allocate(kTaxa, 1);
  for (int i = 0; i < kTaxa; ++i) {
    shape.SetTaxonName(i, "t" + std::to_string(i + 1));
    shape.SetState(i, 0, 1);
  }
  Tree tree(shape, treeText, true, false);
  std::vector<std::vector<double>> p(tree.slotCount, std::vector<double>(kCategories * 16));
  for (int i = 1; i < tree.slotCount; ++i) {
    model.ComputeTransitionMatrices(tree.nodes[i]->branchLength, p[i].data());
  }
  std::vector<TreeNode*> preorder;
  tovek::ForEachPreorder(tree.root, [&](TreeNode* v) { preorder.push_back(v); });

  // Columns are drawn until kPatterns distinct ones are found; only those are kept.
  std::vector<std::string> columns;
  std::unordered_set<std::string> seen;
  std::vector<int> state(tree.slotCount);
  std::string column(kTaxa, 0);
  const double pinv = model.proportionInvariant();
  int sites = 0;
  while (static_cast<int>(columns.size()) < kPatterns) {
    ++sites;
    const bool invariable = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < pinv;
    const int r = Draw(model.categoryProportions(), kCategories, rng);
    for (TreeNode* v : preorder) {
      if (v->parent == nullptr) {
        state[v->number] = Draw(model.frequencies(), 4, rng);
      } else if (invariable) {
        state[v->number] = state[v->parent->number];
      } else {
        state[v->number] =
            Draw(p[v->number].data() + r * 16 + state[v->parent->number] * 4, 4, rng);
      }
      if (v->IsTip()) column[v->number - 1] = static_cast<char>(1 << state[v->number]);
    }
    if (seen.insert(column).second) columns.push_back(column);
  }
  sitesDrawn = sites;

  auto data = std::make_unique<HKYData>();
  data->Allocate(kTaxa, kPatterns);
  for (int i = 0; i < kTaxa; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < kPatterns; ++j) {
      data->SetState(i, j, static_cast<unsigned char>(columns[j][i]));
    }
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

struct Timing {
  double full;
  double rescore;
};

Timing Measure(LikelihoodEngine& engine, Tree& tree, int repetitions, std::mt19937& rng) {
  Timing t{1e30, 0.0};
  for (int k = 0; k < repetitions; ++k) {
    engine.MakeTreeDirty(tree);
    const auto start = std::chrono::steady_clock::now();
    engine.Score(tree, 0);
    t.full = std::min(t.full, Seconds(start));
  }
  // Rescoring after one branch change: the sweep and the recomputation of what it made dirty.
  const int changes = 20 * repetitions;
  double total = 0.0;
  for (int k = 0; k < changes; ++k) {
    TreeNode* node = tree.nodes[1 + rng() % (tree.slotCount - 1)];
    node->branchLength *= 1.1;
    const auto start = std::chrono::steady_clock::now();
    engine.SweepDirtyFrom(tree, node, nullptr);
    engine.Score(tree, 0);
    total += Seconds(start);
  }
  t.rescore = total / changes;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  tovek::ResetModelSettings();
  tovek::ModelSettings& settings = tovek::modelSettings();
  settings.ParseStateFrequencies("estimate");
  settings.ParseRateMatrix("6rate");
  settings.ParseInvariantSites("estimate");
  settings.ParseRateHetModel("gamma");
  settings.SetCategoryCount(kCategories);

  Model model;
  const double rates[5] = {1.2, 3.9, 0.8, 1.1, 4.4};
  const double freqs[3] = {0.3, 0.2, 0.22};
  model.SetRates(rates);
  model.SetFrequencies(freqs);
  model.SetInvariantProportion(0.2);
  model.SetAlpha(0.5);

  std::mt19937 rng(20240611);
  const std::string text = RandomTreeText(rng);
  std::unique_ptr<HKYData> data = Simulate(text, model, rng);
  Tree tree(*data, text, true, false);
  tree.model = &model;

  const int internal = kTaxa - 2;
  tovek::MemoryPlan plan;
  plan.memLevel = 0;
  plan.arrayCount = 3 * internal;
  plan.holderCount = 3 * internal;
  plan.rateCount = kCategories;
  plan.patternCount = data->ColumnCount();
  LikelihoodEngine engine(*data, plan);
  engine.AssignTreeHolders(tree);

  // What one full scoring runs: the Below combination of every internal node by the kinds of its
  // first and last child, the rescalings it needed, and one sum at the root.
  int kinds[3] = {0, 0, 0};
  for (int k = 0; k < tree.slotCount; ++k) {
    const TreeNode* v = tree.nodes[k];
    if (v->IsTip()) continue;
    kinds[(v->firstChild->IsTip() ? 1 : 0) + (v->lastChild->IsTip() ? 1 : 0)] += 1;
  }
  engine.ResetCounts();
  engine.Score(tree, 0);
  const long long rescales = engine.counts().rescales;
  engine.MakeTreeDirty(tree);

  const int processors = omp_get_num_procs();
  std::printf(
      "scoring_bench: %d taxa, %d patterns (distinct columns of %d simulated sites), %d "
      "categories; %d processors (hardware threads %u)\n",
      kTaxa, data->ColumnCount(), sitesDrawn, kCategories, processors,
      std::thread::hardware_concurrency());
  std::printf(
      "one full scoring: %d internal-internal, %d tip-internal and %d tip-tip combinations, %lld "
      "rescalings, one sum\n",
      kinds[0], kinds[1], kinds[2], rescales);
  std::printf("kernel variant: %s; best of %d full scorings, mean of %d rescorings\n",
              tovek::KernelVariantName(tovek::ActiveKernelVariant()).c_str(), repetitions,
              20 * repetitions);
  // One thread, every processor, and the powers of two between.
  std::vector<int> teams{1};
  for (int t = 2; t < processors; t *= 2) teams.push_back(t);
  if (processors > 1) teams.push_back(processors);
  for (int threads : teams) {
    omp_set_num_threads(threads);
    engine.Score(tree, 0);  // warm-up: pages of the arrays touched once
    const Timing t = Measure(engine, tree, repetitions, rng);
    std::printf("%3d thread%s: full scoring %8.2f ms   rescore after one branch change %7.3f ms\n",
                threads, threads == 1 ? " " : "s", 1e3 * t.full, 1e3 * t.rescore);
  }
  std::printf("log-likelihood %.4f\n", tree.logLikelihood);
  return 0;
}
