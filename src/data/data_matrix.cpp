/*
 * Holds the alignment as one row of state sets for each taxon, with a count, an observed-state
 * number and a map entry for the columns. Allocate sets up all of these together, and the
 * accessors check their indices against the vectors themselves: reads outside give 0 or null,
 * writes outside do nothing. For bootstrap replicates, SaveCounts keeps the real counts and
 * ResampleCounts then redraws counts_ from them.
 */
#include "data/data_matrix.h"

#include <algorithm>
#include <fstream>

namespace tovek {

bool FileExists(const std::string& path) {
  // Tests whether the file opens for reading, so one that exists but may not be read counts as
  // absent.
  std::ifstream file(path);
  return file.is_open();
}

DataMatrix::~DataMatrix() = default;

int DataMatrix::StateCount(int column) const {
  if (column < 0 || column >= static_cast<int>(observedStates_.size())) return 0;
  return observedStates_[column];
}

// Discards everything held before. Negative sizes are taken as 0, and each new column starts with
// count 1 and maps to itself.
void DataMatrix::Allocate(int taxa, int characters) {
  taxa = std::max(taxa, 0);
  characters = std::max(characters, 0);
  states_.clear();
  counts_.clear();
  savedCounts_.clear();
  observedStates_.clear();
  columnMap_.clear();
  taxonNames_.clear();
  hasTaxonName_.clear();
  constantStates_.clear();
  lastConstantPattern_ = -1;
  constantCount_ = informativeCount_ = autapomorphicCount_ = 0;
  alreadyCompressed_ = 0;

  if (taxa > 0) {
    taxonNames_.assign(taxa, std::string());
    hasTaxonName_.assign(taxa, 0);
  }
  if (taxa > 0 && characters > 0) {
    states_.assign(taxa, std::vector<unsigned char>(characters, 255));
    counts_.assign(characters, 1);
    observedStates_.assign(characters, 1);
    columnMap_.resize(characters);
    for (int i = 0; i < characters; ++i) columnMap_[i] = i;
  }
  columnCount_ = characters;
  totalWeight_ = characters;
  characterCount_ = characters;
  taxonCount_ = taxa;
}

void DataMatrix::SetTaxonName(int index, const std::string& name) {
  if (index < 0 || index >= static_cast<int>(taxonNames_.size())) return;
  taxonNames_[index] = name;
  hasTaxonName_[index] = 1;
}

const char* DataMatrix::TaxonName(int index) const {
  // The flag tells a taxon that was never named from one whose name was set to an empty string.
  if (index < 0 || index >= static_cast<int>(taxonNames_.size()) || !hasTaxonName_[index]) {
    return nullptr;
  }
  return taxonNames_[index].c_str();
}

int DataMatrix::TaxonNumber(const std::string& name) const {
  for (size_t i = 0; i < taxonNames_.size(); ++i) {
    // Numbers count from 1, unlike the indices of the other methods. With duplicate names the
    // first taxon wins.
    if (hasTaxonName_[i] && taxonNames_[i] == name) return static_cast<int>(i) + 1;
  }
  return -1;
}

unsigned char DataMatrix::State(int taxon, int column) const {
  if (taxon < 0 || taxon >= static_cast<int>(states_.size())) return 0;
  const std::vector<unsigned char>& row = states_[taxon];
  if (column < 0 || column >= static_cast<int>(row.size())) return 0;
  return row[column];
}

void DataMatrix::SetState(int taxon, int column, unsigned char set) {
  if (taxon < 0 || taxon >= static_cast<int>(states_.size())) return;
  std::vector<unsigned char>& row = states_[taxon];
  if (column < 0 || column >= static_cast<int>(row.size())) return;
  row[column] = set;
}

int DataMatrix::Count(int column) const {
  if (column < 0 || column >= static_cast<int>(counts_.size())) return 0;
  return counts_[column];
}

void DataMatrix::SetCount(int column, int value) {
  if (column < 0 || column >= static_cast<int>(counts_.size())) return;
  counts_[column] = value;
}

void DataMatrix::SaveCounts() { savedCounts_ = counts_; }

// Call SaveCounts first: the shares come from savedCounts_, so repeated calls each draw from the
// real data and not from the previous replicate. Exactly totalWeight_ draws are made, which keeps
// the sum of counts_ equal to it.
void DataMatrix::ResampleCounts(const std::function<double()>& uniform) {
  const int patterns = static_cast<int>(counts_.size());
  if (patterns == 0 || totalWeight_ <= 0) return;
  if (savedCounts_.size() != counts_.size()) savedCounts_.resize(counts_.size(), 0);

  std::vector<double> cumulative(patterns);
  double sum = 0.0;
  int lastDrawable = patterns - 1;
  for (int i = 0; i < patterns; ++i) {
    sum += static_cast<double>(savedCounts_[i]) / totalWeight_;
    // Saved counts 2, 0, 3 with a total of 5 give 0.4, 0.4, 1.0. A deviate of 0.3 picks pattern 0
    // and 0.7 picks pattern 2; pattern 1 adds no share, and the search passes over it.
    cumulative[i] = sum;
    if (savedCounts_[i] > 0) lastDrawable = i;
  }
  std::fill(counts_.begin(), counts_.end(), 0);
  for (int draw = 0; draw < totalWeight_; ++draw) {
    const double u = uniform();
    // The shares never decrease, so the first pattern with u <= cum(i) is a binary search away.
    const auto found = std::lower_bound(cumulative.begin(), cumulative.end(), u);
    // Rounding can leave u above the last share; that draw goes to the last pattern with weight,
    // so a pattern of real count 0 is never drawn.
    int chosen =
        found == cumulative.end() ? lastDrawable : static_cast<int>(found - cumulative.begin());
    // Only a deviate of 0 or below can land on a leading pattern without weight.
    while (chosen < lastDrawable && savedCounts_[chosen] <= 0) ++chosen;
    ++counts_[chosen];
  }
}

}  // namespace tovek
