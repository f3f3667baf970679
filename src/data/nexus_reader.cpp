// NEXUS: DATA, or TAXA and CHARACTERS blocks (other blocks are skipped), [comments] anywhere,
// quoted names, interleaved matrices and the MISSING, GAP and MATCHCHAR symbols.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

// EOF is negative and so not blank, which lets the loops that skip blanks stop at the end of the
// text.
bool IsBlank(int c) { return c >= 0 && std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// These marks end a word and are words themselves, so "ntax=4;" is read as "ntax", "=", "4", ";".
bool IsPunctuation(char c) { return c == ';' || c == '=' || c == ',' || c == '[' || c == ']'; }

// Reads the text as words from a single position, pos_, which only moves forward. Read picks out
// the commands that give dimensions and symbols, and the first MATRIX command uses them to cut the
// rows, so DIMENSIONS and FORMAT must stand before it. The rows keep their characters as written;
// Fill turns them into state sets later. The text, path and result are held by reference and must
// outlive the reader.
class NexusReader {
 public:
  NexusReader(const std::string& text, const std::string& path, RawAlignment& raw)
      : text_(text), path_(path), lines_(text), raw_(raw) {}

  void Read() {
    raw_ = RawAlignment();
    raw_.format = "NEXUS";
    Word();  // #NEXUS
    std::string block;  // the block being read; empty outside any block
    bool dimensionsSeen = false;
    while (true) {
      const std::string word = Lower(Word());
      if (word.empty()) break;
      if (word == "begin") {
        block = Lower(Word());
        // Passes over the ";" after the block name, which would otherwise be read as the next
        // command.
        SkipCommand();
      } else if (word == "end" || word == "endblock") {
        // An empty name passes the test below, so commands outside any block are read like those
        // of a data block.
        block.clear();
        SkipCommand();
      } else if (block != "" && block != "data" && block != "characters" && block != "taxa") {
        // Commands of other blocks are not ours to read.
        if (word != ";") SkipCommand();
      } else if (word == "dimensions") {
        dimensionsSeen = true;
        // The TAXA block's ntax is kept apart, so that it cannot overwrite the one given with the
        // matrix.
        Dimensions(block == "taxa");
      } else if (word == "taxlabels") {
        TaxLabels();
      } else if (word == "format") {
        FormatCommand();
      } else if (word == "matrix") {
        // Tested first, so that a file without the command is told so and does not get a message
        // about its dimensions line.
        if (!dimensionsSeen) NoDimensions();
        CheckDimensions();
        Matrix();
        // Whatever follows the matrix is not read.
        return;
      } else if (word == "ntax" || word == "nchar") {
        // A dimension after a stray ";" (DIMENSIONS NCHAR=3; NTAX=2) still counts.
        if (Word() == "=") (word == "ntax" ? ntax_ : nchar_) = Number(Word());
      }
      // Any other word is passed over, so that the keywords are found wherever they stand.
    }
    // Reached when the text ends without a MATRIX command; missing or bad dimensions are reported
    // in preference to the missing matrix.
    if (!dimensionsSeen) NoDimensions();
    CheckDimensions();
    throw ErrorException("Could not find data matrix!");
  }

 private:
  // The cast keeps byte 255 apart from EOF, which is negative.
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : EOF; }

  // Expects pos_ on the "[". Comments nest: in "[a [b] c]" the depth goes 1, 2, 1, 0, and only the
  // last "]" ends the skip. The loop tests at its end because the depth starts at 0.
  void SkipComment() {
    const size_t start = pos_;
    int depth = 0;
    do {
      if (pos_ >= text_.size()) {
        throw ErrorException("Data file %s: the comment opened at line %d is never closed",
                             path_.c_str(), lines_.LineOf(start));
      }
      if (text_[pos_] == '[') ++depth;
      if (text_[pos_] == ']') --depth;
      ++pos_;
    } while (depth > 0);
  }

  void SkipBlanksAndComments() {
    while (true) {
      while (IsBlank(Peek())) ++pos_;
      // The loop goes round again after a comment, since blanks and further comments may follow
      // it.
      if (Peek() != '[') return;
      SkipComment();
    }
  }

  // The next word, quoted name or punctuation mark; empty at the end of the file.
  std::string Word() {
    SkipBlanksAndComments();
    std::string word;
    const int c = Peek();
    if (c == EOF) return word;
    if (c == '\'' || c == '"') return Quoted(static_cast<char>(c));
    if (IsPunctuation(static_cast<char>(c))) {
      ++pos_;
      return std::string(1, static_cast<char>(c));
    }
    // Quotes count only at the start of a word, so O'Brien stays one word. A "[" ends the word, so
    // a comment may follow it directly.
    while (Peek() != EOF && !IsBlank(Peek()) && !IsPunctuation(static_cast<char>(Peek()))) {
      word.push_back(text_[pos_++]);
      if (static_cast<int>(word.size()) > kMaxHeaderTokenLength) {
        throw ErrorException("Data file %s: a word at line %d is longer than %d characters!",
                             path_.c_str(), lines_.LineOf(pos_), kMaxHeaderTokenLength);
      }
    }
    return word;
  }

  // A name in quotes; a doubled quote stands for one.
  std::string Quoted(char quote) {
    // start stays on the opening quote for the error message, while pos_ moves on to the first
    // character of the name.
    const size_t start = pos_++;
    std::string word;
    while (true) {
      if (pos_ >= text_.size()) {
        throw ErrorException("Data file %s: the quote opened at line %d is never closed",
                             path_.c_str(), lines_.LineOf(start));
      }
      const char c = text_[pos_++];
      if (c == quote) {
        // A quote is the closing one unless another follows at once: 'it''s' gives it's.
        if (Peek() == quote) {
          word.push_back(quote);
          ++pos_;
          continue;
        }
        return word;
      }
      word.push_back(c);
    }
  }

  // Goes by words, not characters, so a ";" inside a comment does not end the command.
  void SkipCommand() {
    while (true) {
      const std::string word = Word();
      if (word.empty() || word == ";") return;
    }
  }

  // key = value pairs up to the ";"; a key without "=" has an empty value.
  std::vector<std::pair<std::string, std::string>> Pairs() {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string word = Word();
    while (!word.empty() && word != ";") {
      std::string key = Lower(word);
      std::string value;
      // Reads one word ahead to see whether an "=" follows. "interleave missing=?" gives
      // interleave with an empty value, then missing with "?". Only the key is put in lower case,
      // as a symbol's case matters.
      word = Word();
      if (word == "=") {
        value = Word();
        word = Word();
      }
      pairs.emplace_back(key, value);
    }
    return pairs;
  }

  // Reads the leading digits, so "12x" gives 12. No digits, or a value above 1000000000, gives 0,
  // which CheckDimensions treats as not given; the limit also keeps the cast within int.
  static int Number(const std::string& text) {
    size_t i = 0;
    long long value = 0;
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      value = value * 10 + (text[i] - '0');
      if (value > 1000000000) return 0;
    }
    return static_cast<int>(value);
  }

  void Dimensions(bool taxaBlock) {
    for (const auto& pair : Pairs()) {
      if (pair.first == "ntax") (taxaBlock ? taxaNtax_ : ntax_) = Number(pair.second);
      if (pair.first == "nchar") nchar_ = Number(pair.second);
    }
  }

  // Only the number of labels is used, as a last source for ntax; the names themselves come from
  // the matrix.
  void TaxLabels() {
    while (true) {
      const std::string word = Word();
      if (word.empty() || word == ";") return;
      labels_.push_back(word);
    }
  }

  void FormatCommand() {
    for (const auto& pair : Pairs()) {
      const std::string value = Lower(pair.second);
      if (pair.first == "datatype") {
        // A file that gives no datatype is accepted, and its symbols are checked in Fill.
        if (value != "dna" && value != "rna" && value != "nucleotide") {
          throw ErrorException(
              "Data file %s: datatype=%s; only nucleotide data (DNA, RNA, nucleotide) can be "
              "analysed",
              path_.c_str(), pair.second.c_str());
        }
      } else if (pair.first == "interleave" || pair.first == "interleaved") {
        // The word alone turns interleaving on; with a value, only yes or true does.
        interleaved_ = value.empty() || value == "yes" || value == "true";
      } else if ((pair.first == "missing" || pair.first == "gap") && pair.second.size() == 1) {
        // Symbols are added, not replaced, so "missing=? gap=-" keeps both, and Fill stores 15 for
        // each. The value is taken in its original case; one longer than a character is ignored.
        raw_.missingChars += pair.second;
      } else if (pair.first == "matchchar" && pair.second.size() == 1) {
        // Fill tests these before the missing symbols and the nucleotide codes, so a match
        // character wins over any other meaning of the same symbol.
        raw_.matchChars += pair.second;
      }
    }
  }

  [[noreturn]] void NoDimensions() const {
    throw ErrorException("Nexus data file %s has no dimensions command (ntax=... nchar=...)!",
                         path_.c_str());
  }

  void CheckDimensions() {
    // The ntax given with the matrix comes first, then that of the TAXA block, then the number of
    // labels. A CHARACTERS block with only nchar thus takes its taxa from the TAXA block.
    if (ntax_ < 1) ntax_ = taxaNtax_ > 0 ? taxaNtax_ : static_cast<int>(labels_.size());
    if (ntax_ < 1) throw ErrorException("Problem reading ntax on dimensions line of Nexus file!");
    if (nchar_ < 1) throw ErrorException("Problem reading nchar on dimensions line of Nexus file!");
    // Each cell takes at least one character of the text, so larger dimensions cannot be met and
    // are refused before rows are reserved. The product is formed in long long because 100000 taxa
    // of 100000 characters would overflow an int.
    if (static_cast<long long>(ntax_) * nchar_ > static_cast<long long>(text_.size())) {
      throw ErrorException(
          "problem reading data! The data file %s is too short for %d taxa and %d characters.",
          path_.c_str(), ntax_, nchar_);
    }
  }

  // Includes the symbols declared by FORMAT, so the answer is complete only once that command has
  // been read.
  bool IsSymbol(char c) const {
    return c == '.' || NucleotideStateSet(c) >= 0 ||
           raw_.matchChars.find(c) != std::string::npos ||
           raw_.missingChars.find(c) != std::string::npos;
  }

  // True when only blanks lie between the line start and the position; a comment before the word
  // makes it false.
  bool FirstOnLine(size_t at) const {
    for (size_t k = at; k > 0; --k) {
      const char c = text_[k - 1];
      if (c == '\n' || c == '\r') return true;
      if (!IsBlank(c)) return false;
    }
    return true;
  }

  // One character that is no symbol makes the word a name: "dog" is one because of its "o", while
  // "cat" consists of valid symbols and counts as sequence.
  bool WordIsName(size_t at) const {
    for (size_t k = at; k < text_.size() && !IsBlank(text_[k]) && text_[k] != '[' &&
                        text_[k] != ';';
         ++k) {
      if (!IsSymbol(text_[k])) return true;
    }
    return false;
  }

  // A taxon name in the matrix: quoted, or up to a blank or a comment ("]" also ends it).
  std::string Name(int taxon) {
    SkipBlanksAndComments();
    const int c = Peek();
    if (c == EOF) {
      throw ErrorException("Data file %s ends inside the matrix, before taxon %d of %d",
                           path_.c_str(), taxon + 1, ntax_);
    }
    if (c == ';') {
      throw ErrorException("Data file %s: the matrix ends at line %d after %d taxa, but ntax=%d",
                           path_.c_str(), lines_.LineOf(pos_), taxon, ntax_);
    }
    // Set before the name is read, so that messages about the name and its row point to the line
    // where it starts.
    nameLine_ = lines_.LineOf(pos_);
    std::string name;
    if (c == '\'' || c == '"') {
      name = Quoted(static_cast<char>(c));
    } else {
      while (Peek() != EOF && !IsBlank(Peek()) && Peek() != '[' && Peek() != ']') {
        name.push_back(text_[pos_++]);
      }
      // The "]" that ended the name is consumed, or it would become the first cell of the row.
      if (Peek() == ']') ++pos_;
    }
    if (name.empty() || static_cast<int>(name.size()) >= kMaxTaxonLabelLength) {
      throw ErrorException("Data file %s: the taxon name at line %d is %s", path_.c_str(),
                           nameLine_,
                           name.empty() ? "empty"
                                        : Format("longer than %d characters",
                                                 kMaxTaxonLabelLength - 1).c_str());
    }
    return name;
  }

  [[noreturn]] void ShortRow(int taxon, const std::string& name, size_t found, size_t at,
                             const char* why) const {
    throw ErrorException(
        "Data file %s: the sequence of taxon %d (\"%s\", line %d) has %zu characters, but "
        "nchar=%d (%s at line %d)",
        path_.c_str(), taxon + 1, name.c_str(), nameLine_, found, nchar_, why,
        lines_.LineOf(at));
  }

  void Matrix() {
    if (interleaved_) {
      InterleavedMatrix();
    } else {
      SequentialMatrix();
    }
  }

  // A row ends after nchar symbols, not at a line end, so it may wrap freely. A wrong count would
  // shift all that follows, hence the checks during and after each row.
  void SequentialMatrix() {
    for (int i = 0; i < ntax_; ++i) {
      const std::string name = Name(i);
      raw_.names.push_back(name);
      raw_.lines.push_back(nameLine_);
      raw_.rows.emplace_back();
      std::string& row = raw_.rows.back();
      row.reserve(nchar_);
      size_t cell = 0;
      for (int j = 0; j < nchar_; ++j) {
        SkipBlanksAndComments();
        if (Peek() == EOF) {
          throw ErrorException(
              "Data file %s ends inside the sequence of taxon %d (\"%s\", line %d): it has %d "
              "characters, but nchar=%d",
              path_.c_str(), i + 1, name.c_str(), nameLine_, j, nchar_);
        }
        cell = pos_;
        if (Peek() == ';') ShortRow(i, name, row.size(), cell, "the matrix ends");
        // The first cell is exempt, because a sequence may start on the line below its name.
        // Later, a line that starts with a name means this row ended too early.
        if (j > 0 && FirstOnLine(cell) && WordIsName(cell)) {
          ShortRow(i, name, row.size(), cell, "the next name starts");
        }
        // Stored unchecked; Fill reports an unknown symbol with its taxon and column.
        row.push_back(text_[pos_++]);
      }
      const int next = Peek();
      // A row must end where a word ends. If symbols follow directly, either the row is too long
      // or it has taken the start of the next name.
      if (next != EOF && !IsBlank(next) && next != '[' && next != ';') {
        size_t start = cell;
        while (start > 0 && !IsBlank(text_[start - 1])) --start;
        const size_t inWord = cell - start + 1;
        // With nchar=10, a row of 8 followed by a line starting with the name "cat" takes "ca" as
        // its last two cells. inWord is then 2, and 10 - 2 = 8 characters are reported. A word on
        // the name's own line cannot be the next name, so that case counts as too long.
        if (static_cast<int>(inWord) < nchar_ && FirstOnLine(start) &&
            lines_.LineOf(start) != nameLine_) {
          ShortRow(i, name, nchar_ - inWord, start, "the next name starts");
        }
        throw ErrorException(
            "Data file %s: the sequence of taxon %d (\"%s\", line %d) is longer than nchar=%d "
            "(more at line %d)",
            path_.c_str(), i + 1, name.c_str(), nameLine_, nchar_, lines_.LineOf(pos_));
      }
    }
    // After the last row only the ";" may follow; text that ends without it is refused here too.
    SkipBlanksAndComments();
    if (Peek() != ';') {
      throw ErrorException(
          "Data file %s: the matrix goes on at line %d after %d taxa of nchar=%d characters; a "
          "sequence is longer than nchar, or there are more taxa than ntax=%d",
          path_.c_str(), lines_.LineOf(pos_), ntax_, nchar_, ntax_);
    }
  }

  // Here line ends matter: each line is a name and a piece of its row. The block of a line is the
  // number of lines its taxon has had before, so no blank line is needed between blocks. With
  // ntax=2, the lines "a AC", "b AG", "a TT", "b TA" give the rows ACTT and AGTA.
  void InterleavedMatrix() {
    std::map<std::string, int> index;
    // Per block, per taxon: the characters and the line they came from.
    std::vector<std::vector<std::pair<size_t, int>>> blocks;
    std::vector<int> linesSeen;
    while (true) {
      SkipBlanksAndComments();
      if (Peek() == ';') break;
      // The index a new name would get; it stays at ntax once all taxa are named.
      const int taxon = static_cast<int>(raw_.names.size());
      const std::string name = Name(taxon);
      auto found = index.find(name);
      // The first block names every taxon once; a name again before all are named is a duplicate.
      if (found != index.end() && taxon < ntax_) {
        throw ErrorException(
            "Data file %s: the taxon name \"%s\" appears twice, in row %d (line %d) and row %d "
            "(line %d); taxon names must be unique",
            path_.c_str(), name.c_str(), found->second + 1, raw_.lines[found->second], taxon + 1,
            nameLine_);
      }
      if (found == index.end()) {
        if (taxon >= ntax_) {
          throw ErrorException(
              "Data file %s: taxon \"%s\" at line %d is one more than ntax=%d in the interleaved "
              "matrix",
              path_.c_str(), name.c_str(), nameLine_, ntax_);
        }
        found = index.emplace(name, taxon).first;
        raw_.names.push_back(name);
        raw_.lines.push_back(nameLine_);
        raw_.rows.emplace_back();
        linesSeen.push_back(0);
      }
      const int i = found->second;
      const int block = linesSeen[i]++;
      // One new block is enough: a taxon's earlier lines have already created all the blocks
      // before this one.
      if (static_cast<int>(blocks.size()) <= block) {
        // Line number 0 marks a taxon without a line in the block, which the check after the loop
        // looks for.
        blocks.emplace_back(ntax_, std::make_pair(static_cast<size_t>(0), 0));
      }
      size_t added = 0;
      // The rest of the line, comments and blanks aside.
      while (true) {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r') ++pos_;
        if (Peek() == '[') {
          SkipComment();
          continue;
        }
        // The line end stays unread; the skip at the top of the outer loop passes over it.
        if (Peek() == EOF || Peek() == '\n' || Peek() == ';') break;
        raw_.rows[i].push_back(text_[pos_++]);
        ++added;
      }
      blocks[block][i] = std::make_pair(added, nameLine_);
      if (Peek() == EOF) {
        throw ErrorException("Data file %s ends inside the interleaved matrix (no \";\")",
                             path_.c_str());
      }
    }
    // Must precede the checks below, which index names and rows up to ntax.
    if (static_cast<int>(raw_.names.size()) != ntax_) {
      throw ErrorException("Data file %s: the interleaved matrix names %zu taxa, but ntax=%d",
                           path_.c_str(), raw_.names.size(), ntax_);
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      for (int i = 0; i < ntax_; ++i) {
        // Since lines are counted per taxon, a line left out in the middle shows up as missing
        // from the last block: with three blocks of equal width and no line in the second, block 3
        // is reported.
        if (blocks[b][i].second == 0) {
          throw ErrorException(
              "Data file %s: interleaved block %zu has no line for taxon %d (\"%s\")",
              path_.c_str(), b + 1, i + 1, raw_.names[i].c_str());
        }
      }
      // Lengths are compared within a block only, so blocks may differ in width, as a shorter last
      // one usually does.
      for (int i = 1; i < ntax_; ++i) {
        if (blocks[b][i].first != blocks[b][0].first) {
          throw ErrorException(
              "Data file %s: interleaved block %zu has lines of unequal length: taxon %d (\"%s\", "
              "line %d) has %zu characters where taxon 1 (\"%s\", line %d) has %zu",
              path_.c_str(), b + 1, i + 1, raw_.names[i].c_str(), blocks[b][i].second,
              blocks[b][i].first, raw_.names[0].c_str(), blocks[b][0].second,
              blocks[b][0].first);
        }
      }
    }
    // All rows are equally long by now, so a mismatch with nchar is reported for the first taxon.
    for (int i = 0; i < ntax_; ++i) {
      if (static_cast<int>(raw_.rows[i].size()) != nchar_) {
        throw ErrorException(
            "Data file %s: the sequence of taxon %d (\"%s\", line %d) has %zu characters, but "
            "nchar=%d",
            path_.c_str(), i + 1, raw_.names[i].c_str(), raw_.lines[i], raw_.rows[i].size(),
            nchar_);
      }
    }
  }

  const std::string& text_;
  const std::string& path_;
  LineIndex lines_;
  RawAlignment& raw_;
  size_t pos_ = 0;
  int ntax_ = 0;
  int taxaNtax_ = 0;
  int nchar_ = 0;
  std::vector<std::string> labels_;
  bool interleaved_ = false;
  // Line of the name last read by Name.
  int nameLine_ = 0;
};

}  // namespace

// When an exception is thrown, raw may be left partly filled.
void ReadNexus(const std::string& text, const std::string& path, RawAlignment& raw) {
  NexusReader(text, path, raw).Read();
}

}  // namespace tovek
