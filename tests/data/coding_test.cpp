/*
 * Checks how nucleotide letters become stored states and what is computed from them. A letter is
 * turned into a set of bits, the sets fill a matrix of taxa and columns, and from that matrix come
 * the compact tip encodings and the empirical base frequencies. The weight of each column enters
 * the frequencies, so a test sets the weights after filling the matrix and before computing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"

namespace tovek {
namespace {

TEST(StateCoding, StateSetsAndLettersFollowTheNucleotideBits) {
  // Each letter, its set written as the union of A 1, C 2, G 4, T 8, and the letter written back.
  struct Case {
    const char* read;
    unsigned bits;
    char written;
  };
  // Upper and lower case read alike, and U reads as T. Several letters can share a set, so writing
  // back gives one fixed letter: all four bits, 15, come back as ? whichever of -, ?, N or n was
  // read.
  const std::vector<Case> cases = {
      {"Aa", 1, 'A'},          {"Cc", 2, 'C'},           {"Mm", 1 | 2, 'M'},    {"Gg", 4, 'G'},
      {"Rr", 1 | 4, 'R'},      {"Ss", 2 | 4, 'S'},       {"Vv", 1 | 2 | 4, 'V'}, {"TtUu", 8, 'T'},
      {"Ww", 1 | 8, 'W'},      {"Yy", 2 | 8, 'Y'},       {"Hh", 1 | 2 | 8, 'H'}, {"Kk", 4 | 8, 'K'},
      {"Dd", 1 | 4 | 8, 'D'},  {"Bb", 2 | 4 | 8, 'B'},   {"-?Nn", 15, '?'},
  };
  DNAData data;
  for (const Case& c : cases) {
    for (const char* p = c.read; *p; ++p) {
      EXPECT_EQ(data.StateSetOf(*p), c.bits) << *p;
      EXPECT_EQ(data.LetterOfStateSet(data.StateSetOf(*p)), c.written) << *p;
    }
  }
  EXPECT_EQ(data.LetterOfStateSet(0), '\0');
  // 42 is 32 + 8 + 2 and has a bit beyond the four bases, so it is no valid set and gets the
  // marker *.
  EXPECT_EQ(data.LetterOfStateSet(42), '*');
  EXPECT_EQ(data.LowestStateIndex(), 0);
  EXPECT_EQ(data.HighestStateIndex(), 3);
  // The number of states is 4 whatever column is asked for, even one far outside the matrix.
  EXPECT_EQ(data.StateCount(12345), 4);
  EXPECT_EQ(data.StateFrequencyQuery(), 0.0);
}

TEST(StateCoding, UnknownCharacterIsAnError) {
  DNAData data;
  for (char c : std::string("XxEe*.1 ")) {
    try {
      // Reaching the line after this call means that the character was accepted, which is recorded
      // as a failure; the loop still goes on to the others.
      data.StateSetOf(c);
      ADD_FAILURE() << "accepted " << c;
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.message(), "Unknown character!");
    }
  }
}

TEST(StateCoding, StateIndices) {
  DNAData data;
  const std::string expected = "AaCcGgTt";
  // The letters come in pairs of both cases, so i / 2 is the index of the base: positions 0 and 1
  // give 0 for A, 6 and 7 give 3 for T.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(data.StateIndexOf(expected[i]), int(i / 2));
  // An index can name only a single base, so every ambiguity code and gap shares the value 15.
  for (char c : std::string("-?rRyYmMkKsSwWhHbBvVdDnN")) EXPECT_EQ(data.StateIndexOf(c), 15) << c;
}

TEST(StateCoding, BadIndexCharacterIsAUserError) {
  DNAData data;
  // U is refused here although StateSetOf reads it as T; the two functions do not accept the same
  // letters.
  for (char c : std::string("Ux")) {
    try {
      data.StateIndexOf(c);
      ADD_FAILURE() << "accepted " << c;
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kUser);
      EXPECT_EQ(e.message(), std::string("Bad character state (") + c + ")");
    }
  }
}

TEST(DataMatrixCells, AllocateAccessAndBounds) {
  // Before Allocate the queries must already answer with 0, a null pointer or -1 and not touch
  // storage that does not exist.
  HKYData data;
  EXPECT_EQ(data.TaxonCount(), 0);
  EXPECT_EQ(data.Count(0), 0);
  EXPECT_EQ(data.TaxonName(0), nullptr);
  EXPECT_EQ(data.TaxonNumber("a"), -1);

  data.Allocate(3, 4);
  EXPECT_EQ(data.TaxonCount(), 3);
  EXPECT_EQ(data.ColumnCount(), 4);
  EXPECT_EQ(data.TotalWeight(), 4);
  EXPECT_EQ(data.CharacterCount(), 4);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(data.Count(j), 1);
    EXPECT_EQ(data.ColumnMap()[j], j);
    EXPECT_EQ(data.ObservedStates()[j], 1);
    // 255 marks a cell that has not been set, distinct from the sets 1 to 15.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data.State(i, j), 255);
  }
  EXPECT_EQ(data.TaxonName(1), nullptr);
  data.SetTaxonName(1, "beta");
  data.SetTaxonName(2, "Beta");
  // Index 3 is one past the last taxon, so the call is ignored.
  data.SetTaxonName(3, "out of range");
  EXPECT_STREQ(data.TaxonName(1), "beta");
  EXPECT_EQ(data.TaxonName(3), nullptr);
  EXPECT_EQ(data.TaxonName(-1), nullptr);
  // The number is one-based while the index is zero-based: the name set at index 2 is found as 3.
  // The whole name must match, including case.
  EXPECT_EQ(data.TaxonNumber("Beta"), 3);
  EXPECT_EQ(data.TaxonNumber("beta"), 2);
  EXPECT_EQ(data.TaxonNumber("bet"), -1);

  data.SetState(2, 3, 8);
  // Writes outside the matrix are dropped and reads there give 0, so a wrong index does not reach
  // a neighbouring cell.
  data.SetState(3, 0, 8);
  data.SetState(0, 4, 8);
  data.SetState(-1, 0, 8);
  EXPECT_EQ(data.State(2, 3), 8);
  EXPECT_EQ(data.State(3, 0), 0);
  data.SetCount(2, 7);
  data.SetCount(4, 7);
  EXPECT_EQ(data.Count(2), 7);
  EXPECT_EQ(data.Count(4), 0);
  EXPECT_EQ(data.Count(-1), 0);

  // Allocating again discards the old contents, and with no columns the array of weights is a null
  // pointer.
  data.Allocate(0, 0);
  EXPECT_EQ(data.TaxonCount(), 0);
  EXPECT_EQ(data.ColumnCount(), 0);
  EXPECT_EQ(data.Counts(), nullptr);
  EXPECT_EQ(data.TaxonName(1), nullptr);
}

// Fills a matrix from rows of letters.
void Fill(DataMatrix& data, const std::vector<std::string>& rows) {
  // The width is taken from the first row, so there must be at least one row, and the rows should
  // have equal length. Allocate also sets the weights back to 1.
  data.Allocate(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    data.SetTaxonName(static_cast<int>(i), "t" + std::to_string(i));
    for (size_t j = 0; j < rows[i].size(); ++j) {
      data.SetState(static_cast<int>(i), static_cast<int>(j), data.StateSetOf(rows[i][j]));
    }
  }
}

TEST(TipEncoding, ByteRules) {
  HKYData data;
  Fill(data, {"ACGTYVN", "-RMAHKB"});
  data.BuildTipEncodings();
  using Bytes = std::vector<unsigned char>;
  // A C G T, Y = {C,T} as -2 1 3, V = {A,C,G} as -3 0 1 2, N as -4.
  const Bytes first = {0, 1, 2, 3, 254, 1, 3, 253, 0, 1, 2, 252};
  // A single base takes one byte. A partial ambiguity takes its negated size and then its states,
  // so R = {A,G} becomes 254 0 2, 254 being -2 in a signed byte.
  const Bytes second = {252, 254, 0, 2, 254, 0, 1, 0, 253, 0, 1, 3, 254, 2, 3, 253, 1, 2, 3};
  const std::vector<int> firstOffsets = {0, 1, 2, 3, 4, 7, 11};
  // Offsets are needed because entries differ in length: after one byte for the gap, R and M take
  // three each, so the entries start at 0, 1, 4 and 7.
  const std::vector<int> secondOffsets = {0, 1, 4, 7, 8, 12, 15};
  EXPECT_EQ(Bytes(data.TipEncoding(0), data.TipEncoding(0) + first.size()), first);
  EXPECT_EQ(Bytes(data.TipEncoding(1), data.TipEncoding(1) + second.size()), second);
  EXPECT_EQ(std::vector<int>(data.TipEncodingOffsets(0), data.TipEncodingOffsets(0) + 7), firstOffsets);
  EXPECT_EQ(std::vector<int>(data.TipEncodingOffsets(1), data.TipEncodingOffsets(1) + 7), secondOffsets);
  EXPECT_EQ(static_cast<signed char>(data.TipEncoding(0)[4]), -2);
  EXPECT_EQ(data.TipEncoding(2), nullptr);
  EXPECT_EQ(data.TipEncodingOffsets(-1), nullptr);
}

TEST(TipEncoding, AllMissingColumnIsAnyState) {
  HKYData data;
  Fill(data, {"NA", "-C", "?G"});
  data.BuildTipEncodings();
  // 252 is -4 as a signed byte, the code for any state. It stands alone, with no list of states
  // after it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data.TipEncoding(i)[0], 252) << i;
}

TEST(EmpiricalFrequencies, AmbiguitiesShareTheirCountAndGapsAreSkipped) {
  HKYData data;
  Fill(data, {"ACR", "AGT", "---"});
  // The weights are set after Fill, because allocation would put them back to 1.
  data.SetCount(0, 3);
  data.SetCount(1, 1);
  data.SetCount(2, 2);
  data.ComputeEmpiricalFrequencies();
  // Cells: A x3, A x3, C x1, G x1, R x2 (A 1, G 1), T x2; total weight 12.
  const double expected[4] = {7.0 / 12, 1.0 / 12, 2.0 / 12, 2.0 / 12};
  const double* f = data.EmpiricalFrequencies();
  // Stops the test here if there is no result, since the loop below reads through the pointer.
  ASSERT_NE(f, nullptr);
  double sum = 0.0;
  for (int s = 0; s < 4; ++s) {
    EXPECT_DOUBLE_EQ(f[s], expected[s]) << s;
    sum += f[s];
  }
  EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(EmpiricalFrequencies, NothingResolvedGivesEqualFrequencies) {
  HKYData data;
  EXPECT_EQ(data.EmpiricalFrequencies(), nullptr);
  Fill(data, {"N-", "?N"});
  // All cells are gaps or N and add nothing, so there is no total to divide by, and each base gets
  // 1/4.
  data.ComputeEmpiricalFrequencies();
  for (int s = 0; s < 4; ++s) EXPECT_DOUBLE_EQ(data.EmpiricalFrequencies()[s], 0.25);
}

}  // namespace
}  // namespace tovek
