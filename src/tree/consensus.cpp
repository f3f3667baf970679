// Majority-rule and extended majority-rule consensus trees, and the bootstopping test built on
// the extended consensus.
#include "tree/consensus.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace tovek {

namespace {

// Walks by outer's word count and indexes inner with it, so both splits must come from the same
// taxon count. A single bit of inner outside outer settles the answer; equal sets contain each
// other.
bool Contains(const Split& outer, const Split& inner) {
  for (size_t i = 0; i < outer.bits.size(); ++i) {
    if (inner.bits[i] & ~outer.bits[i]) return false;
  }
  return true;
}

// Greedy selection over candidates sorted most frequent first: majority splits are pairwise
// compatible, so only the extended pass needs the test.
template <typename Candidate, typename SplitOf, typename CountOf>
std::vector<size_t> SelectSplits(const std::vector<Candidate>& sorted, SplitOf splitOf,
                                 CountOf countOf, int treeCount, int taxonCount, bool extended) {
  // Holds positions in sorted, not splits, and so stays in ascending order.
  std::vector<size_t> taken;
  // An unrooted binary tree of n taxa has n - 3 internal branches, so 10 taxa allow at most 7
  // splits. The test before the cast keeps a negative difference from wrapping to a huge size_t.
  const size_t resolved = taxonCount > 3 ? static_cast<size_t>(taxonCount - 3) : 0;
  for (size_t i = 0; i < sorted.size() && taken.size() < resolved; ++i) {
    const int count = countOf(sorted[i]);
    // Strictly more than half: of 10 trees, 6 pass and 5 do not. Two splits that each pass must
    // share at least one tree, which is why they cannot conflict.
    if (2 * count > treeCount) {
      taken.push_back(i);
      continue;
    }
    // The input is sorted by falling count, so no later split can reach a majority either.
    if (!extended) break;
    const Split& candidate = splitOf(sorted[i]);
    bool compatible = true;
    for (size_t j : taken) {
      if (!candidate.CompatibleWith(splitOf(sorted[j]))) {
        compatible = false;
        break;
      }
    }
    if (compatible) taken.push_back(i);
  }
  return taken;
}

}  // namespace

std::vector<CountedSplit> ConsensusSplits(const SplitCounter& counts, bool extended) {
  std::vector<CountedSplit> sorted;
  sorted.reserve(counts.Counts().size());
  for (const auto& entry : counts.Counts()) sorted.push_back({entry.first, entry.second});
  // The SplitLess tie-break matters in the extended pass: of two conflicting splits with equal
  // counts, the earlier one wins, and this must not depend on the iteration order of Counts().
  std::sort(sorted.begin(), sorted.end(), [](const CountedSplit& a, const CountedSplit& b) {
    if (a.count != b.count) return a.count > b.count;
    return SplitLess(a.split, b.split);
  });
  const std::vector<size_t> taken = SelectSplits(
      sorted, [](const CountedSplit& c) -> const Split& { return c.split; },
      [](const CountedSplit& c) { return c.count; }, counts.TreeCount(), counts.TaxonCount(),
      extended);
  std::vector<CountedSplit> result;
  result.reserve(taken.size());
  for (size_t i : taken) result.push_back(sorted[i]);
  return result;
}

