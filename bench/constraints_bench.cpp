// Cost of the constraint filter of the topology mutations on a random 100-taxon tree: ns per
// candidate the filter tests (one negative split; ten positive splits), and ns per MutateTopology
// call without the likelihood engine (optPrecision -1) with and without the constraints, for NNI,
// limited SPR (range 6) and random SPR.
//
//   constraints_bench [taxa [calls]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/data_matrix.h"
#include "model/model_settings.h"
#include "model/random.h"
#include "tree/constraints.h"
#include "tree/individual.h"
#include "tree/random_tree.h"
#include "tree/topology_mutation.h"

namespace {

using namespace tovek;

std::unique_ptr<HKYData> MakeData(int n) {
  auto data = std::make_unique<HKYData>();
  const int characters = 8;
  data->Allocate(n, characters);
  const unsigned char sets[] = {1, 2, 4, 8};
  for (int i = 0; i < n; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < characters; ++j) data->SetState(i, j, sets[(i * 7 + j * 3) % 4]);
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gathering at every cut node, with and without the filter (best of some rounds each): the
// difference per candidate tested.
double FilterNsPerCandidate(Tree& tree, int range, int rounds) {
  double plain = 1e300;
  double filtered = 1e300;
  long candidates = 0;
  for (int round = 0; round < rounds; ++round) {
    InstallCandidateFilter(nullptr);
    candidates = 0;
    auto start = std::chrono::steady_clock::now();
    for (int cut = 1; cut < tree.slotCount; ++cut) {
      GatherCandidates(tree, range, cut);
      candidates += tree.candidateCount;
    }
    plain = std::min(plain, Seconds(start));
    InstallCandidateFilter(FilterCandidates);
    start = std::chrono::steady_clock::now();
    for (int cut = 1; cut < tree.slotCount; ++cut) GatherCandidates(tree, range, cut);
    filtered = std::min(filtered, Seconds(start));
  }
  return (filtered - plain) * 1e9 / static_cast<double>(candidates);
}

double NsPerMutation(const HKYData& data, const Tree& start, int range, int calls) {
  Tree tree(data);
  tree.CopyTopology(start);
  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();
  SeedRandom(99);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) MutateTopology(tree, range, -1.0);
  return Seconds(begin) * 1e9 / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  ResetModelSettings();
  auto data = MakeData(n);

  Individual individual;
  SeedRandom(1);
  BuildRandomTree(individual, *data);
  Tree& tree = *individual.tree;
  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();

  // A negative split two taxa that are not a cherry of the tree; ten positive splits of the tree.
  Constraint negative;
  negative.positive = false;
  for (int t = 2; t <= n; ++t) {
    negative.split.Clear();
    negative.split.AddTaxon(1);
    negative.split.AddTaxon(t);
    if (tree.FindNodeWithBipartition(negative.split) == nullptr) break;
  }
  std::vector<Constraint> positive;
  for (int v = n + 1; v < tree.slotCount && positive.size() < 10; v += 7) {
    positive.push_back(Constraint{tree.nodes[v]->bipartition, true});
  }

  std::printf("%d taxa, %d MutateTopology calls per figure (optPrecision -1)\n\n", n, calls);
  const struct {
    const char* name;
    int range;
  } kinds[] = {{"NNI", 1}, {"limited SPR (6)", 6}, {"random SPR", -1}};

  std::printf("%-18s %14s %14s %14s %14s %14s\n", "", "filter ns/cand", "filter ns/cand",
              "ns/mutation", "ns/mutation", "ns/mutation");
  std::printf("%-18s %14s %14s %14s %14s %14s\n", "move", "negative", "10 positive", "none",
              "negative", "10 positive");
  for (const auto& kind : kinds) {
    ClearConstraints();
    const double none = NsPerMutation(*data, tree, kind.range, calls);
    SetConstraints({negative}, *data);
    const double negativeFilter = FilterNsPerCandidate(tree, kind.range, 7);
    const double withNegative = NsPerMutation(*data, tree, kind.range, calls);
    SetConstraints(positive, *data);
    const double positiveFilter = FilterNsPerCandidate(tree, kind.range, 7);
    const double withPositive = NsPerMutation(*data, tree, kind.range, calls);
    std::printf("%-18s %14.0f %14.0f %14.0f %14.0f %14.0f\n", kind.name, negativeFilter,
                positiveFilter, none, withNegative, withPositive);
  }
  ClearConstraints();
  return 0;
}
