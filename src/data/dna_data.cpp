/*
 * Maps nucleotide characters to four-bit state sets and back, and derives tip encodings and base
 * frequencies from a filled matrix. NucleotideStateSet holds the symbol table; StateSetOf wraps it
 * and turns its -1 into an exception. BuildTipEncodings and ComputeEmpiricalFrequencies read the
 * cells through State, so they must run after the matrix is filled and again when its columns
 * change. Until then the accessors give null.
 */
#include <cstring>

#include "base/error.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

// Number of nucleotides (A, C, G, T) in a state set.
int NucleotideCount(unsigned char set) {
  // Bits above the low four are ignored, so 255 gives 4 just as 15 does.
  int k = 0;
  for (int bit = 0; bit < 4; ++bit) k += (set >> bit) & 1;
  return k;
}

}  // namespace

int DNAData::StateIndexOf(char c) const {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    case '-': case '?': return 15;
    default: break;
  }
  // strchr also matches the zero that ends its string, so without the first test '\0' would pass
  // as an ambiguity code.
  if (c != '\0' && std::strchr("rRyYmMkKsSwWhHbBvVdDnN", c) != nullptr) return 15;
  throw ErrorException("Bad character state (%c)", c);
}

// A set is the sum of the bits of its bases: R is A or G, 1 + 4 = 5, and B is C, G or T, 2 + 4 + 8
// = 14. U shares the bit of T.
int NucleotideStateSet(char c) {
  switch (c) {
    case 'A': case 'a': return 1;
    case 'C': case 'c': return 2;
    case 'M': case 'm': return 3;
    case 'G': case 'g': return 4;
    case 'R': case 'r': return 5;
    case 'S': case 's': return 6;
    case 'V': case 'v': return 7;
    case 'T': case 't': case 'U': case 'u': return 8;
    case 'W': case 'w': return 9;
    case 'Y': case 'y': return 10;
    case 'H': case 'h': return 11;
    case 'K': case 'k': return 12;
    case 'D': case 'd': return 13;
    case 'B': case 'b': return 14;
    case '-': case '?': case 'N': case 'n': return 15;
    default: return -1;
  }
}

unsigned char DNAData::StateSetOf(char c) const {
  const int set = NucleotideStateSet(c);
  if (set < 0) throw ErrorException("Unknown character!");
  return static_cast<unsigned char>(set);
}

char DNAData::LetterOfStateSet(unsigned char set) const {
  // The set is the index into this string, so the order must follow the bits: index 5 is R. Values
  // outside 1..15 come back unchanged as a character.
  static const char kLetters[] = "?ACMGRSVTWYHKDB?";
  if (set >= 1 && set <= 15) return kLetters[set];
  return static_cast<char>(set);
}

int DNAData::StateCount(int) const { return 4; }

// The first pass over a row adds up the bytes needed, the second writes them. Sets 1, 5, 15 become
// the bytes 0, 254 0 2, 252 with offsets 0, 1, 4.
void HKYData::BuildTipEncodings() {
  tipEncodings_.assign(taxonCount_, std::vector<unsigned char>());
  tipEncodingOffsets_.assign(taxonCount_, std::vector<int>());
  for (int taxon = 0; taxon < taxonCount_; ++taxon) {
    size_t length = 0;
    for (int j = 0; j < columnCount_; ++j) {
      const int k = NucleotideCount(State(taxon, j));
      length += (k == 2 || k == 3) ? k + 1 : 1;
    }
    std::vector<unsigned char>& code = tipEncodings_[taxon];
    std::vector<int>& offsets = tipEncodingOffsets_[taxon];
    code.reserve(length);
    offsets.resize(columnCount_);
    for (int j = 0; j < columnCount_; ++j) {
      const unsigned char set = State(taxon, j);
      const int k = NucleotideCount(set);
      offsets[j] = static_cast<int>(code.size());
      if (k == 1 || k == 2 || k == 3) {
        if (k > 1) code.push_back(static_cast<unsigned char>(256 - k));
        for (int state = 0; state < 4; ++state) {
          if (set & (1 << state)) code.push_back(static_cast<unsigned char>(state));
        }
      } else {
        // An empty set (k = 0) is coded as any state too, like a missing one.
        code.push_back(252);
      }
    }
  }
}

void HKYData::ComputeEmpiricalFrequencies() {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  double total = 0.0;
  for (int taxon = 0; taxon < taxonCount_; ++taxon) {
    for (int j = 0; j < columnCount_; ++j) {
      const unsigned char set = State(taxon, j);
      // Only the low four bits are nucleotides; 255 (never written) counts as missing.
      const int k = set > 15 ? 4 : NucleotideCount(set);
      // Missing cells stay out of both the sums and the total, so the four results add up to 1.
      if (k == 0 || k >= 4) continue;
      const double count = Count(j);
      for (int state = 0; state < 4; ++state) {
        // An ambiguous cell shares its weight equally: R in a column of count 3 adds 1.5 to A and
        // 1.5 to G, and 3 to the total.
        if (set & (1 << state)) sums[state] += count / k;
      }
      total += count;
    }
  }
  empiricalFrequencies_.assign(4, 0.25);
  // Without a single resolved cell there is nothing to count; equal frequencies keep the model sane.
  if (total <= 0.0) return;
  for (int state = 0; state < 4; ++state) empiricalFrequencies_[state] = sums[state] / total;
}

const unsigned char* HKYData::TipEncoding(int taxon) const {
  if (taxon < 0 || taxon >= static_cast<int>(tipEncodings_.size())) return nullptr;
  const std::vector<unsigned char>& code = tipEncodings_[taxon];
  return code.empty() ? nullptr : code.data();
}

const int* HKYData::TipEncodingOffsets(int taxon) const {
  if (taxon < 0 || taxon >= static_cast<int>(tipEncodingOffsets_.size())) return nullptr;
  const std::vector<int>& offsets = tipEncodingOffsets_[taxon];
  return offsets.empty() ? nullptr : offsets.data();
}

const double* HKYData::EmpiricalFrequencies() const {
  return empiricalFrequencies_.empty() ? nullptr : empiricalFrequencies_.data();
}

}  // namespace tovek