ConsensusTree BuildConsensusTree(const std::vector<CountedSplit>& splits, int taxonCount,
                                 int treeCount) {
  // Smallest first, so each split's parent is the first later split that contains it.
  std::vector<size_t> order(splits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<int> sizes(splits.size());
  for (size_t i = 0; i < splits.size(); ++i) sizes[i] = splits[i].split.Size();
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });

  ConsensusTree result;
  PlainTree& tree = result.tree;
  // Node 0 is the root, then one node per split in `order`, then the tips.
  const int k = static_cast<int>(splits.size());
  // With 5 taxa and 2 splits this makes 8 nodes: root 0, splits 1 and 2, tips 3 to 7 for taxa 0 to
  // 4.
  tree.nodes.resize(1 + k + taxonCount);
  result.support.assign(tree.nodes.size(), -1.0);
  for (int i = 0; i < k; ++i) {
    const Split& split = splits[order[i]].split;
    int parent = 0;
    for (int j = i + 1; j < k; ++j) {
      // Sizes must differ strictly, so a split given twice does not become its own parent. A split
      // that no other contains keeps parent 0, the root.
      if (sizes[order[j]] > sizes[order[i]] && Contains(splits[order[j]].split, split)) {
        parent = 1 + j;
        break;
      }
    }
    tree.nodes[1 + i].parent = parent;
    result.support[1 + i] = 100.0 * splits[order[i]].count / treeCount;
  }
  for (int t = 0; t < taxonCount; ++t) {
    const int v = 1 + k + t;
    tree.nodes[v].taxon = t;
    int parent = 0;
    // Taxon 0 hangs from the root without a look at the splits, so each split has to be stored as
    // the side without taxon 0. For the other taxa the first match is the smallest group holding
    // them, because order runs by size.
    if (t > 0) {
      for (int i = 0; i < k; ++i) {
        if (splits[order[i]].split.Has(t)) {
          parent = 1 + i;
          break;
        }
      }
    }
    tree.nodes[v].parent = parent;
  }
  // Children in a fixed order: taxon 0's tip first under the root, then by node number.
  for (int v = 1; v < static_cast<int>(tree.nodes.size()); ++v) {
    tree.nodes[tree.nodes[v].parent].children.push_back(v);
  }
  // The find succeeds because taxon 0's tip was given parent 0 above.
  std::rotate(tree.nodes[0].children.begin(),
              std::find(tree.nodes[0].children.begin(), tree.nodes[0].children.end(), 1 + k),
              tree.nodes[0].children.end());
  return result;
}

namespace {

// splitmix64: the permutations' own generator.
uint64_t NextValue(uint64_t& state) {
  // Only the copy z is mixed; the state itself just advances by a fixed odd step, so any seed
  // works, 0 included.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Gives each distinct split a small integer id, so the permutations can count in a plain array
// instead of hashing splits again. splits and rank are indexed by id, perTree by the tree's
// position in the input.
struct SplitIds {
  std::vector<Split> splits;
  std::vector<std::vector<int>> perTree;
  // Each split's place in SplitLess order, the tie-break of the consensus order.
  std::vector<int> rank;
};

SplitIds NumberSplits(const std::vector<PlainTree>& trees, int taxonCount) {
  SplitIds ids;
  std::unordered_map<Split, int, SplitHash> index;
  for (const PlainTree& tree : trees) {
    std::vector<int> list;
    for (Split& split : TreeSplits(tree, taxonCount)) {
      const auto found = index.find(split);
      if (found != index.end()) {
        list.push_back(found->second);
        continue;
      }
      const int id = static_cast<int>(ids.splits.size());
      // The map must take its copy before the next line moves the split away.
      index.emplace(split, id);
      ids.splits.push_back(std::move(split));
      list.push_back(id);
    }
    ids.perTree.push_back(std::move(list));
  }
  std::vector<int> order(ids.splits.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return SplitLess(ids.splits[a], ids.splits[b]); });
  ids.rank.resize(order.size());
  // Inverts order: if order is {2, 0, 1}, split 2 gets rank 0, split 0 rank 1 and split 1 rank 2.
  for (size_t i = 0; i < order.size(); ++i) ids.rank[order[i]] = static_cast<int>(i);
  return ids;
}

// The extended consensus of the trees listed in members: its split ids with their frequencies.
std::vector<std::pair<int, double>> HalfConsensus(const SplitIds& ids,
                                                  const std::vector<int>& members,
                                                  int taxonCount, std::vector<int>& count) {
  // count is scratch space shared by all calls, one slot per split id, so totals from the previous
  // half must go first.
  std::fill(count.begin(), count.end(), 0);
  std::vector<int> present;
  for (int tree : members) {
    for (int id : ids.perTree[tree]) {
      // The old value is 0 only at the first sighting, so each id enters present once.
      if (count[id]++ == 0) present.push_back(id);
    }
  }
  std::sort(present.begin(), present.end(), [&](int a, int b) {
    if (count[a] != count[b]) return count[a] > count[b];
    return ids.rank[a] < ids.rank[b];
  });
  const int treeCount = static_cast<int>(members.size());
  const std::vector<size_t> taken = SelectSplits(
      present, [&](int id) -> const Split& { return ids.splits[id]; },
      [&](int id) { return count[id]; }, treeCount, taxonCount, true);
  std::vector<std::pair<int, double>> result;
  for (size_t i : taken) {
    result.push_back({present[i], static_cast<double>(count[present[i]]) / treeCount});
  }
  // Back to id order, which the merge in WeightedDistance relies on.
  std::sort(result.begin(), result.end());
  return result;
}

// Merges two lists sorted by ascending id. For {1: 1.0, 4: 0.6} and {1: 0.8, 7: 0.5} the sum is
// 0.2 + 0.6 + 0.5 = 1.3, which 5 taxa scale to 1.3 / 4 = 0.325. The divisor requires more than 3
// taxa.
double WeightedDistance(const std::vector<std::pair<int, double>>& a,
                        const std::vector<std::pair<int, double>>& b, int taxonCount) {
  double differ = 0.0;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    // The end-of-list check comes first so that b[j] is not read past the end.
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      differ += a[i++].second;
    } else if (i == a.size() || b[j].first < a[i].first) {
      differ += b[j++].second;
    } else {
      differ += std::fabs(a[i++].second - b[j++].second);
    }
  }
  // Two resolved trees with every support 1 and no split in common are 1 apart.
  return differ / (2.0 * (taxonCount - 3));
}

}  // namespace

