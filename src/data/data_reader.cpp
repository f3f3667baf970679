#include <cctype>
#include <climits>
#include <fstream>
#include <string>

#include "base/bounds.h"
#include "base/error.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

bool IsBlank(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Optional sign and the digits after it, stopping at the first other character; no digits give 0.
// Values beyond the range of int are clamped rather than wrapped.
int LeadingInteger(const std::string& text, size_t start) {
  if (start >= text.size()) return 0;
  size_t i = start;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

class DataFileReader {
 public:
  DataFileReader(const std::string& path, std::ifstream& in) : path_(path), in_(in) {}

  // Next whitespace-delimited word; false at the end of the file.
  bool Token(std::string& token) {
    token.clear();
    int c = in_.get();
    while (c != EOF && IsBlank(c)) c = in_.get();
    while (c != EOF && !IsBlank(c)) {
      token.push_back(static_cast<char>(c));
      if (static_cast<int>(token.size()) > kMaxHeaderTokenLength) {
        throw ErrorException("Data file %s: a word of the header is longer than %d characters!",
                             path_.c_str(), kMaxHeaderTokenLength);
      }
      c = in_.get();
    }
    return !token.empty();
  }

  void SkipSlashLines() {
    int c = in_.get();
    while (c == '/') {
      while (c != EOF && c != '\n') c = in_.get();
      c = in_.get();
    }
    if (c != EOF) in_.putback(static_cast<char>(c));
    in_.clear();
  }

  int NextNonBlank() {
    int c = in_.get();
    while (c != EOF && IsBlank(c)) c = in_.get();
    return c;
  }

  // False at the end of the file or when the label is too long.
  bool Label(std::string& label) {
    label.clear();
    int c = NextNonBlank();
    if (c == EOF) return false;
    if (c == '[') {
      throw ErrorException(
          "\nERROR: Confused by comments (i.e. [...]) in datafile.\nPlease remove comments by "
          "exporting dataset from PAUP* a similar program.\n");
    }
    while (c != EOF && !IsBlank(c) && c != ']') {
      label.push_back(static_cast<char>(c));
      if (static_cast<int>(label.size()) >= kMaxTaxonLabelLength) return false;
      c = in_.get();
    }
    return true;
  }

  // The next cell character, after at most one bracketed comment.
  int Cell(int taxon) {
    int c = NextNonBlank();
    if (c == '[') {
      while (c != EOF && c != ']') c = NextNonBlank();
      c = NextNonBlank();
    }
    if (c == EOF) {
      throw ErrorException("problem reading data! The data file %s ends inside the row of taxon %d.",
                           path_.c_str(), taxon + 1);
    }
    return c;
  }

  // Reads up to `n` integers into `target`; true when all n were read.
  bool IntegerLine(std::vector<int>& target, int n, bool nonNegative) {
    for (int j = 0; j < n; ++j) {
      int value = 0;
      if (!(in_ >> value)) return false;
      if (nonNegative && value < 0) {
        throw ErrorException("Data file %s: column count %d is negative!", path_.c_str(), value);
      }
      target[j] = value;
    }
    return true;
  }

 private:
  const std::string& path_;
  std::ifstream& in_;
};

bool IsOneOf(const std::string& token, const char* a, const char* b, const char* c) {
  return token == a || token == b || token == c;
}

}  // namespace

bool DataMatrix::ReadDataFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) throw ErrorException("data file not found: %s!", path.c_str());
  in.seekg(0, std::ios::end);
  const long long fileSize = static_cast<long long>(in.tellg());
  in.seekg(0, std::ios::beg);

  DataFileReader reader(path, in);
  reader.SkipSlashLines();

  std::string token;
  reader.Token(token);
  int taxa = 0;
  int characters = 0;
  if (IsOneOf(token, "#NEXUS", "#nexus", "#Nexus")) {
    while (!IsOneOf(token, "dimensions", "Dimensions", "DIMENSIONS")) {
      if (!reader.Token(token)) {
        throw ErrorException("Nexus data file %s has no dimensions command (ntax=... nchar=...)!",
                             path.c_str());
      }
    }
    for (int i = 0; i < 2 && reader.Token(token); ++i) {
      if (token.size() < 2) continue;
      if (token[1] == 't' || token[1] == 'T') taxa = LeadingInteger(token, 5);
      if (token[1] == 'c' || token[1] == 'C') characters = LeadingInteger(token, 6);
    }
    if (taxa < 1) throw ErrorException("Problem reading ntax on dimensions line of Nexus file!");
    if (characters < 1) {
      throw ErrorException("Problem reading nchar on dimensions line of Nexus file!");
    }
    do {
      if (!reader.Token(token)) throw ErrorException("Could not find data matrix!");
    } while (!IsOneOf(token, "matrix", "Matrix", "MATRIX"));
  } else {
    taxa = LeadingInteger(token, 0);
    if (!(in >> characters)) characters = 0;
    if (taxa < 1 || characters < 1) {
      throw ErrorException(
          "problem reading data! The data file %s must begin with the numbers of taxa and "
          "characters, both at least 1.",
          path.c_str());
    }
  }
  // Every cell takes at least one character of the file; a header that promises more cells than
  // the file holds is refused before the matrix is allocated.
  if (fileSize >= 0 && static_cast<long long>(taxa) * characters > fileSize) {
    throw ErrorException(
        "problem reading data! The data file %s is too short for %d taxa and %d characters.",
        path.c_str(), taxa, characters);
  }

  Allocate(taxa, characters);
  std::string label;
  for (int i = 0; i < taxa; ++i) {
    if (!reader.Label(label)) {
      Allocate(0, 0);
      return false;
    }
    SetTaxonName(i, label);
    std::vector<unsigned char>& row = states_[i];
    for (int j = 0; j < characters; ++j) {
      const int c = reader.Cell(i);
      if (c == '.') {
        if (i == 0) {
          throw ErrorException(
              "Data file %s: \".\" (same state as the first taxon) appears in the first taxon's "
              "row!",
              path.c_str());
        }
        row[j] = states_[0][j];
      } else {
        row[j] = StateSetOf(static_cast<char>(c));
      }
    }
  }

  // A compressed data file ends with the column counts and the numbers of states.
  if (in.good()) {
    if (reader.IntegerLine(counts_, characterCount_, true)) alreadyCompressed_ = 1;
  }
  long long total = 0;
  for (int j = 0; j < characterCount_; ++j) total += counts_[j];
  if (total > INT_MAX) {
    throw ErrorException("Data file %s: the column counts add up to more than %d!", path.c_str(),
                         INT_MAX);
  }
  totalWeight_ = static_cast<int>(total);
  if (in.good()) {
    if (reader.IntegerLine(observedStates_, characterCount_, false)) alreadyCompressed_ = 1;
  }
  return true;
}

}  // namespace tovek
