/*
 * Keeps a set of taxa as a row of 32-bit words, taxon 1 in the top bit of the first, and answers
 * set and split questions word by word. The layout is static and shared by all objects, so it has
 * to be set before they are built, and objects from a smaller layout must not be used after it
 * grows. Complementing also flips the spare bits of the last word; they are left as they fall, and
 * the tests mask them out.
 */
#include "tree/bipartition.h"

namespace tovek {

int Bipartition::taxonCount = 0;
int Bipartition::wordCount = 0;
uint32_t Bipartition::lastWordMask = Bipartition::kFullMask;

// For 40 taxa this gives 2 words and r = 8, so the last mask is 0xFF000000. When n fills its last
// word r is 0, and the general formula would give an empty mask, hence the separate case.
void Bipartition::SetLayout(int n) {
  if (n < 0) n = 0;
  taxonCount = n;
  wordCount = (n + kBitsPerWord - 1) / kBitsPerWord;
  const int r = n % kBitsPerWord;
  // The r most significant bits: the taxa that the last word really holds.
  lastWordMask = r == 0 ? kFullMask : ~(kFullMask >> r);
}

void Bipartition::EnsureLayout(int n) {
  if (taxonCount != n || wordCount != (n + kBitsPerWord - 1) / kBitsPerWord) SetLayout(n);
}

Bipartition::Bipartition() : words(wordCount, 0u) {}

namespace {

// Mask for word i: everything but the spare bits of the last word.
inline uint32_t MaskOf(int i) {
  return i == Bipartition::wordCount - 1 ? Bipartition::lastWordMask : Bipartition::kFullMask;
}

}  // namespace

void Bipartition::Clear() {
  for (int i = 0; i < wordCount; ++i) words[i] = 0u;
}

void Bipartition::SetSingle(int taxon) {
  Clear();
  AddTaxon(taxon);
}

void Bipartition::Copy(const Bipartition& other) {
  for (int i = 0; i < wordCount; ++i) words[i] = other.words[i];
}

void Bipartition::UnionInto(const Bipartition& other) {
  for (int i = 0; i < wordCount; ++i) words[i] |= other.words[i];
}

void Bipartition::Complement() {
  for (int i = 0; i < wordCount; ++i) words[i] = ~words[i];
}

// A split can be written from either side; this picks the side with taxon 1, so that equal splits
// get equal sets. Of five taxa, "-**--" becomes "*--**".
void Bipartition::Standardize() {
  if (wordCount > 0 && (words[0] & kTopBit) == 0) Complement();
}

// Sets the bits where a and b agree: "**---" and "*-*--" give "*--**". If both hold taxon 1, so
// does the result, which is then already in standard form.
void Bipartition::SetMoveSplit(const Bipartition& a, const Bipartition& b) {
  for (int i = 0; i < wordCount; ++i) words[i] = ~(a.words[i] ^ b.words[i]);
}

// Numbers outside 1 to taxonCount are ignored. Taxon 34 goes to word 1, second bit from the top.
void Bipartition::AddTaxon(int taxon) {
  if (taxon < 1 || taxon > taxonCount) return;
  words[(taxon - 1) / kBitsPerWord] |= kTopBit >> ((taxon - 1) % kBitsPerWord);
}

bool Bipartition::HasTaxon(int taxon) const {
  if (taxon < 1 || taxon > taxonCount) return false;
  return (words[(taxon - 1) / kBitsPerWord] & (kTopBit >> ((taxon - 1) % kBitsPerWord))) != 0;
}

bool Bipartition::IsEmpty() const {
  for (int i = 0; i < wordCount; ++i) {
    if ((words[i] & MaskOf(i)) != 0) return false;
  }
  return true;
}

int Bipartition::LowestTaxon() const {
  for (int i = 0; i < wordCount; ++i) {
    const uint32_t w = words[i] & MaskOf(i);
    // The count of leading zeros is undefined for 0, so the test must come first. For taxon 34
    // alone, word 1 has one leading zero: 32 + 1 + 1 = 34. As taxa start at 1, 0 can stand for an
    // empty set.
    if (w != 0) return i * kBitsPerWord + __builtin_clz(w) + 1;
  }
  return 0;
}

int Bipartition::LowestTaxonNotIn() const {
  for (int i = 0; i < wordCount; ++i) {
    const uint32_t w = ~words[i] & MaskOf(i);
    if (w != 0) return i * kBitsPerWord + __builtin_clz(w) + 1;
  }
  return 0;
}

bool Bipartition::Equals(const Bipartition& other) const {
  for (int i = 0; i < wordCount; ++i) {
    if (((words[i] ^ other.words[i]) & MaskOf(i)) != 0) return false;
  }
  return true;
}

bool Bipartition::EqualsComplement(const Bipartition& other) const {
  for (int i = 0; i < wordCount; ++i) {
    // A bit of this expression is 0 just where the two sets differ, so all masked bits must be 0.
    if (((words[i] ^ ~other.words[i]) & MaskOf(i)) != 0) return false;
  }
  return true;
}

bool Bipartition::Contains(const Bipartition& other) const {
  for (int i = 0; i < wordCount; ++i) {
    if (((other.words[i] & ~words[i]) & MaskOf(i)) != 0) return false;
  }
  return true;
}

namespace {

// The four tests of compatibility, each on (a & m), (b & m); m is all ones for the plain test.
bool Disjoint(const Bipartition& a, const Bipartition& b, const Bipartition* m) {
  for (int i = 0; i < Bipartition::wordCount; ++i) {
    uint32_t w = a.words[i] & b.words[i] & MaskOf(i);
    if (m != nullptr) w &= m->words[i];
    if (w != 0) return false;
  }
  return true;
}

// a (within m) is a subset of b.
bool SubsetOf(const Bipartition& a, const Bipartition& b, const Bipartition* m) {
  for (int i = 0; i < Bipartition::wordCount; ++i) {
    uint32_t w = a.words[i] & ~b.words[i] & MaskOf(i);
    if (m != nullptr) w &= m->words[i];
    if (w != 0) return false;
  }
  return true;
}

// a and b together cover every taxon (of m).
bool Cover(const Bipartition& a, const Bipartition& b, const Bipartition* m) {
  for (int i = 0; i < Bipartition::wordCount; ++i) {
    uint32_t w = ~(a.words[i] | b.words[i]) & MaskOf(i);
    if (m != nullptr) w &= m->words[i];
    if (w != 0) return false;
  }
  return true;
}

// Two splits fit on one tree if one of the four overlaps of their sides is empty, so it does not
// matter which side each is stored as. "**---" and "*-*--" fail: taxon 1 is in both, 2 only in a,
// 3 only in b, 4 in neither.
bool FourWay(const Bipartition& a, const Bipartition& b, const Bipartition* m) {
  return Disjoint(a, b, m) || SubsetOf(a, b, m) || SubsetOf(b, a, m) || Cover(a, b, m);
}

}  // namespace

bool Bipartition::Compatible(const Bipartition& other) const {
  return FourWay(*this, other, nullptr);
}

bool Bipartition::CompatibleWithin(const Bipartition& c, const Bipartition& n,
                                   const Bipartition& m) {
  return FourWay(c, n, &m);
}

bool Bipartition::TrivialOrCompatibleWithin(const Bipartition& c, const Bipartition& n,
                                            const Bipartition& m) {
  bool empty = true;
  bool full = true;
  // Looks for a taxon of m inside c and one outside it, and stops once both are found. If either
  // is missing, c does not divide m and n is not consulted; an empty m ends the same way.
  for (int i = 0; i < wordCount && (empty || full); ++i) {
    const uint32_t inM = m.words[i] & MaskOf(i);
    if ((c.words[i] & inM) != 0) empty = false;
    if ((inM & ~c.words[i]) != 0) full = false;
  }
  if (empty || full) return true;
  return CompatibleWithin(c, n, m);
}

Bipartition Bipartition::MoveSplit(const Bipartition& a, const Bipartition& b) {
  Bipartition result;
  result.SetMoveSplit(a, b);
  return result;
}

// Orders sets by the first taxon in which they differ, the one that holds it being the larger.
// Masking makes 0 agree with Equals().
int Bipartition::Compare(const Bipartition& a, const Bipartition& b) {
  for (int i = 0; i < wordCount; ++i) {
    const uint32_t x = a.words[i] & MaskOf(i);
    const uint32_t y = b.words[i] & MaskOf(i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string Bipartition::ToText() const {
  std::string text(taxonCount, '-');
  for (int t = 1; t <= taxonCount; ++t) {
    if (HasTaxon(t)) text[t - 1] = '*';
  }
  return text;
}

// Characters other than '*' and positions beyond the text count as absent, and surplus text is
// ignored. Because of the final step, reading back "-**--" gives "*--**".
Bipartition Bipartition::FromText(const std::string& text) {
  Bipartition result;
  const int length =
      static_cast<int>(text.size()) < taxonCount ? static_cast<int>(text.size()) : taxonCount;
  for (int k = 0; k < length; ++k) {
    if (text[k] == '*') result.AddTaxon(k + 1);
  }
  result.Standardize();
  return result;
}

}  // namespace tovek
