/*
 * Loads alignment files as plain text and tells their layout from the content. ReadAlignmentText
 * takes in the whole file, inflates it through Gunzip when the first two bytes are the gzip magic,
 * and passes the result through AsReaderText. LooksLikeAlignment makes the same checks on the
 * first 4096 bytes alone and does not inflate them. Both the text and its layout are judged after
 * byte-order mark and line ends are normalised, so DetectAlignmentFormat sees the same characters
 * either way. The remaining functions build an output name and support error messages with line
 * numbers.
 */
#include "data/alignment_format.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

#include "base/error.h"

namespace tovek {

namespace {

constexpr size_t kInflateChunk = 1 << 16;
// Enough of a file's start to recognise its layout.
constexpr size_t kSniffBytes = 1 << 12;

// The cast matters because char may be signed, and isspace is undefined for negative values other
// than EOF; bytes above 127 would give such values.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text as the readers take it: without the byte-order mark that Windows editors put before
// UTF-8, and with the lone carriage returns of old Mac files as line ends (CR LF stays as it is).
std::string AsReaderText(std::string text) {
  // A text shorter than three bytes is compared by what it has, so it simply does not match.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) text[i] = '\n';
  }
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool IsGzip(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string Gunzip(const std::string& bytes, const std::string& path) {
  std::string out;
  size_t offset = 0;
  std::string chunk(kInflateChunk, '\0');
  // A gzip file may hold several members one after another (as `cat a.gz b.gz` makes).
  while (offset < bytes.size()) {
    // Each member gets its own zlib state, since every member carries its own header, checksum and
    // end mark.
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip header and trailer, whose CRC-32 and length zlib checks.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
      throw ErrorException("Data file %s: could not start reading the gzip data", path.c_str());
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    stream.avail_in = static_cast<uInt>(bytes.size() - offset);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(&chunk[0]);
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        // Z_BUF_ERROR means that no progress was possible. This happens when the previous round
        // used up the input and filled the chunk exactly, and the next round finds nothing more to
        // decode.
        const bool cutShort = status == Z_BUF_ERROR && stream.avail_in == 0;
        // The reason is copied into a string before inflateEnd releases the stream.
        const std::string reason = cutShort ? "the file is cut short"
                                            : (stream.msg ? stream.msg : "damaged data");
        inflateEnd(&stream);
        throw ErrorException("Data file %s: the gzip data cannot be read (%s after %zu bytes)",
                             path.c_str(), reason.c_str(), out.size());
      }
      out.append(chunk.data(), chunk.size() - stream.avail_out);
      // With the input used up and room left in the chunk, zlib has nothing more to give, yet the
      // end mark has not come. A full chunk is different: output may still be pending inside zlib,
      // so the loop goes round again.
      if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
        inflateEnd(&stream);
        throw ErrorException(
            "Data file %s: the gzip data cannot be read (the file is cut short after %zu bytes)",
            path.c_str(), out.size());
      }
    }
    // avail_in counts the bytes left after this member's trailer. With 100 bytes in all and 40
    // left, the next member is looked for at offset 60.
    offset = bytes.size() - stream.avail_in;
    inflateEnd(&stream);
    // Padding of zero bytes after the last member is allowed; anything else must be a member.
    while (offset < bytes.size() && bytes[offset] == '\0') ++offset;
    // A single leftover byte is refused as well, because IsGzip needs two.
    if (offset < bytes.size() && !IsGzip(bytes.substr(offset, 2))) {
      throw ErrorException("Data file %s: unexpected bytes after the gzip data", path.c_str());
    }
  }
  return out;
}

std::string ReadAlignmentText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw ErrorException("data file not found: %s!", path.c_str());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ErrorException("Data file %s could not be read", path.c_str());
  if (IsGzip(bytes)) return AsReaderText(Gunzip(bytes, path));
  return AsReaderText(bytes);
}

AlignmentFormat DetectAlignmentFormat(const std::string& text) {
  size_t i = 0;
  // Leading lines that begin with "/" are comments of the plain layout.
  while (i < text.size() && text[i] == '/') {
    while (i < text.size() && text[i] != '\n') ++i;
    // Steps over the line end so that the next line is tested for a leading "/" too.
    if (i < text.size()) ++i;
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return AlignmentFormat::kUnknown;
  if (text[i] == '>') return AlignmentFormat::kFasta;
  size_t end = i;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string word = text.substr(i, end - i);
  if (Lower(word) == "#nexus") return AlignmentFormat::kNexus;
  // Two numbers: the count of taxa, then of characters.
  size_t j = i;
  // Only an optional sign and the first digit of each number are checked here, so a word such as
  // "12x" passes as a number.
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  if (j >= text.size() || !std::isdigit(static_cast<unsigned char>(text[j]))) {
    return AlignmentFormat::kUnknown;
  }
  // Goes on from the end of the first word. In "12 340" the blank is skipped and the 3 decides for
  // kPhylip; "12" alone runs to the end of the text and stays kUnknown.
  j = end;
  while (j < text.size() && IsBlank(text[j])) ++j;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
    return AlignmentFormat::kPhylip;
  }
  return AlignmentFormat::kUnknown;
}

const char* FormatName(AlignmentFormat format) {
  switch (format) {
    case AlignmentFormat::kNexus: return "NEXUS";
    case AlignmentFormat::kFasta: return "FASTA";
    case AlignmentFormat::kPhylip: return "PHYLIP";
    case AlignmentFormat::kUnknown: break;
  }
  return "unknown";
}

bool LooksLikeAlignment(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::string start(kSniffBytes, '\0');
  in.read(&start[0], static_cast<std::streamsize>(start.size()));
  // A file shorter than the buffer leaves zero bytes behind the data; cutting to the count read
  // keeps them out of the detection.
  start.resize(static_cast<size_t>(in.gcount()));
  if (IsGzip(start)) return true;
  return DetectAlignmentFormat(AsReaderText(start)) != AlignmentFormat::kUnknown;
}

std::string CompressedDataPath(const std::string& prefix, const std::string& dataPath) {
  std::string name = dataPath;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // The size test leaves a name that is nothing but ".gz" as it is. Prefix "run1" with
  // "data/apes.nex.gz" gives "run1.apes.nex.comp".
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  return prefix + "." + name + ".comp";
}

LineIndex::LineIndex(const std::string& text) {
  starts_.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts_.push_back(i + 1);
  }
}

int LineIndex::LineOf(size_t pos) const {
  return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin());
}

void RequireUniqueNames(const RawAlignment& raw, const std::string& path) {
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < raw.names.size(); ++i) {
    // emplace leaves an existing entry alone, so the map still holds the first row with this name
    // for the message. raw.lines must have an entry for each name.
    const auto inserted = seen.emplace(raw.names[i], i);
    if (!inserted.second) {
      const size_t first = inserted.first->second;
      throw ErrorException(
          "Data file %s: the taxon name \"%s\" appears twice, in row %zu (line %d) and row %zu "
          "(line %d); taxon names must be unique",
          path.c_str(), raw.names[i].c_str(), first + 1, raw.lines[first], i + 1, raw.lines[i]);
    }
  }
}

}  // namespace tovek
