/*
 * Scores trees and single insertions by Fitch parsimony, 64 site patterns per machine word. The
 * constructor turns the data matrix into one bit vector per taxon; Join and InsertionCost combine
 * such vectors with AND and OR and add up the weights of patterns whose state sets do not meet.
 * ParsimonyScore runs Join from the tips to the root. Word order and weights are fixed at
 * construction, so vectors used together must come from the same ParsimonyPatterns object.
 */
#include "tree/parsimony.h"

#include <algorithm>
#include <map>

#include "data/data_matrix.h"
#include "tree/tree.h"

namespace tovek {

namespace {

constexpr int kStates = 4;
constexpr int kWordBits = 64;
// Gaps, missing data and never-written cells are any state.
constexpr unsigned char kAnyState = 15;

int PopCount(uint64_t word) { return __builtin_popcountll(word); }

}  // namespace

ParsimonyPatterns::ParsimonyPatterns(const DataMatrix& data) : taxonCount_(data.TaxonCount()) {
  // Patterns by weight, each group in column order.
  std::map<int, std::vector<int>> byWeight;
  for (int column = 0; column < data.ColumnCount(); ++column) {
    const int weight = data.Count(column);
    if (weight > 0) byWeight[weight].push_back(column);
  }
  for (const auto& group : byWeight) {
    // Rounds up to whole words: 100 columns of one weight give (100 + 63) / 64 = 2 words, the
    // second with 36 bits in use.
    const int groupWords =
        (static_cast<int>(group.second.size()) + kWordBits - 1) / kWordBits;
    for (int w = 0; w < groupWords; ++w) wordWeights_.push_back(group.first);
  }
  stateWords_ = static_cast<int>(wordWeights_.size());
  const size_t vectorWords = static_cast<size_t>(VectorWords());
  // Every bit starts set and the loop below only clears bits, which is what leaves a group's
  // unused bits set for all four states.
  tips_.assign(vectorWords * static_cast<size_t>(taxonCount_), ~uint64_t{0});

  int word = 0;
  for (const auto& group : byWeight) {
    const std::vector<int>& columns = group.second;
    for (size_t i = 0; i < columns.size(); ++i) {
      const int w = word + static_cast<int>(i / kWordBits);
      const uint64_t bit = uint64_t{1} << (i % kWordBits);
      for (int taxon = 0; taxon < taxonCount_; ++taxon) {
        unsigned char set = data.State(taxon, columns[i]);
        // A set with none of the four state bits, or with bits beyond them, becomes any state, so
        // no pattern has an empty set.
        if ((set & kAnyState) == 0 || set > kAnyState) set = kAnyState;
        uint64_t* tip = tips_.data() + vectorWords * static_cast<size_t>(taxon);
        for (int s = 0; s < kStates; ++s) {
          if ((set & (1u << s)) == 0) tip[s * stateWords_ + w] &= ~bit;
        }
      }
    }
    word += (static_cast<int>(columns.size()) + kWordBits - 1) / kWordBits;
  }
}

const uint64_t* ParsimonyPatterns::Tip(int taxon) const {
  return tips_.data() + static_cast<size_t>(VectorWords()) * static_cast<size_t>(taxon - 1);
}

// Each out word is written after the last read of a and b at that position, so out may be a or b
// itself; ParsimonyScore relies on this. For example, {A} with {C} gives {A, C} and costs the
// pattern's weight, while {A, C} with {A} gives {A} at no cost.
long ParsimonyPatterns::Join(const uint64_t* a, const uint64_t* b, uint64_t* out) const {
  const int n = stateWords_;
  long cost = 0;
  for (int w = 0; w < n; ++w) {
    const uint64_t i0 = a[w] & b[w];
    const uint64_t i1 = a[n + w] & b[n + w];
    const uint64_t i2 = a[2 * n + w] & b[2 * n + w];
    const uint64_t i3 = a[3 * n + w] & b[3 * n + w];
    const uint64_t disjoint = ~(i0 | i1 | i2 | i3);
    out[w] = i0 | (disjoint & (a[w] | b[w]));
    out[n + w] = i1 | (disjoint & (a[n + w] | b[n + w]));
    out[2 * n + w] = i2 | (disjoint & (a[2 * n + w] | b[2 * n + w]));
    out[3 * n + w] = i3 | (disjoint & (a[3 * n + w] | b[3 * n + w]));
    if (disjoint != 0) cost += wordWeights_[w] * PopCount(disjoint);
  }
  return cost;
}

long ParsimonyPatterns::InsertionCost(const uint64_t* a, const uint64_t* b, const uint64_t* t,
                                      long bound) const {
  const int n = stateWords_;
  long cost = 0;
  for (int w = 0; w < n; ++w) {
    const uint64_t i0 = a[w] & b[w];
    const uint64_t i1 = a[n + w] & b[n + w];
    const uint64_t i2 = a[2 * n + w] & b[2 * n + w];
    const uint64_t i3 = a[3 * n + w] & b[3 * n + w];
    const uint64_t disjoint = ~(i0 | i1 | i2 | i3);
    const uint64_t s0 = i0 | (disjoint & (a[w] | b[w]));
    const uint64_t s1 = i1 | (disjoint & (a[n + w] | b[n + w]));
    const uint64_t s2 = i2 | (disjoint & (a[2 * n + w] | b[2 * n + w]));
    const uint64_t s3 = i3 | (disjoint & (a[3 * n + w] | b[3 * n + w]));
    const uint64_t miss =
        ~((s0 & t[w]) | (s1 & t[n + w]) | (s2 & t[2 * n + w]) | (s3 & t[3 * n + w]));
    if (miss != 0) {
      cost += wordWeights_[w] * PopCount(miss);
      // A cost equal to bound is still counted to the end, so a caller can tell a tie from a worse
      // branch.
      if (cost > bound) return cost;
    }
  }
  return cost;
}

long ParsimonyScore(const Tree& tree, const ParsimonyPatterns& patterns) {
  const size_t words = static_cast<size_t>(patterns.VectorWords());
  std::vector<uint64_t> below(words * tree.nodes.size());
  // Tips point straight into patterns and internal nodes into below, which gets its full size up
  // front so that these pointers stay valid.
  std::vector<const uint64_t*> vectorOf(tree.nodes.size(), nullptr);
  long score = 0;
  ForEachPostorder(tree.root, [&](TreeNode* v) {
    if (v->IsTip()) {
      vectorOf[v->number] = patterns.Tip(v->number);
      return;
    }
    uint64_t* out = below.data() + words * static_cast<size_t>(v->number);
    const TreeNode* c = v->firstChild;
    const uint64_t* acc = vectorOf[c->number];
    for (c = c->nextSibling; c != nullptr; c = c->nextSibling) {
      score += patterns.Join(acc, vectorOf[c->number], out);
      acc = out;
    }
    // A node with a single child passes its child's sets up unchanged.
    if (acc != out) std::copy(acc, acc + words, out);
    vectorOf[v->number] = out;
  });
  return score;
}

}  // namespace tovek
