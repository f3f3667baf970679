// Time to map replicate trees onto a tree: split counting, bootstrap proportions, transfer support
// and both consensus trees, for 1000 replicates of 500 taxa by default.
//
//   support_bench [taxa] [replicates] [moves per replicate]
//
// Replicates are the reference tree after some random subtree moves, so their splits range from
// rare to certain as real replicates do. Transfer support runs on OMP_NUM_THREADS threads.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tree/consensus.h"
#include "tree/newick.h"
#include "tree/support.h"

namespace {

using tovek::PlainTree;

// A random binary tree: taxa joined in random pairs, three subtrees under the root.
PlainTree RandomTree(int n, std::mt19937& rng) {
  PlainTree tree;
  tree.nodes.resize(1);
  std::vector<int> loose;
  for (int t = 0; t < n; ++t) {
    tree.nodes.emplace_back();
    tree.nodes.back().taxon = t;
    loose.push_back(static_cast<int>(tree.nodes.size()) - 1);
  }
  while (loose.size() > 3) {
    const size_t a = rng() % loose.size();
    std::swap(loose[a], loose.back());
    const size_t b = rng() % (loose.size() - 1);
    std::swap(loose[b], loose[loose.size() - 2]);
    const int joined = static_cast<int>(tree.nodes.size());
    tree.nodes.emplace_back();
    for (int k = 0; k < 2; ++k) {
      tree.nodes[joined].children.push_back(loose.back());
      tree.nodes[loose.back()].parent = joined;
      loose.pop_back();
    }
    loose.push_back(joined);
  }
  for (int v : loose) {
    tree.nodes[0].children.push_back(v);
    tree.nodes[v].parent = 0;
  }
  return tree;
}

bool Below(const PlainTree& tree, int ancestor, int v) {
  for (; v >= 0; v = tree.nodes[v].parent) {
    if (v == ancestor) return true;
  }
  return false;
}

// Moves a random subtree next to a random node outside it (the tree stays binary except for
// the root, which keeps at least three children).
void MoveSubtree(PlainTree& tree, std::mt19937& rng) {
  const int count = static_cast<int>(tree.nodes.size());
  const int moved = 1 + static_cast<int>(rng() % (count - 1));
  const int parent = tree.nodes[moved].parent;
  if (parent == 0 || tree.nodes[parent].children.size() != 2) return;
  int target = 1 + static_cast<int>(rng() % (count - 1));
  if (Below(tree, parent, target)) return;
  // Splice out the parent: its other child takes its place.
  std::vector<int>& siblings = tree.nodes[parent].children;
  const int other = siblings[0] == moved ? siblings[1] : siblings[0];
  const int grand = tree.nodes[parent].parent;
  for (int& c : tree.nodes[grand].children) {
    if (c == parent) c = other;
  }
  tree.nodes[other].parent = grand;
  // Reuse the parent node above the target.
  const int above = tree.nodes[target].parent;
  for (int& c : tree.nodes[above].children) {
    if (c == target) c = parent;
  }
  tree.nodes[parent].parent = above;
  siblings = {target, moved};
  tree.nodes[target].parent = parent;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int replicates = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int moves = argc > 3 ? std::atoi(argv[3]) : 20;
  std::mt19937 rng(42);
  const PlainTree reference = RandomTree(n, rng);
  std::vector<PlainTree> trees(static_cast<size_t>(replicates), reference);
  for (PlainTree& tree : trees) {
    for (int m = 0; m < moves; ++m) MoveSubtree(tree, rng);
  }
  std::printf("%d taxa, %d replicates, %d threads\n", n, replicates, omp_get_max_threads());

  auto start = std::chrono::steady_clock::now();
  tovek::SplitCounter counter(n);
  for (const PlainTree& tree : trees) counter.Add(tree);
  const std::vector<double> fbp = tovek::BootstrapProportions(reference, counter);
  std::printf("split counts and bootstrap proportions: %.3f s (%zu distinct splits)\n",
              Seconds(start), counter.Counts().size());
  start = std::chrono::steady_clock::now();
  const std::vector<double> tbe = tovek::TransferSupport(reference, trees, n);
  std::printf("transfer support: %.3f s\n", Seconds(start));
  start = std::chrono::steady_clock::now();
  const auto mr = tovek::BuildConsensusTree(tovek::ConsensusSplits(counter, false), n, replicates);
  const auto mre = tovek::BuildConsensusTree(tovek::ConsensusSplits(counter, true), n, replicates);
  std::printf("majority-rule and extended consensus: %.3f s\n", Seconds(start));
  start = std::chrono::steady_clock::now();
  const tovek::BootstopResult stop = tovek::MreBootstopTest(trees, n, 1);
  std::printf("bootstopping test (100 halvings): %.3f s (mean distance %.4f)\n", Seconds(start),
              stop.meanDistance);
  double sumF = 0.0;
  double sumT = 0.0;
  int branches = 0;
  for (size_t v = 0; v < fbp.size(); ++v) {
    if (fbp[v] < 0.0) continue;
    sumF += fbp[v];
    sumT += tbe[v];
    ++branches;
  }
  std::printf("mean bootstrap %.1f%%, mean transfer support %.3f over %d branches; %zu + %zu "
              "nodes in the consensus trees\n",
              sumF / branches, sumT / branches, branches, mr.tree.nodes.size(),
              mre.tree.nodes.size());
  return 0;
}
