/*
 * Makes test input whose true answer is known: a random tree with its splits, then an alignment
 * evolved down a tree given as text. Both functions advance the generator passed to them and keep
 * no other state, so one seeded generator used for the tree and then the alignment fixes both.
 * Taxa are numbered from 1 in the tree text, and those numbers select the mask positions, the
 * alignment rows and the names t1, t2 and so on.
 */
#ifndef TOVEK_BENCH_BENCH_SIMULATION_H
#define TOVEK_BENCH_BENCH_SIMULATION_H

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "data/data_matrix.h"
#include "tree/tree.h"

namespace tovek {
namespace bench {

// A random binary tree by random joining, with its splits (standardized text, '*' = with taxon 1).
struct TrueTree {
  std::string text;
  std::vector<std::string> splits;
};

inline TrueTree RandomTrueTree(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> length(0.01, 0.12);
  struct Part {
    std::string text;
    std::vector<int> taxa;
  };
  std::vector<Part> parts;
  for (int i = 1; i <= n; ++i) {
    parts.push_back({std::to_string(i) + ":" + std::to_string(length(rng)), {i}});
  }
  TrueTree result;
  // Each join removes two parts and adds one, so n tips give n - 3 splits and leave three parts
  // for the root; n must be at least 3.
  while (parts.size() > 3) {
    const size_t a = rng() % parts.size();
    Part first = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = rng() % parts.size();
    Part second = parts[b];
    parts.erase(parts.begin() + static_cast<long>(b));
    Part joined{"(" + first.text + "," + second.text + "):" + std::to_string(length(rng)),
                first.taxa};
    joined.taxa.insert(joined.taxa.end(), second.taxa.begin(), second.taxa.end());
    std::string mask(static_cast<size_t>(n), '.');
    for (int t : joined.taxa) mask[static_cast<size_t>(t - 1)] = '*';
    // Taxon 1 has to be on the '*' side: with n = 5, joining 2 and 4 gives .*.*. which is flipped
    // to *.*.* here.
    if (mask[0] != '*') {
      for (char& c : mask) c = c == '*' ? '.' : '*';
    }
    result.splits.push_back(mask);
    parts.push_back(joined);
  }
  result.text = "(" + parts[0].text + "," + parts[1].text + "," + parts[2].text + ");";
  return result;
}

// Sites evolved down the tree under JC with gamma-distributed rates (shape 0.5), plain layout.
inline std::string SimulateAlignment(int n, int sites, const std::string& treeText, std::mt19937& rng) {
  HKYData shape;
  shape.Allocate(n, 1);
  for (int i = 0; i < n; ++i) {
    shape.SetTaxonName(i, "t" + std::to_string(i + 1));
    shape.SetState(i, 0, 1);
  }
  Tree tree(shape, treeText, true, false);
  std::vector<TreeNode*> preorder;
  ForEachPreorder(tree.root, [&](TreeNode* v) { preorder.push_back(v); });
  std::gamma_distribution<double> rate(0.5, 2.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> rows(static_cast<size_t>(n),
                                std::string(static_cast<size_t>(sites), 'A'));
  std::vector<int> state(static_cast<size_t>(tree.slotCount));
  const char bases[] = "ACGT";
  for (int s = 0; s < sites; ++s) {
    const double r = rate(rng);
    for (TreeNode* v : preorder) {
      int x;
      if (v->parent == nullptr) {
        x = static_cast<int>(rng() % 4);
      } else {
        x = state[static_cast<size_t>(v->parent->number)];
        // The JC chance that the two ends of the branch differ. The gamma mean is 0.5 * 2.0 = 1,
        // so branch lengths keep their meaning of expected changes per site. The step below adds 1
        // to 3 modulo 4, so a change cannot land on the old state.
        const double change = 0.75 * (1.0 - std::exp(-4.0 / 3.0 * v->branchLength * r));
        if (u(rng) < change) x = (x + 1 + static_cast<int>(rng() % 3)) % 4;
      }
      state[static_cast<size_t>(v->number)] = x;
      if (v->IsTip()) rows[static_cast<size_t>(v->number - 1)][static_cast<size_t>(s)] = bases[x];
    }
  }
  std::string text = std::to_string(n) + " " + std::to_string(sites) + "\n";
  for (int i = 0; i < n; ++i) {
    text += "t" + std::to_string(i + 1) + " " + rows[static_cast<size_t>(i)] + "\n";
  }
  return text;
}

}  // namespace bench
}  // namespace tovek

#endif  // TOVEK_BENCH_BENCH_SIMULATION_H
