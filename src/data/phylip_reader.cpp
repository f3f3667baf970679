// PHYLIP layouts beyond the plain one: interleaved blocks, and strict names of exactly ten
// characters that may hold blanks and run straight into the sequence.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

constexpr size_t kStrictNameLength = 10;
// A name of this many sequence symbols, without a blank, is more likely the start of a sequence.
constexpr size_t kSequenceLikeName = 8;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

struct Line {
  std::string text;
  int number;
};

std::string Trim(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool IsSequenceSymbol(char c) { return c == '.' || NucleotideStateSet(c) >= 0; }

// A name that ends in a word of sequence symbols after a blank ("tax1   ATT", the first letters of
// a sequence taken into a ten-character name), or that is a long run of them ("ATTGCCCTAG", a
// line of sequence taken for a name).
bool LooksLikeSequence(const std::string& name) {
  const size_t blank = name.find_last_of(" \t");
  const std::string word = blank == std::string::npos ? name : name.substr(blank + 1);
  if (word.empty() || (blank == std::string::npos && word.size() < kSequenceLikeName)) return false;
  for (char c : word) {
    if (!IsSequenceSymbol(c)) return false;
  }
  return true;
}

std::string WithoutBlanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsBlank(c)) out.push_back(c);
  }
  return out;
}

