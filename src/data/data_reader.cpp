#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "base/bounds.h"
#include "base/error.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

bool IsBlank(int c) { return c >= 0 && std::isspace(static_cast<unsigned char>(c)) != 0; }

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

// A character that can stand in a row: a nucleotide symbol or "." (same as the first taxon).
bool IsRowSymbol(char c) { return c == '.' || NucleotideStateSet(c) >= 0; }

// The plain layout: the numbers of taxa and characters, then each taxon's name (ending at a blank
// or "]") and its whole row, in which blanks and line ends may stand anywhere. A compressed data
// file adds a line of column counts and a line of numbers of states.
class PlainReader {
 public:
  PlainReader(const std::string& text, const std::string& path)
      : text_(text), path_(path), lines_(text) {}

  int taxa = 0;
  int characters = 0;
  std::vector<int> counts;
  std::vector<int> observed;
  bool countsComplete = false;
  bool statesComplete = false;

  void Header() {
    SkipSlashLines();
    const std::string first = Token();
    taxa = LeadingInteger(first, 0);
    characters = NextInteger(characters) ? characters : 0;
    if (taxa < 1 || characters < 1) {
      throw ErrorException(
          "problem reading data! The data file %s must begin with the numbers of taxa and "
          "characters, both at least 1 (or be a FASTA or NEXUS file).",
          path_.c_str());
    }
    // Every cell takes at least one character of the file; a header that promises more cells
    // than the file holds is refused before the matrix is allocated.
    if (static_cast<long long>(taxa) * characters > static_cast<long long>(text_.size())) {
      throw ErrorException(
          "problem reading data! The data file %s is too short for %d taxa and %d characters.",
          path_.c_str(), taxa, characters);
    }
  }

  void Rows(RawAlignment& raw) {
    raw.format = "PHYLIP (sequential)";
    for (int i = 0; i < taxa; ++i) {
      std::string label = Label(i);
      raw.names.push_back(label);
      raw.lines.push_back(lines_.LineOf(labelPos_));
      raw.rows.emplace_back();
      Row(i, raw);
      ++placed_;
    }
  }

  void CountLines(std::vector<int>& countsOut, std::vector<int>& statesOut) {
    countsOut.assign(characters, 1);
    statesOut.assign(characters, 1);
    const size_t before = pos_;
    countsComplete = IntegerLine(countsOut, true);
    if (!countsComplete && pos_ == before) RequireNoMoreSequence();
    if (countsComplete) statesComplete = IntegerLine(statesOut, false);
  }

