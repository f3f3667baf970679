// Splits of trees over a common taxon set and the two support measures mapped onto a tree.
#include "tree/support.h"

#include <algorithm>
#include <climits>

namespace tovek {

namespace {

int WordCount(int taxonCount) { return (taxonCount + 63) / 64; }

Split EmptySplit(int taxonCount) {
  Split split;
  split.bits.assign(WordCount(taxonCount), 0);
  return split;
}

// Turns a set of taxa into the side without taxon 0.
void Normalize(Split& split, int taxonCount) {
  if (!split.Has(0)) return;
  for (uint64_t& word : split.bits) word = ~word;
  const int spare = WordCount(taxonCount) * 64 - taxonCount;
  if (spare > 0) split.bits.back() &= ~uint64_t{0} >> spare;
}

}  // namespace

int Split::Size() const {
  int size = 0;
  for (uint64_t word : bits) size += __builtin_popcountll(word);
  return size;
}

bool Split::CompatibleWith(const Split& other) const {
  // Neither side holds taxon 0, so the side pair sharing taxon 0 never is empty: compatible
  // exactly when the sets are disjoint or nested.
  bool disjoint = true;
  bool inOther = true;
  bool otherIn = true;
  for (size_t i = 0; i < bits.size(); ++i) {
    const uint64_t a = bits[i];
    const uint64_t b = other.bits[i];
    if (a & b) disjoint = false;
    if (a & ~b) inOther = false;
    if (b & ~a) otherIn = false;
  }
  return disjoint || inOther || otherIn;
}

size_t SplitHash::operator()(const Split& split) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint64_t word : split.bits) {
    h ^= word + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return static_cast<size_t>(h);
}

bool SplitLess(const Split& a, const Split& b) {
  for (size_t i = a.bits.size(); i-- > 0;) {
    if (a.bits[i] != b.bits[i]) return a.bits[i] < b.bits[i];
  }
  return false;
}

std::vector<Split> NodeSplits(const PlainTree& tree, int taxonCount) {
  std::vector<Split> below(tree.nodes.size(), EmptySplit(taxonCount));
  for (int v : tree.PostOrder()) {
    const PlainNode& node = tree.nodes[v];
    if (node.children.empty()) {
      below[v].bits[node.taxon >> 6] |= uint64_t{1} << (node.taxon & 63);
    }
    if (node.parent >= 0) {
      std::vector<uint64_t>& up = below[node.parent].bits;
      for (size_t i = 0; i < up.size(); ++i) up[i] |= below[v].bits[i];
    }
  }
  for (size_t v = 1; v < below.size(); ++v) Normalize(below[v], taxonCount);
  return below;
}

bool IsInformative(const Split& split, int taxonCount) {
  const int size = split.Size();
  return size >= 2 && size <= taxonCount - 2;
}

std::vector<Split> TreeSplits(const PlainTree& tree, int taxonCount) {
  std::vector<Split> splits = NodeSplits(tree, taxonCount);
  std::vector<Split> informative;
  for (size_t v = 1; v < splits.size(); ++v) {
    if (IsInformative(splits[v], taxonCount)) informative.push_back(std::move(splits[v]));
  }
  std::sort(informative.begin(), informative.end(), SplitLess);
  informative.erase(std::unique(informative.begin(), informative.end()), informative.end());
  return informative;
}

void SplitCounter::Add(const PlainTree& tree) {
  ++treeCount_;
  for (Split& split : TreeSplits(tree, taxonCount_)) ++counts_[std::move(split)];
}

int SplitCounter::Count(const Split& split) const {
  const auto found = counts_.find(split);
  return found == counts_.end() ? 0 : found->second;
}

std::vector<double> BootstrapProportions(const PlainTree& reference, const SplitCounter& counts) {
  const int n = counts.TaxonCount();
  const std::vector<Split> splits = NodeSplits(reference, n);
  std::vector<double> support(reference.nodes.size(), -1.0);
  if (counts.TreeCount() == 0) return support;
  for (size_t v = 1; v < splits.size(); ++v) {
    if (!IsInformative(splits[v], n)) continue;
    support[v] = 100.0 * counts.Count(splits[v]) / counts.TreeCount();
  }
  return support;
}

namespace {

// A replicate in the form the transfer distance walks: nodes in post order, each with its
// parent's position, its taxon (-1 inside) and its number of taxa below.
struct FlatTree {
  std::vector<int> parent;
  std::vector<int> taxon;
  std::vector<int> size;
};

FlatTree Flatten(const PlainTree& tree) {
  const std::vector<int> order = tree.PostOrder();
  std::vector<int> position(tree.nodes.size());
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int>(i);
  FlatTree flat;
  flat.parent.resize(order.size());
  flat.taxon.resize(order.size());
  flat.size.assign(order.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    const PlainNode& node = tree.nodes[order[i]];
    flat.parent[i] = node.parent < 0 ? -1 : position[node.parent];
    flat.taxon[i] = node.children.empty() ? node.taxon : -1;
    if (node.children.empty()) flat.size[i] = 1;
    if (flat.parent[i] >= 0) flat.size[flat.parent[i]] += flat.size[i];
  }
  return flat;
}

// The fewest taxa to move so that the split with membership inSplit (of splitSize taxa) becomes
// a split of the tree; `common` is a work array of the tree's size.
int TransferDistance(const FlatTree& tree, const std::vector<char>& inSplit, int splitSize,
                     int taxonCount, std::vector<int>& common) {
  std::fill(common.begin(), common.end(), 0);
  int best = INT_MAX;
  const int last = static_cast<int>(tree.parent.size()) - 1;  // the root
  for (int i = 0; i < last; ++i) {
    if (tree.taxon[i] >= 0) common[i] = inSplit[tree.taxon[i]];
    // Taxa in exactly one of the two sets; moving either that many or the rest gives the split.
    const int differ = splitSize + tree.size[i] - 2 * common[i];
    best = std::min(best, std::min(differ, taxonCount - differ));
    if (best == 0) return 0;
    common[tree.parent[i]] += common[i];
  }
  return best;
}

}  // namespace

std::vector<double> TransferSupport(const PlainTree& reference,
                                    const std::vector<PlainTree>& replicates, int taxonCount) {
  const std::vector<Split> splits = NodeSplits(reference, taxonCount);
  std::vector<double> support(reference.nodes.size(), -1.0);
  if (replicates.empty()) return support;
  std::vector<FlatTree> flat;
  flat.reserve(replicates.size());
  for (const PlainTree& tree : replicates) flat.push_back(Flatten(tree));

  const int branchCount = static_cast<int>(splits.size());
#pragma omp parallel
  {
    std::vector<char> inSplit(taxonCount);
    std::vector<int> common;
#pragma omp for schedule(dynamic, 4)
    for (int v = 1; v < branchCount; ++v) {
      if (!IsInformative(splits[v], taxonCount)) continue;
      const int size = splits[v].Size();
      for (int t = 0; t < taxonCount; ++t) inSplit[t] = splits[v].Has(t);
      const int smaller = std::min(size, taxonCount - size);
      long long total = 0;
      for (const FlatTree& tree : flat) {
        common.resize(tree.parent.size());
        total += TransferDistance(tree, inSplit, size, taxonCount, common);
      }
      const double mean = static_cast<double>(total) / static_cast<double>(flat.size());
      support[v] = 1.0 - mean / (smaller - 1);
    }
  }
  return support;
}

}  // namespace tovek
