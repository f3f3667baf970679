#ifndef TOVEK_TREE_PARSIMONY_H
#define TOVEK_TREE_PARSIMONY_H

#include <cstdint>
#include <vector>

namespace tovek {

class DataMatrix;
class Tree;

// The data's site patterns packed for bit-parallel Fitch parsimony. A state-set vector holds, for
// each of the four states, one bit per pattern, in words of 64 patterns: the words of A first,
// then those of C, G and T. Patterns are grouped by weight so that every word has a single
// weight; the unused bits of a group's last word hold all four states in every tip, so they never
// cost anything. Patterns of weight 0 (a bootstrap replicate's unsampled ones) are left out.
class ParsimonyPatterns {
 public:
  explicit ParsimonyPatterns(const DataMatrix& data);

  int TaxonCount() const { return taxonCount_; }
  // Words per state; a vector has 4 * StateWords() words.
  int StateWords() const { return stateWords_; }
  int VectorWords() const { return 4 * stateWords_; }
  // The tip vector of taxon 1..n.
  const uint64_t* Tip(int taxon) const;

  // Fitch's step for two subtrees: out gets, per pattern, the intersection of a and b, or their
  // union where they are disjoint. Returns the weighted number of disjoint patterns.
  long Join(const uint64_t* a, const uint64_t* b, uint64_t* out) const;
  // The weighted cost of hanging the subtree of vector t on the branch whose two sides have
  // vectors a and b: the patterns where t is disjoint from Fitch's set of a and b. Stops counting
  // once the cost exceeds bound and returns what it has then.
  long InsertionCost(const uint64_t* a, const uint64_t* b, const uint64_t* t, long bound) const;

 private:
  int taxonCount_ = 0;
  int stateWords_ = 0;
  std::vector<uint64_t> tips_;
  std::vector<long> wordWeights_;
};

// The weighted Fitch parsimony score of the tree (every taxon attached).
long ParsimonyScore(const Tree& tree, const ParsimonyPatterns& patterns);

}  // namespace tovek

#endif