BootstopResult MreBootstopTest(const std::vector<PlainTree>& replicates, int taxonCount,
                               uint64_t seed, int permutations, double cutoff) {
  BootstopResult result;
  const int n = static_cast<int>(replicates.size());
  // Fewer than two replicates would leave the halves empty; the default result reports no
  // convergence.
  if (n < 2 || permutations < 1) return result;
  const SplitIds ids = NumberSplits(replicates, taxonCount);
  std::vector<int> count(ids.splits.size(), 0);
  std::vector<int> shuffled(n);
  // Carried on through all permutations, so each shuffle differs while the same seed repeats the
  // whole test.
  uint64_t state = seed;
  double sum = 0.0;
  for (int p = 0; p < permutations; ++p) {
    std::iota(shuffled.begin(), shuffled.end(), 0);
    // Fisher-Yates shuffle: position i swaps with a random position from 0 to i.
    for (int i = n - 1; i > 0; --i) {
      const int j = static_cast<int>(NextValue(state) % static_cast<uint64_t>(i + 1));
      std::swap(shuffled[i], shuffled[j]);
    }
    const std::vector<int> first(shuffled.begin(), shuffled.begin() + n / 2);
    // Both halves get n / 2 trees. With 7 replicates they hold 3 each, and the one shuffled to the
    // end sits out this permutation.
    const std::vector<int> second(shuffled.begin() + n / 2, shuffled.begin() + 2 * (n / 2));
    const double distance = WeightedDistance(HalfConsensus(ids, first, taxonCount, count),
                                             HalfConsensus(ids, second, taxonCount, count),
                                             taxonCount);
    sum += distance;
    if (distance <= cutoff) ++result.passing;
  }
  result.meanDistance = sum / permutations;
  // Rounding up keeps the share from falling below the threshold: 50 permutations need 49.5, hence
  // all 50.
  result.converged = result.passing >= static_cast<int>(std::ceil(kBootstopShare * permutations));
  return result;
}

}  // namespace tovek
