#ifndef TOVEK_TREE_BIPARTITION_H
#define TOVEK_TREE_BIPARTITION_H

#include <cstdint>
#include <string>
#include <vector>

namespace tovek {

// A set of taxa packed into 32-bit words. Taxon t (1..n) is word (t-1)/32, bit 0x80000000 >> ((t-1)
// % 32), so taxon 1 is the top bit of word 0. Bits of the last word beyond taxon n are spare:
// union, complement and copy carry them along, every comparison masks them off with lastWordMask.
//
// The layout is process-wide and has to be set (SetLayout) before sets are made; a set made under
// one layout must not be used after the layout has changed. No operation allocates except making a
// new set (construction, FromText, MoveSplit, copy construction).
class Bipartition {
 public:
  static constexpr int kBitsPerWord = 32;
  static constexpr uint32_t kTopBit = 0x80000000u;
  static constexpr uint32_t kFullMask = 0xFFFFFFFFu;

  // The process-wide layout. Calling it again with another n is allowed; sets made before are then
  // invalid.
  static void SetLayout(int taxonCount);
  // Sets the layout only when it is not already the one for n.
  static void EnsureLayout(int taxonCount);
  static int taxonCount;
  static int wordCount;
  static uint32_t lastWordMask;

  // An empty set of wordCount words.
  Bipartition();
  Bipartition(const Bipartition&) = default;
  Bipartition& operator=(const Bipartition&) = default;
  Bipartition(Bipartition&&) = default;
  Bipartition& operator=(Bipartition&&) = default;

  void Clear();
  void SetSingle(int taxon);
  void Copy(const Bipartition& other);
  void UnionInto(const Bipartition& other);
  void Complement();
  void Standardize();
  // This becomes ~(a XOR b): the split that joining the moved node b onto the branch of a creates.
  void SetMoveSplit(const Bipartition& a, const Bipartition& b);

  void AddTaxon(int taxon);
  bool HasTaxon(int taxon) const;
  bool IsEmpty() const;
  // Lowest taxon in the set / not in the set (masked), 0 when there is none.
  int LowestTaxon() const;
  int LowestTaxonNotIn() const;

  bool Equals(const Bipartition& other) const;
  // other equals the complement of this.
  bool EqualsComplement(const Bipartition& other) const;
  // other is a subset of this.
  bool Contains(const Bipartition& other) const;
  // Disjoint, nested either way, or together covering every taxon.
  bool Compatible(const Bipartition& other) const;

  // The four-way compatibility test with every set intersected with m.
  static bool CompatibleWithin(const Bipartition& c, const Bipartition& n, const Bipartition& m);
  // True when c restricted to m is trivial (empty or all of m); else CompatibleWithin.
  static bool TrivialOrCompatibleWithin(const Bipartition& c, const Bipartition& n,
                                        const Bipartition& m);
  static Bipartition MoveSplit(const Bipartition& a, const Bipartition& b);
  // Unsigned word order from word 0, last word masked: -1, 0 or 1.
  static int Compare(const Bipartition& a, const Bipartition& b);
  static bool Less(const Bipartition& a, const Bipartition& b) { return Compare(a, b) < 0; }

  // n characters, '*' for a taxon in the set, '-' otherwise.
  std::string ToText() const;
  // '*' at position k (from 0) puts taxon k+1 in the set; the result is standardized. Characters
  // beyond the n-th are ignored.
  static Bipartition FromText(const std::string& text);

  std::vector<uint32_t> words;
};

}  // namespace tovek

#endif