 private:
  int Get() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : EOF; }
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : EOF; }

  void SkipSlashLines() {
    while (Peek() == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      if (pos_ < text_.size()) ++pos_;
    }
  }

  std::string Token() {
    std::string token;
    while (IsBlank(Peek())) ++pos_;
    while (Peek() != EOF && !IsBlank(Peek())) {
      token.push_back(static_cast<char>(Get()));
      if (static_cast<int>(token.size()) > kMaxHeaderTokenLength) {
        throw ErrorException("Data file %s: a word of the header is longer than %d characters!",
                             path_.c_str(), kMaxHeaderTokenLength);
      }
    }
    return token;
  }

  // An integer as a stream reads it: blanks, an optional sign and digits. False, with the position
  // unchanged, when there is none or it does not fit.
  bool NextInteger(int& out) {
    size_t i = pos_;
    while (i < text_.size() && IsBlank(text_[i])) ++i;
    size_t digits = i;
    if (digits < text_.size() && (text_[digits] == '+' || text_[digits] == '-')) ++digits;
    size_t end = digits;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == digits) return false;
    long long value = 0;
    for (size_t k = digits; k < end; ++k) {
      value = value * 10 + (text_[k] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (text_[i] == '-') value = -value;
    if (value > INT_MAX || value < INT_MIN) return false;
    out = static_cast<int>(value);
    pos_ = end;
    return true;
  }

  bool IntegerLine(std::vector<int>& target, bool nonNegative) {
    for (int j = 0; j < characters; ++j) {
      int value = 0;
      if (!NextInteger(value)) return false;
      if (nonNegative && value < 0) {
        throw ErrorException("Data file %s: column count %d is negative!", path_.c_str(), value);
      }
      target[j] = value;
    }
    return true;
  }

  bool FirstOnLine(size_t at) const {
    for (size_t k = at; k > 0; --k) {
      const char c = text_[k - 1];
      if (c == '\n' || c == '\r') return true;
      if (!IsBlank(c)) return false;
    }
    return true;
  }

  size_t TokenStart(size_t at) const {
    while (at > 0 && !IsBlank(text_[at - 1])) --at;
    return at;
  }

  // True when the word at `at` holds a character that cannot be part of a row, so it names a taxon.
  bool WordIsName(size_t at) const {
    for (size_t k = at; k < text_.size() && !IsBlank(text_[k]) && text_[k] != '['; ++k) {
      if (!IsRowSymbol(text_[k])) return true;
    }
    return false;
  }

  int NonBlankToLineEnd(size_t at) const {
    int n = 0;
    for (size_t k = at; k < text_.size() && text_[k] != '\n' && text_[k] != '\r'; ++k) {
      if (!IsBlank(text_[k])) ++n;
    }
    return n;
  }

  [[noreturn]] void Fail(const std::string& message) const { throw LayoutFailure{message, placed_}; }

  [[noreturn]] void Short(int taxon, const std::string& name, int found, size_t next) const {
    Fail(Format("Data file %s: the sequence of taxon %d (\"%s\", line %d) has %d characters, but "
                "%d were declared (the next name starts line %d)",
                path_.c_str(), taxon + 1, name.c_str(), nameLine_, found, characters,
                lines_.LineOf(next)));
  }

  std::string Label(int taxon) {
    int c = Get();
    while (IsBlank(c)) c = Get();
    if (c == EOF) {
      Fail(Format("Data file %s ends before the name of taxon %d; %d taxa were declared",
                  path_.c_str(), taxon + 1, taxa));
    }
    labelPos_ = pos_ - 1;
    nameLine_ = lines_.LineOf(labelPos_);
    if (c == '[') {
      throw ErrorException(
          "Confused by comments (i.e. [...]) in datafile.\nPlease remove comments by exporting "
          "dataset from PAUP* a similar program.\n(Data file %s, line %d.)",
          path_.c_str(), nameLine_);
    }
    std::string label;
    // A name in single quotes, as a compressed data file writes names with blanks.
    if (c == '\'') {
      const size_t lineEnd = text_.find('\n', pos_);
      const size_t close = text_.find('\'', pos_);
      if (close != std::string::npos && (lineEnd == std::string::npos || close < lineEnd)) {
        while (true) {
          c = Get();
          if (c == '\'' && Peek() == '\'') {
            label.push_back('\'');
            ++pos_;
          } else if (c == '\'' || c == EOF) {
            break;
          } else {
            label.push_back(static_cast<char>(c));
          }
        }
        CheckLabelLength(label, taxon);
        return label;
      }
    }
    while (c != EOF && !IsBlank(c) && c != ']') {
      label.push_back(static_cast<char>(c));
      CheckLabelLength(label, taxon);
      c = Get();
    }
    return label;
  }

  void CheckLabelLength(const std::string& label, int taxon) const {
    if (static_cast<int>(label.size()) >= kMaxTaxonLabelLength) {
      Fail(Format("Data file %s: the name of taxon %d (line %d) is longer than %d characters",
                  path_.c_str(), taxon + 1, nameLine_, kMaxTaxonLabelLength - 1));
    }
  }

  int NextNonBlank() {
    int c = Get();
    while (IsBlank(c)) c = Get();
    return c;
  }

  void Row(int taxon, RawAlignment& raw) {
    std::string& row = raw.rows.back();
    const std::string& name = raw.names.back();
    row.reserve(characters);
    size_t cellPos = 0;
    for (int j = 0; j < characters; ++j) {
      int c = NextNonBlank();
      // One bracketed comment before a cell.
      if (c == '[') {
        while (c != EOF && c != ']') c = NextNonBlank();
        c = NextNonBlank();
      }
      if (c == EOF) {
        Fail(Format("Data file %s ends inside the sequence of taxon %d (\"%s\", line %d): it has "
                    "%d characters, but %d were declared",
                    path_.c_str(), taxon + 1, name.c_str(), nameLine_, j, characters));
      }
      cellPos = pos_ - 1;
      // A row that runs on to a line starting with a name is one that ended too early.
      if (j > 0 && FirstOnLine(cellPos) && WordIsName(cellPos)) Short(taxon, name, j, cellPos);
      if (!IsRowSymbol(static_cast<char>(c))) {
        Fail(Format("Unknown character! Data file %s, taxon %d (\"%s\", line %d), column %d: "
                    "'%c'",
                    path_.c_str(), taxon + 1, name.c_str(), lines_.LineOf(cellPos), j + 1, c));
      }
      if (c == '.' && taxon == 0) {
        Fail(Format("Data file %s: \".\" (same state as the first taxon) appears in the first "
                    "taxon's row!",
                    path_.c_str()));
      }
      row.push_back(static_cast<char>(c));
    }
    // The row must end where its last character does.
    const int next = Peek();
    if (next != EOF && !IsBlank(next) && next != '[') {
      const size_t start = TokenStart(cellPos);
      const int inWord = static_cast<int>(cellPos - start) + 1;
      if (inWord < characters && FirstOnLine(start) && start > labelPos_ &&
          lines_.LineOf(start) != nameLine_) {
        Short(taxon, name, characters - inWord, start);
      }
      Fail(Format("Data file %s: the sequence of taxon %d (\"%s\", line %d) is longer than the "
                  "%d characters declared (%d more on line %d)",
                  path_.c_str(), taxon + 1, name.c_str(), nameLine_, characters,
                  NonBlankToLineEnd(pos_), lines_.LineOf(pos_)));
    }
  }

  // After the last row a word of sequence symbols means a row was longer than declared.
  void RequireNoMoreSequence() {
    size_t i = pos_;
    while (i < text_.size() && IsBlank(text_[i])) ++i;
    if (i >= text_.size()) return;
    for (size_t k = i; k < text_.size() && !IsBlank(text_[k]); ++k) {
      if (!IsRowSymbol(text_[k]) || text_[k] == '.') return;
    }
    Fail(Format("Data file %s: sequence characters follow the last taxon's row at line %d; a "
                "sequence is longer than the %d characters declared, or there are more than %d "
                "taxa",
                path_.c_str(), lines_.LineOf(i), characters, taxa));
  }

  const std::string& text_;
  const std::string& path_;
  LineIndex lines_;
  size_t pos_ = 0;
  size_t labelPos_ = 0;
  int nameLine_ = 0;
  // Rows read completely.
  long long placed_ = 0;
};

}  // namespace

