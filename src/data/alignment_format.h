#ifndef TOVEK_DATA_ALIGNMENT_FORMAT_H
#define TOVEK_DATA_ALIGNMENT_FORMAT_H

#include <string>
#include <vector>

namespace tovek {

// The layouts an alignment can have, told apart by content rather than by the file's name.
enum class AlignmentFormat {
  kNexus,   // first word #NEXUS, in any case
  kFasta,   // first visible character ">"
  kPhylip,  // the numbers of taxa and characters first: the plain layout, PHYLIP and .comp files
  kUnknown,
};

// The whole file as text; a gzip file (found by its magic bytes) is inflated. ErrorException when
// the file cannot be read or the compressed stream is damaged or cut short.
std::string ReadAlignmentText(const std::string& path);
bool IsGzip(const std::string& bytes);
// Inflates every member of a gzip stream; ErrorException naming `path` when the stream is broken.
std::string Gunzip(const std::string& bytes, const std::string& path);

AlignmentFormat DetectAlignmentFormat(const std::string& text);
const char* FormatName(AlignmentFormat format);
// True when the file starts the way an alignment does (gzip magic, #NEXUS, ">", or two numbers).
bool LooksLikeAlignment(const std::string& path);

// Where the compressed data file of a run goes: beside the other outputs of the prefix, named after
// the data file, so that two runs on one data file with different prefixes do not collide.
std::string CompressedDataPath(const std::string& prefix, const std::string& dataPath);

// An alignment as its reader found it, before its characters become state sets.
struct RawAlignment {
  std::vector<std::string> names;
  std::vector<std::string> rows;
  // The line of each taxon's name (or first row line), for messages.
  std::vector<int> lines;
  // Characters that copy the first taxon's state (besides "."), and those that mean missing.
  std::string matchChars;
  std::string missingChars;
  std::string format;
};

// The readers of each layout; each fills `raw` or raises an ErrorException naming the file, the
// taxon, the line and the problem.
void ReadFasta(const std::string& text, const std::string& path, RawAlignment& raw);
void ReadNexus(const std::string& text, const std::string& path, RawAlignment& raw);
// The PHYLIP layouts that the plain reader does not cover: interleaved, and strict 10-character
// names (sequential or interleaved). Returns the number of characters placed before a failure, so
// that the caller can report the layout that came closest; `error` is empty on success.
int ReadPhylipVariant(const std::string& text, const std::string& path, bool strictNames,
                      RawAlignment& raw, std::string& error);

// Line numbers of positions in a text, for messages.
class LineIndex {
 public:
  explicit LineIndex(const std::string& text);
  // 1-based line of the character at `pos`.
  int LineOf(size_t pos) const;

 private:
  std::vector<size_t> starts_;
};

// A failure of one layout's reader that another layout may still explain; `progress` counts the
// characters placed before it, so that the layout that came closest is the one reported.
struct LayoutFailure {
  std::string message;
  long long progress;
};

// Taxon names must be unique; ErrorException naming both rows otherwise.
void RequireUniqueNames(const RawAlignment& raw, const std::string& path);

}  // namespace tovek

#endif
