/*
 * Turns the characters read from a data file into distinct, weighted column patterns. LoadData
 * drives the steps in a fixed order: ClassifyColumns records in observedStates_ how many states
 * each column shows, CompressColumns sorts and merges by that record, and IndexConstantPatterns
 * relies on constant patterns standing first. The result is then written to a file, unless the
 * input was already compressed. Throughout, counts_ holds how many characters a column stands for,
 * and columnMap_ leads from a character to its pattern.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>

#include "base/error.h"
#include "base/logger.h"
#include "data/data_matrix.h"

namespace tovek {

// Sorting a copy of the column brings equal state sets together, so one pass can count them. The
// order of the taxa has no effect on the result.
void DataMatrix::ClassifyColumns() {
  constantCount_ = informativeCount_ = autapomorphicCount_ = 0;
  if (taxonCount_ < 1 || static_cast<int>(states_.size()) < taxonCount_) return;
  std::vector<unsigned char> column(taxonCount_);
  for (int j = 0; j < columnCount_; ++j) {
    for (int i = 0; i < taxonCount_; ++i) column[i] = states_[i][j];
    std::sort(column.begin(), column.end());
    // In the sorted column, 15 at both ends means that every taxon has 15.
    const bool missing = column.front() == 15 && column.back() == 15;

    // Distinct states are counted between values that share no nucleotide; an ambiguity code that
    // overlaps the current state adds nothing. Only the tally of the smallest value is needed.
    unsigned char representative = column[0];
    int distinct = 1;
    int firstTally = 1;
    for (int i = 1; i < taxonCount_; ++i) {
      if (column[i] == representative) {
        if (distinct == 1) ++firstTally;
      } else if ((column[i] & representative) == 0) {
        ++distinct;
        representative = column[i];
      }
    }

    // The tallies grow by the column's count, so they are in characters rather than columns, also
    // for compressed input.
    const int count = counts_[j];
    if (taxonCount_ == 1 || distinct == 1) {
      // With four taxa, the sorted column 1 1 1 2 has two distinct states and firstTally 3, one
      // less than the taxa, so it is autapomorphic; 1 1 2 2 has firstTally 2 and is informative.
      constantCount_ += count;
    } else if (distinct == 2 && (firstTally == 1 || firstTally == taxonCount_ - 1)) {
      autapomorphicCount_ += count;
    } else if (distinct < taxonCount_) {
      informativeCount_ += count;
    }
    // 0 marks an entirely missing column, which the pass above counted as one state.
    // CompressColumns drops columns by this 0 and puts those with 1 first.
    observedStates_[j] = missing ? 0 : distinct;
  }
}

void DataMatrix::CompressColumns() {
  const int n = columnCount_;
  const int taxa = taxonCount_;
  if (n < 1 || taxa < 1 || static_cast<int>(states_.size()) < taxa) return;

  // Columns are compared taxon by taxon, so sort a permutation over a column-major copy and move
  // the data once at the end.
  std::vector<unsigned char> columns(static_cast<size_t>(n) * taxa);
  for (int i = 0; i < taxa; ++i) {
    for (int j = 0; j < n; ++j) columns[static_cast<size_t>(j) * taxa + i] = states_[i][j];
  }
  const auto cells = [&](int column) { return &columns[static_cast<size_t>(column) * taxa]; };
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    // Constant columns go first because IndexConstantPatterns looks for them as one leading run.
    // Equal columns have equal observedStates_, so this key cannot separate them.
    const bool constantA = observedStates_[a] == 1;
    const bool constantB = observedStates_[b] == 1;
    if (constantA != constantB) return constantA;
    const int compared = std::memcmp(cells(a), cells(b), taxa);
    if (compared != 0) return compared < 0;
    // The index breaks ties between equal columns, which makes the order fully determined although
    // std::sort is not stable.
    return a < b;
  });

  // Merge runs of equal columns into their first column.
  std::vector<int> merged(n, 0);
  int head = 0;
  for (int p = 0; p < n; ++p) {
    // Comparing with the neighbour is enough, since sorting made equal columns adjacent. Three
    // equal columns of count 1 at positions 4 to 6 give merged[4] = 3 and leave merged[5] and
    // merged[6] at 0.
    if (p > 0 && std::memcmp(cells(order[p]), cells(order[p - 1]), taxa) == 0) {
      merged[head] += counts_[order[p]];
    } else {
      head = p;
      merged[p] = counts_[order[p]];
    }
  }

  // Entirely missing columns sort last; they are dropped and their characters map to -1.
  std::vector<char> missing(n, 0);
  for (int p = n - 1; p >= 0 && observedStates_[order[p]] == 0; --p) {
    missing[p] = 1;
    // The missing columns are all equal and so form one run, whose whole count sits at its head.
    // The other positions subtract 0, and each character leaves totalWeight_ once.
    totalWeight_ -= merged[p];
    merged[p] = 0;
  }

  // Each sorted position's pattern: a kept column gets the next index; a merged column the index
  // of the last pattern kept before it, which is the pattern it was merged into.
  std::vector<int> patternOf(n);
  int kept = 0;
  for (int p = 0; p < n; ++p) {
    if (missing[p]) {
      patternOf[p] = -1;
    } else if (merged[p] != 0) {
      patternOf[p] = kept++;
    } else {
      patternOf[p] = kept - 1;
    }
  }
  // The inverse of order: from a column's old index to its sorted position.
  std::vector<int> positionOf(n);
  for (int p = 0; p < n; ++p) positionOf[order[p]] = p;
  for (int& entry : columnMap_) {
    // Two steps, old column to sorted position to pattern. With order 2, 0, 1 and columns 0 and 1
    // equal, patternOf is 0, 1, 1; an entry of 1 goes to position 2 and so to pattern 1. Entries
    // already at -1 stay there.
    entry = (entry < 0 || entry >= n) ? -1 : patternOf[positionOf[entry]];
  }

  std::vector<int> newCounts;
  std::vector<int> newObserved;
  newCounts.reserve(kept);
  newObserved.reserve(kept);
  // The rows can be overwritten here because the cells are now taken from the copy in columns.
  for (int i = 0; i < taxa; ++i) states_[i].assign(kept, 0);
  int k = 0;
  for (int p = 0; p < n; ++p) {
    // The same test and the same order as in the numbering above, so k agrees with the indices
    // stored in patternOf.
    if (merged[p] == 0) continue;
    const unsigned char* source = cells(order[p]);
    for (int i = 0; i < taxa; ++i) states_[i][k] = source[i];
    newCounts.push_back(merged[p]);
    newObserved.push_back(observedStates_[order[p]]);
    ++k;
  }
  counts_.swap(newCounts);
  observedStates_.swap(newObserved);
  columnCount_ = kept;
}

void DataMatrix::IndexConstantPatterns() {
  // Stays -1 when the first pattern is not constant; constantStates_ is then empty.
  lastConstantPattern_ = -1;
  while (lastConstantPattern_ + 1 < columnCount_ &&
         lastConstantPattern_ + 1 < static_cast<int>(observedStates_.size()) &&
         observedStates_[lastConstantPattern_ + 1] == 1) {
    ++lastConstantPattern_;
  }
  constantStates_.assign(lastConstantPattern_ + 1, 15);
  for (int j = 0; j <= lastConstantPattern_; ++j) {
    // Intersects the taxa's sets, starting from 15, which has all four bits. The sets 1, 3 and 15
    // leave 1, the state they share.
    for (int i = 0; i < taxonCount_; ++i) constantStates_[j] &= State(i, j);
  }
  savedCounts_.assign(columnCount_, 0);
}

namespace {

// A name with blanks, brackets or a leading quote is written in single quotes, so that it reads
// back whole.
std::string CompressedFileName(const char* label) {
  // TaxonName returns null for a taxon that was given no name; it is written as an empty one.
  const std::string name = label != nullptr ? label : "";
  bool quote = !name.empty() && name[0] == '\'';
  for (char c : name) {
    quote = quote || std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']';
  }
  if (!quote) return name;
  std::string quoted = "'";
  for (char c : name) {
    quoted += c;
    // A quote inside a quoted name is doubled, so that it is not taken for the closing one: a b'c
    // becomes 'a b''c'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace

bool DataMatrix::WriteCompressedFile(const std::string& dataPath, const std::string& target) {
  const std::string name = target.empty() ? dataPath + ".comp" : target;
  Screen().Print("Opening file \"%s\" for saving...", name.c_str());
  std::ofstream out(name, std::ios::out | std::ios::trunc);
  if (!out.is_open()) throw ErrorException("could not open file \"%s\"", name.c_str());

  // The layout is the two dimensions, a line of name and letters for each taxon, then a line of
  // column counts and one of state counts.
  out << taxonCount_ << "  " << columnCount_ << '\n';
  std::string letters(columnCount_, '?');
  for (int i = 0; i < taxonCount_; ++i) {
    for (int j = 0; j < columnCount_; ++j) letters[j] = LetterOfStateSet(State(i, j));
    out << CompressedFileName(TaxonName(i)) << "  " << letters << '\n';
  }
  for (int j = 0; j < columnCount_; ++j) out << Count(j) << ' ';
  out << '\n';
  for (int j = 0; j < columnCount_; ++j) out << StateCount(j) << ' ';
  out << '\n';
  // Flushing before the check matters: a full disk may show only when the buffered data is really
  // written.
  out.flush();
  if (out.fail()) {
    std::cerr << "\nError saving data to file '" << name << "':  disk full?\n";
    return false;
  }
  out.close();
  return true;
}

int DataMatrix::LoadData(const std::string& path, const std::string& compressedPath) {
  if (!FileExists(path)) throw ErrorException("data file not found: %s!", path.c_str());
  Screen().Print("Reading data file: %s...", path.c_str());
  ReadDataFile(path);
  if (columnCount_ < 1) throw ErrorException("problem reading data!");

  // Must come before CompressColumns, which would otherwise sort and drop columns by the initial
  // observedStates_ of 1.
  ClassifyColumns();
  Screen().Print(" %d constant characters.", constantCount_);
  Screen().Print(" %d parsimony-informative characters.", informativeCount_);
  Screen().Print(" %d autapomorphic characters.", autapomorphicCount_);
  Screen().Print(" %d total characters.", constantCount_ + informativeCount_ + autapomorphicCount_);
  Screen().Flush();

  if (alreadyCompressed_) {
    Screen().Print("Datafile already compressed.");
    Screen().Print("%d columns in compressed data matrix.\n", columnCount_);
  } else {
    Screen().Print("Compressing data matrix...");
    CompressColumns();
    Screen().Print("%d columns in data matrix after compression.", columnCount_);
    if (columnCount_ < 1) {
      throw ErrorException(
          "Every column of the data file %s is entirely missing (gaps, N or ?); no characters "
          "are left to analyse!",
          path.c_str());
    }
  }
  // Tested after compression, which takes the missing characters off the total. ResampleCounts
  // divides by this total.
  if (totalWeight_ < 1) {
    throw ErrorException("The column counts of the data file %s add up to %d; nothing to analyse!",
                         path.c_str(), totalWeight_);
  }
  IndexConstantPatterns();
  if (!alreadyCompressed_) WriteCompressedFile(path, compressedPath);
  return 0;
}

}  // namespace tovek