void DataMatrix::Fill(const RawAlignment& raw, const std::string& path) {
  const int taxa = static_cast<int>(raw.names.size());
  const int characters = raw.rows.empty() ? 0 : static_cast<int>(raw.rows[0].size());
  Allocate(taxa, characters);
  for (int i = 0; i < taxa; ++i) {
    SetTaxonName(i, raw.names[i]);
    const std::string& source = raw.rows[i];
    std::vector<unsigned char>& row = states_[i];
    for (int j = 0; j < characters; ++j) {
      const char c = source[j];
      if (c == '.' || (!raw.matchChars.empty() && raw.matchChars.find(c) != std::string::npos)) {
        if (i == 0) {
          throw ErrorException(
              "Data file %s: \"%c\" (same state as the first taxon) appears in the first taxon's "
              "row!",
              path.c_str(), c);
        }
        row[j] = states_[0][j];
      } else if (!raw.missingChars.empty() && raw.missingChars.find(c) != std::string::npos) {
        row[j] = 15;
      } else {
        try {
          row[j] = StateSetOf(c);
        } catch (const ErrorException&) {
          const bool printable = std::isprint(static_cast<unsigned char>(c)) != 0;
          throw ErrorException(
              "Unknown character! Data file %s, taxon %d (\"%s\", line %d), column %d: %s",
              path.c_str(), i + 1, raw.names[i].c_str(), raw.lines[i], j + 1,
              printable ? Format("'%c'", c).c_str()
                        : Format("byte %d", static_cast<unsigned char>(c)).c_str());
        }
      }
    }
  }
}

bool DataMatrix::ReadDataFile(const std::string& path) {
  const std::string text = ReadAlignmentText(path);
  RawAlignment raw;
  const AlignmentFormat format = DetectAlignmentFormat(text);
  if (format == AlignmentFormat::kNexus) {
    ReadNexus(text, path, raw);
  } else if (format == AlignmentFormat::kFasta) {
    ReadFasta(text, path, raw);
  } else {
    PlainReader plain(text, path);
    plain.Header();
    std::vector<int> counts;
    std::vector<int> observed;
    bool done = false;
    LayoutFailure best{"", -1};
    try {
      plain.Rows(raw);
      plain.CountLines(counts, observed);
      done = true;
    } catch (const LayoutFailure& failure) {
      best = failure;
    }
    if (done) {
      RequireUniqueNames(raw, path);
      Fill(raw, path);
      // A compressed data file ends with the column counts and the numbers of states.
      if (plain.countsComplete) {
        counts_ = counts;
        alreadyCompressed_ = 1;
        observedStates_ = observed;
      } else {
        // The counts read before a failed line are kept, as a stream would have stored them.
        counts_ = counts;
      }
      long long total = 0;
      for (int j = 0; j < characterCount_; ++j) total += counts_[j];
      if (total > INT_MAX) {
        throw ErrorException("Data file %s: the column counts add up to more than %d!",
                             path.c_str(), INT_MAX);
      }
      totalWeight_ = static_cast<int>(total);
      return true;
    }
    // Interleaved blocks and strict ten-character names; the layout that gets furthest speaks.
    const struct {
      bool strict;
    } variants[] = {{false}, {true}};
    for (const auto& variant : variants) {
      RawAlignment attempt;
      std::string error;
      const int progress = ReadPhylipVariant(text, path, variant.strict, attempt, error);
      if (error.empty()) {
        raw = attempt;
        done = true;
        break;
      }
      if (progress > best.progress) best = LayoutFailure{error, progress};
    }
    if (!done) throw ErrorException("%s", best.message.c_str());
  }
  RequireUniqueNames(raw, path);
  Fill(raw, path);
  return true;
}

}  // namespace tovek
