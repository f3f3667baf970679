// Cost of the constraints on a 100-taxon tree.
//
// Part 1, the filter alone on a random tree: ns per candidate the filter tests (one negative
// split; ten positive splits), and ns per MutateTopology call without the likelihood engine
// (optPrecision -1) without constraints, with them, and with positive splits fixing every branch,
// for NNI, limited SPR (range 6) and random SPR.
//
// Part 2, whole generations: a population of 4 searching an alignment simulated (JC + gamma) on a
// random 100-taxon tree, without constraints, with one negative split of the true tree, and with
// ten positive splits of the true tree: ms per generation and the best score reached.
// The three searches take different paths, so their times compare only roughly.
//
//   constraints_bench [taxa [calls [generations [sites [threads]]]]]
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_simulation.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "model/model_settings.h"
#include "search/population.h"
#include "tree/constraints.h"
#include "tree/individual.h"
#include "tree/random_tree.h"
#include "tree/topology_mutation.h"

namespace {

using namespace tovek;
using namespace tovek::bench;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds a small matrix for the filter figures, which need taxa and a tree but no likelihoods, so
// eight patterned characters are enough.
std::unique_ptr<HKYData> MakeData(int n) {
  auto data = std::make_unique<HKYData>();
  const int characters = 8;
  data->Allocate(n, characters);
  const unsigned char sets[] = {1, 2, 4, 8};
  for (int i = 0; i < n; ++i) {
    data->SetTaxonName(i, "t" + std::to_string(i + 1));
    // Each cell gets one of the four single-bit sets: taxon 0 reads 1, 8, 4, 2 and then repeats,
    // and taxon 4 has the same row as taxon 0.
    for (int j = 0; j < characters; ++j) data->SetState(i, j, sets[(i * 7 + j * 3) % 4]);
  }
  data->ClassifyColumns();
  data->CompressColumns();
  data->IndexConstantPatterns();
  data->BuildTipEncodings();
  return data;
}

// Gathering at every cut node, with and without the filter (best of some rounds each): the
// difference per candidate tested.
double FilterNsPerCandidate(Tree& tree, int range, int rounds, ConstraintSet& filter) {
  // The two minima are kept apart, so the fastest plain round and the fastest filtered round may
  // be different rounds.
  double plain = 1e300;
  double filtered = 1e300;
  long candidates = 0;
  for (int round = 0; round < rounds; ++round) {
    // Reset in each round so that the divisor counts the candidates of one round, matching the
    // times, which are also those of one round.
    candidates = 0;
    auto start = std::chrono::steady_clock::now();
    // Slot 0 is skipped because it is the root, which has no branch above it to cut.
    for (int cut = 1; cut < tree.slotCount; ++cut) {
      GatherCandidates(tree, range, cut, nullptr);
      candidates += tree.candidateCount;
    }
    plain = std::min(plain, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (int cut = 1; cut < tree.slotCount; ++cut) GatherCandidates(tree, range, cut, &filter);
    filtered = std::min(filtered, Seconds(start));
  }
  // Seconds become ns per candidate: 2 ms plain, 3 ms filtered and 50,000 candidates give 20 ns.
  // Timing noise can push a very cheap filter below zero.
  return (filtered - plain) * 1e9 / static_cast<double>(candidates);
}

// Times a chain of mutations, each applied to the tree left by the one before. Working on a copy
// leaves the start tree unchanged, so every figure sets out from the same topology.
double NsPerMutation(const HKYData& data, const Tree& start, int range, int calls,
                     ConstraintSet& constraints) {
  Tree tree(data);
  tree.CopyTopology(start);
  // The bipartitions are computed and standardized before the clock starts, so this preparation is
  // not charged to the mutations.
  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();
  // A fixed seed gives each figure the same random stream at the start, though the paths can part
  // once a filter rejects moves.
  RandomGenerator random(99);
  const auto begin = std::chrono::steady_clock::now();
  TopologyMoveContext context;
  // An empty set becomes a null filter, so the figure without constraints measures the unfiltered
  // path and not a filter with nothing to test.
  context.filter = constraints.empty() ? nullptr : &constraints;
  for (int i = 0; i < calls; ++i) MutateTopology(tree, range, context, random);
  return Seconds(begin) * 1e9 / calls;
}

void FilterOnly(int n, int calls) {
  ResetModelSettings();
  auto data = MakeData(n);
  Individual individual;
  RandomGenerator random(1);
  BuildRandomTree(individual, *data, nullptr, random);
  Tree& tree = *individual.tree;
  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();

  // A negative split of two taxa that are not a cherry of the tree; ten positive splits of the
  // tree; and all of its splits.
  Constraint negative;
  negative.positive = false;
  // Tries the pairs {1,2}, {1,3} and so on until one is absent from the tree. In a binary tree of
  // five or more taxa, taxon 1 forms a cherry with at most one other, so the search ends by t = 3
  // and the start tree obeys the constraint.
  for (int t = 2; t <= n; ++t) {
    negative.split.Clear();
    negative.split.AddTaxon(1);
    negative.split.AddTaxon(t);
    if (tree.FindNodeWithBipartition(negative.split) == nullptr) break;
  }
  std::vector<Constraint> positive;
  std::vector<Constraint> every;
  // Tips hold the numbers 1 to n, so the walk from n + 1 meets internal nodes and skips the
  // trivial one-taxon splits.
  for (int v = n + 1; v < tree.slotCount; ++v) {
    every.push_back(Constraint{tree.nodes[v]->bipartition, true});
    // Takes the offsets 0, 7, 14 up to 63, which spreads the ten splits over the tree; a small
    // tree yields fewer.
    if ((v - n - 1) % 7 == 0 && positive.size() < 10) positive.push_back(every.back());
  }

  std::printf("Part 1: filter on a random %d-taxon tree, %d MutateTopology calls per figure "
              "(no likelihood engine)\n\n", n, calls);
  const struct {
    const char* name;
    int range;
  } kinds[] = {{"NNI", 1}, {"limited SPR (6)", 6}, {"random SPR", -1}};

  std::printf("%-16s %14s %14s %12s %12s %12s %12s\n", "", "filter ns/cand", "filter ns/cand",
              "ns/mutation", "ns/mutation", "ns/mutation", "ns/mutation");
  std::printf("%-16s %14s %14s %12s %12s %12s %12s\n", "move", "negative", "10 positive", "none",
              "negative", "10 positive", "all fixed");
  for (const auto& kind : kinds) {
    ConstraintSet noConstraints;
    const double none = NsPerMutation(*data, tree, kind.range, calls, noConstraints);
    ConstraintSet negativeSet({negative}, *data);
    const double negativeFilter = FilterNsPerCandidate(tree, kind.range, 7, negativeSet);
    const double withNegative = NsPerMutation(*data, tree, kind.range, calls, negativeSet);
    ConstraintSet positiveSet(positive, *data);
    const double positiveFilter = FilterNsPerCandidate(tree, kind.range, 7, positiveSet);
    const double withPositive = NsPerMutation(*data, tree, kind.range, calls, positiveSet);
    ConstraintSet everySet(every, *data);
    // Uses a tenth of the calls, 200 for the default 2000. The result is still per call, and the
    // lower bound of 1 keeps the division inside NsPerMutation from dividing by zero.
    const double fixed =
        NsPerMutation(*data, tree, kind.range, std::max(1, calls / 10), everySet);
    std::printf("%-16s %14.0f %14.0f %12.0f %12.0f %12.0f %12.0f\n", kind.name, negativeFilter,
                positiveFilter, none, withNegative, withPositive, fixed);
  }
}

// The three runs differ in the constraint file alone, with the same seed and the same search
// settings. The run length comes from the loop in RunGenerations; stopgen is set far beyond it.
std::string ConfigText(const std::string& dir, const std::string& constraintFile) {
  std::ostringstream c;
  c << "[general]\nlogevery = 1000000\nsaveevery = 1000000\nmegsclamemory = 500\n"
    << "datafname = " << dir << "/data.phy\nofprefix = " << dir << "/run\n"
    << "streefname = random\nconstraintfile = " << constraintFile << "\nrandseed = 5\n"
    << "refinestart = 0\noutputeachbettertopology = 0\nenforcetermconditions = 0\n"
    << "genthreshfortopoterm = 1000\nscorethreshforterm = 0.05\n"
    << "[master]\nnindivs = 4\nholdover = 1\nselectionintensity = 0.5\nholdoverpenalty = 0\n"
    << "stopgen = 1000000\nstoptime = 1000000\nstartoptprec = 0.5\nminoptprec = 0.01\n"
    << "numberofprecreductions = 10\ntopoweight = 1.0\nmodweight = 0.05\nbrlenweight = 0.2\n"
    << "randnniweight = 0.1\nrandsprweight = 0.3\nlimsprweight = 0.6\ngammashapebrlen = 1000\n"
    << "gammashapemodel = 1000\nlimsprrange = 6\nintervallength = 100\nintervalstostore = 5\n"
    << "meanbrlenmuts = 5\nuniqueswapbias = 0.1\n";
  return c.str();
}

struct GenerationCost {
  double msPerGeneration = 0.0;
  double bestScore = 0.0;
};

// Performs one complete search from a fresh population and returns its cost and score. The number
// of generations must be positive because the time is divided by it.
GenerationCost RunGenerations(const std::string& dir, const std::string& constraintFile,
                              int generations) {
  const std::string conf = dir + "/bench.conf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Read opens it. Each run overwrites the file of the previous one.
  std::ofstream(conf) << ConfigText(dir, constraintFile);
  VornConfig settings;
  settings.Read(conf);
  HKYData data;
  data.LoadData(settings.datafname);
  Population population;
  population.random.Seed(settings.randseed);
  population.Setup(data, settings);
  // Loading needs the taxa of the data, so it follows LoadData; it comes before
  // SetupStartingConditions so that the constraints are in place when the starting individuals are
  // made.
  population.constraints = ConstraintSet::Load(settings, data);
  population.SetupStartingConditions();
  // The clock starts after loading and setup, so the figure covers the generations and their
  // statistics.
  const auto start = std::chrono::steady_clock::now();
  for (int g = 1; g <= generations; ++g) {
    population.generation = g;
    population.NextGeneration();
    population.UpdateStatistics();
  }
  GenerationCost cost;
  cost.msPerGeneration = Seconds(start) * 1e3 / generations;
  cost.bestScore = population.bestScore;
  return cost;
}

void WholeGenerations(int n, int generations, int sites, int threads) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tovek-constraints-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string holds the real directory name
  // afterwards. On failure part 2 is skipped without a message.
  if (mkdtemp(pattern.data()) == nullptr) return;
  const std::string dir = pattern;
  std::mt19937 rng(4242);
  const TrueTree truth = RandomTrueTree(n, rng);
  std::ofstream(dir + "/data.phy") << SimulateAlignment(n, sites, truth.text, rng);
  // The negative split is a cherry of the true tree, so the search keeps wanting to make it.
  std::string negative;
  // Both symbols are counted because a cherry without taxon 1 is stored flipped: taxa 5 and 9 of
  // 100 appear as two dots and 98 stars. The first join in RandomTrueTree pairs two tips, so with
  // more than three taxa the first split already matches.
  for (const std::string& s : truth.splits) {
    if (std::count(s.begin(), s.end(), '*') == 2 || std::count(s.begin(), s.end(), '.') == 2) {
      negative = s;
      break;
    }
  }
  std::ofstream(dir + "/negative.txt") << "-" << negative << "\n";
  // This stream has a name and outlives its statement, so it is closed explicitly below; otherwise
  // lines could still sit in its buffer when a run loads the file.
  std::ofstream positive(dir + "/positive.txt");
  // Indices 0, 7 up to 63 give ten splits when the tree has at least 64 of them; 100 taxa have 97.
  for (size_t k = 0; k < truth.splits.size() && k < 70; k += 7) {
    positive << "+" << truth.splits[k] << "\n";
  }
  positive.close();

  omp_set_num_threads(threads);
  std::ostringstream quiet;
  // Log output of the searches goes to a string so that it does not mix with the table. The
  // console has to be set back before this local stream is destroyed.
  Screen().SetConsole(&quiet);
  const struct {
    const char* name;
    std::string file;
  } runs[] = {{"none", "none"},
              {"negative", dir + "/negative.txt"},
              {"10 positive", dir + "/positive.txt"}};
  std::vector<GenerationCost> costs;
  for (const auto& run : runs) costs.push_back(RunGenerations(dir, run.file, generations));
  Screen().SetConsole(&std::cout);

  std::printf("\nPart 2: %d generations of 4 individuals, %d taxa x %d simulated sites (JC+G), "
              "%d thread(s)\n\n", generations, n, sites, threads);
  std::printf("%-12s %14s %14s\n", "constraints", "ms/generation", "best lnL");
  for (size_t k = 0; k < costs.size(); ++k) {
    const GenerationCost& c = costs[k];
    std::printf("%-12s %14.2f %14.2f\n", runs[k].name, c.msPerGeneration, c.bestScore);
  }
  // The overload with an error code does not throw when the directory cannot be removed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int generations = argc > 3 ? std::atoi(argv[3]) : 300;
  const int sites = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 1;
  FilterOnly(n, calls);
  // A generation count of 0 selects the filter figures alone and also keeps the division by
  // generations from being reached.
  if (generations > 0) WholeGenerations(n, generations, sites, threads);
  return 0;
}
