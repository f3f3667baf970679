// Cost and quality of parsimony starting trees on an alignment simulated (JC + gamma) on a random
// tree: seconds to pack the patterns, seconds per stepwise-addition tree, and the parsimony score
// and Robinson-Foulds distance to the true tree of parsimony trees against random ones.
//
//   parsimony_bench [taxa [sites [trees [alignment.phy]]]]   (default 500 taxa, 2000 sites, 5 trees)
//
// With a file name it also writes the simulated alignment there, for timing whole starts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_simulation.h"
#include "base/random.h"
#include "data/data_matrix.h"
#include "model/model_settings.h"
#include "tree/individual.h"
#include "tree/parsimony.h"
#include "tree/parsimony_tree.h"
#include "tree/random_tree.h"

namespace {

using namespace tovek;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain-layout text of SimulateAlignment read into a compressed matrix.
std::unique_ptr<HKYData> MatrixFromText(const std::string& text) {
  std::istringstream in(text);
  int n = 0;
  int sites = 0;
  in >> n >> sites;
  auto data = std::make_unique<HKYData>();
  data->Allocate(n, sites);
  for (int i = 0; i < n; ++i) {
    std::string name;
    std::string row;
    in >> name >> row;
    data->SetTaxonName(i, name);
    for (int j = 0; j < sites; ++j) data->SetState(i, j, data->StateSetOf(row[j]));
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

// The standardized masks of the tree's internal splits.
std::set<std::string> Splits(Tree& t) {
  t.ComputeBipartitions();
  t.StandardizeBipartitions();
  std::set<std::string> splits;
  ForEachPreorder(t.root, [&](TreeNode* v) {
    if (v != t.root && v->IsInternal()) {
      std::string mask = v->bipartition.ToText();
      for (char& c : mask) c = c == '*' ? '*' : '.';
      splits.insert(mask);
    }
  });
  return splits;
}

int RobinsonFoulds(const std::set<std::string>& a, const std::set<std::string>& b) {
  int shared = 0;
  for (const std::string& s : a) shared += b.count(s) > 0 ? 1 : 0;
  return static_cast<int>(a.size() + b.size()) - 2 * shared;
}

}  // namespace

int main(int argc, char** argv) {
  const int taxa = argc > 1 ? std::atoi(argv[1]) : 500;
  const int sites = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int trees = argc > 3 ? std::atoi(argv[3]) : 5;
  ResetModelSettings();
  std::mt19937 rng(12345);
  const bench::TrueTree truth = bench::RandomTrueTree(taxa, rng);
  const std::string alignment = bench::SimulateAlignment(taxa, sites, truth.text, rng);
  if (argc > 4) std::ofstream(argv[4]) << alignment;
  auto data = MatrixFromText(alignment);
  const std::set<std::string> trueSplits(truth.splits.begin(), truth.splits.end());

  auto start = std::chrono::steady_clock::now();
  const ParsimonyPatterns patterns(*data);
  const double packSeconds = Seconds(start);
  std::printf("%d taxa x %d sites, %d patterns, %d words per state; packing %.4f s\n", taxa,
              sites, data->ColumnCount(), patterns.StateWords(), packSeconds);
  std::printf("tree       seconds   parsimony   RF to true tree (of %zu)\n",
              2 * trueSplits.size());
  Individual individual;
  RandomGenerator random;
  double total = 0.0;
  for (int k = 1; k <= trees; ++k) {
    random.Seed(k);
    start = std::chrono::steady_clock::now();
    const long score = BuildParsimonyTree(individual, *data, patterns, nullptr, random);
    const double seconds = Seconds(start);
    total += seconds;
    std::printf("pars %-4d  %7.3f   %9ld   %d\n", k, seconds, score,
                RobinsonFoulds(Splits(*individual.tree), trueSplits));
    BuildRandomTree(individual, *data, nullptr, random);
    std::printf("random     %7s   %9ld   %d\n", "", ParsimonyScore(*individual.tree, patterns),
                RobinsonFoulds(Splits(*individual.tree), trueSplits));
  }
  std::printf("mean %.3f s per parsimony tree\n", total / trees);
  return 0;
}
