// FASTA: a ">name description" line before each sequence, which may run over many lines; blank
// lines are allowed anywhere and the description is dropped. "." is a gap.
#include <algorithm>
#include <cctype>
#include <string>

#include "base/bounds.h"
#include "base/error.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

// The cast is needed because isspace is undefined for negative values, which bytes above 127 can
// be.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Goes through the text line by line; a sequence line is added to the row of the latest name.
// Symbols are not checked here: Fill does that and names the taxon and column.
void ReadFasta(const std::string& text, const std::string& path, RawAlignment& raw) {
  raw = RawAlignment();
  raw.format = "FASTA";
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    // The last line may lack a line end; find then gives npos, which min cuts to the end of the
    // text. A '\r' before the line end is dropped as a blank.
    const size_t end = std::min(text.find('\n', pos), text.size());
    ++line;
    const size_t first = [&] {
      size_t k = pos;
      while (k < end && IsBlank(text[k])) ++k;
      return k;
    }();
    if (first < end && text[first] == '>') {
      size_t k = first + 1;
      while (k < end && IsBlank(text[k])) ++k;
      // Blanks after the ">" have been skipped, so "> seq1 human" gives the name "seq1".
      const size_t nameStart = k;
      while (k < end && !IsBlank(text[k])) ++k;
      const std::string name = text.substr(nameStart, k - nameStart);
      if (name.empty()) {
        throw ErrorException("Data file %s: the \">\" at line %d is not followed by a taxon name",
                             path.c_str(), line);
      }
      if (static_cast<int>(name.size()) >= kMaxTaxonLabelLength) {
        throw ErrorException("Data file %s: the taxon name at line %d is longer than %d characters",
                             path.c_str(), line, kMaxTaxonLabelLength - 1);
      }
      raw.names.push_back(name);
      raw.lines.push_back(line);
      raw.rows.emplace_back();
    } else if (first < end) {
      // Without a name line there is no row, and back() on the empty vector below would be
      // undefined.
      if (raw.rows.empty()) {
        throw ErrorException("Data file %s: line %d comes before the first \">name\" line",
                             path.c_str(), line);
      }
      std::string& row = raw.rows.back();
      // FASTA has no first-taxon reference: "." is a gap there (as aligners and databases
      // write end gaps), not "same as the first taxon".
      for (size_t k = first; k < end; ++k) {
        if (!IsBlank(text[k])) row.push_back(text[k] == '.' ? '-' : text[k]);
      }
    }
    pos = end + 1;
  }
  // Must come before the access to rows[0] below.
  if (raw.names.empty()) throw ErrorException("Data file %s holds no sequences", path.c_str());
  const size_t expected = raw.rows[0].size();
  if (expected == 0) {
    throw ErrorException("Data file %s: the sequence of taxon 1 (\"%s\", line %d) is empty",
                         path.c_str(), raw.names[0].c_str(), raw.lines[0]);
  }
  // Fill takes the width from the first row and indexes every row with it, so a shorter one would
  // be read past its end.
  for (size_t i = 1; i < raw.rows.size(); ++i) {
    if (raw.rows[i].size() != expected) {
      throw ErrorException(
          "Data file %s: the sequence of taxon %zu (\"%s\", line %d) has %zu characters, but the "
          "first sequence (\"%s\") has %zu; aligned sequences must all have the same length",
          path.c_str(), i + 1, raw.names[i].c_str(), raw.lines[i], raw.rows[i].size(),
          raw.names[0].c_str(), expected);
    }
  }
}

}  // namespace tovek