class VariantReader {
 public:
  VariantReader(const std::string& text, const std::string& path, bool strict)
      : path_(path), strict_(strict) {
    std::string line;
    int number = 1;
    bool headerDone = false;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\n') {
        if (text[i] != '\r') line.push_back(text[i]);
        continue;
      }
      if (!headerDone) {
        // Comment lines of "/" and then the line of the two numbers.
        if (!line.empty() && line[0] == '/') {
          line.clear();
          ++number;
          continue;
        }
        if (!Trim(line).empty()) {
          std::vector<std::string> words;
          std::string word;
          for (char c : line + " ") {
            if (IsBlank(c)) {
              if (!word.empty()) words.push_back(word);
              word.clear();
            } else {
              word.push_back(c);
            }
          }
          taxa_ = words.size() > 0 ? std::atoi(words[0].c_str()) : 0;
          characters_ = words.size() > 1 ? std::atoi(words[1].c_str()) : 0;
          headerDone = true;
        }
      } else if (!Trim(line).empty()) {
        lines_.push_back(Line{line, number});
      }
      line.clear();
      ++number;
    }
  }

  // Returns the characters placed; `error` empty when the whole matrix was read.
  int Read(bool interleaved, RawAlignment& raw, std::string& error) {
    placed_ = 0;
    next_ = 0;
    raw = RawAlignment();
    raw.format = std::string("PHYLIP (") + (interleaved ? "interleaved" : "sequential") +
                 (strict_ ? ", strict names)" : ", relaxed names)");
    try {
      if (taxa_ < 1 || characters_ < 1) Fail("the numbers of taxa and characters are missing");
      // One line per taxon is a sequential file, which the sequential readings judge better.
      if (interleaved && lines_.size() <= static_cast<size_t>(taxa_)) {
        error = "Data file " + path_ + ": one line per taxon is not an interleaved layout";
        return -1;
      }
      if (interleaved) {
        Interleaved(raw);
      } else {
        Sequential(raw);
      }
      if (next_ < lines_.size()) {
        Fail(Format("line %d follows the complete matrix of %d taxa and %d characters; a "
                    "sequence is longer than declared, or there are more taxa",
                    lines_[next_].number, taxa_, characters_));
      }
    } catch (const LayoutFailure& failure) {
      error = failure.message;
    }
    // Names that are mostly sequence mean the layout is not the file's, even when the counts
    // happen to fit (a relaxed file whose header declares a few characters too few reads as
    // strict names that swallowed the first bases).
    size_t sequenceLike = 0;
    for (const std::string& name : raw.names) sequenceLike += LooksLikeSequence(name) ? 1 : 0;
    if (sequenceLike > 0 && 2 * sequenceLike > raw.names.size()) {
      if (error.empty()) {
        error = "Data file " + path_ + ": the taxon names of this layout hold sequence characters";
      }
      return -1;
    }
    return static_cast<int>(placed_);
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw LayoutFailure{"Data file " + path_ + ": " + message, placed_};
  }

  const Line& NextLine(const std::string& what) {
    if (next_ >= lines_.size()) Fail("the file ends " + what);
    return lines_[next_++];
  }

  // A line that starts a taxon: its name, then the first part of its sequence.
  void NameAndSequence(const Line& line, std::string& name, std::string& sequence) const {
    if (strict_) {
      name = Trim(line.text.substr(0, kStrictNameLength));
      sequence = line.text.size() > kStrictNameLength ? line.text.substr(kStrictNameLength) : "";
    } else {
      const std::string text = Trim(line.text);
      size_t end = 0;
      while (end < text.size() && !IsBlank(text[end])) ++end;
      name = text.substr(0, end);
      sequence = text.substr(end);
    }
    sequence = WithoutBlanks(sequence);
    if (name.empty()) Fail(Format("line %d has no taxon name", line.number));
    if (static_cast<int>(name.size()) >= kMaxTaxonLabelLength) {
      Fail(Format("the taxon name on line %d is longer than %d characters", line.number,
                  kMaxTaxonLabelLength - 1));
    }
  }

  void Append(std::string& row, const std::string& chunk, int taxon, const std::string& name,
              const Line& line) {
    for (size_t k = 0; k < chunk.size(); ++k) {
      const char c = chunk[k];
      if (c != '.' && NucleotideStateSet(c) < 0) {
        Fail(Format("Unknown character! Taxon %d (\"%s\"), line %d, column %zu: '%c'", taxon + 1,
                    name.c_str(), line.number, row.size() + 1, c));
      }
      row.push_back(c);
    }
    if (static_cast<int>(row.size()) > characters_) {
      Fail(Format("the sequence of taxon %d (\"%s\") reaches %zu characters on line %d, but %d "
                  "were declared",
                  taxon + 1, name.c_str(), row.size(), line.number, characters_));
    }
  }

  void Sequential(RawAlignment& raw) {
    for (int i = 0; i < taxa_; ++i) {
      const Line& first = NextLine(Format("before taxon %d of %d", i + 1, taxa_));
      std::string name, chunk;
      NameAndSequence(first, name, chunk);
      raw.names.push_back(name);
      raw.lines.push_back(first.number);
      raw.rows.emplace_back();
      Append(raw.rows.back(), chunk, i, name, first);
      while (static_cast<int>(raw.rows.back().size()) < characters_) {
        const Line& more = NextLine(Format(
            "inside the sequence of taxon %d (\"%s\", line %d): it has %zu characters, but %d were "
            "declared",
            i + 1, name.c_str(), first.number, raw.rows.back().size(), characters_));
        Append(raw.rows.back(), WithoutBlanks(more.text), i, name, more);
      }
      ++placed_;
    }
  }

  void Interleaved(RawAlignment& raw) {
    int block = 1;
    std::vector<int> blockLines(taxa_);
    for (int i = 0; i < taxa_; ++i) {
      const Line& line = NextLine(Format("in the first block, before taxon %d of %d", i + 1, taxa_));
      std::string name, chunk;
      NameAndSequence(line, name, chunk);
      raw.names.push_back(name);
      raw.lines.push_back(line.number);
      raw.rows.emplace_back();
      Append(raw.rows.back(), chunk, i, name, line);
      blockLines[i] = line.number;
      // A first line without sequence is a name on a line of its own: not this layout.
      if (i == 0 && chunk.empty()) CheckBlock(raw, block, blockLines, 0);
      ++placed_;
    }
    CheckBlock(raw, block, blockLines, 0);
    while (static_cast<int>(raw.rows[0].size()) < characters_) {
      ++block;
      const size_t before = raw.rows[0].size();
      for (int i = 0; i < taxa_; ++i) {
        const Line& line = NextLine(Format(
            "inside block %d, before the line of taxon %d (\"%s\"): it has %zu characters, but %d "
            "were declared",
            block, i + 1, raw.names[i].c_str(), raw.rows[i].size(), characters_));
        Append(raw.rows[i], WithoutBlanks(line.text), i, raw.names[i], line);
        blockLines[i] = line.number;
        ++placed_;
      }
      CheckBlock(raw, block, blockLines, before);
    }
  }

  // Every taxon's line of a block carries as many characters as the first taxon's.
  void CheckBlock(const RawAlignment& raw, int block, const std::vector<int>& blockLines,
                  size_t before) {
    const size_t expected = raw.rows[0].size() - before;
    if (expected == 0) {
      // A block without characters says this is not the file's layout.
      placed_ -= taxa_;
      Fail(Format("interleaved block %d (line %d) holds no sequence characters", block,
                  blockLines[0]));
    }
    for (int i = 1; i < taxa_; ++i) {
      const size_t got = raw.rows[i].size() - before;
      if (got != expected) {
        // Only the lines before this one count as read.
        placed_ -= taxa_ - i;
        Fail(Format("interleaved block %d has lines of unequal length: taxon %d (\"%s\", line "
                    "%d) has %zu characters where taxon 1 (\"%s\", line %d) has %zu",
                    block, i + 1, raw.names[i].c_str(), blockLines[i], got, raw.names[0].c_str(),
                    blockLines[0], expected));
      }
    }
  }

  const std::string& path_;
  bool strict_;
  int taxa_ = 0;
  int characters_ = 0;
  std::vector<Line> lines_;
  size_t next_ = 0;
  // Lines (interleaved) or rows (sequential) read and checked.
  long long placed_ = 0;
};

}  // namespace

int ReadPhylipVariant(const std::string& text, const std::string& path, bool strictNames,
                      RawAlignment& raw, std::string& error) {
  VariantReader reader(text, path, strictNames);
  if (!strictNames) return reader.Read(true, raw, error);
  // Strict names: sequential first, then interleaved; the closer failure is the one reported.
  std::string sequentialError;
  RawAlignment sequential;
  const int sequentialProgress = reader.Read(false, sequential, sequentialError);
  if (sequentialError.empty()) {
    raw = sequential;
    error.clear();
    return sequentialProgress;
  }
  const int interleavedProgress = reader.Read(true, raw, error);
  if (!error.empty() && sequentialProgress > interleavedProgress) {
    error = sequentialError;
    return sequentialProgress;
  }
  return interleavedProgress;
}

}  // namespace tovek
