// The trailer every checkpoint file ends with, the data fingerprint it carries, and the removal
// of what killed runs leave behind.
#include "search/checkpoint_files.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"

namespace tovek {

namespace {

// The final space separates the marker from the kind, which OpenCheckpoint reads as the first word
// after it.
constexpr const char* kMagic = "#tovek-checkpoint ";
// OpenCheckpoint accepts no other number, so a file with a different version is refused rather
// than converted.
constexpr int kFormatVersion = 1;
// A trailer is one short line; anything longer is not one.
constexpr size_t kLongestTrailer = 400;

// Continues from a given checksum, so data fed in pieces give the same result as one block.
uint32_t Crc(uint32_t crc, const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  // zlib takes at most UINT_MAX bytes at a time.
  while (size > 0) {
    // Pieces of at most 2^30 bytes fit zlib's 32-bit length.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, chunk));
    p += chunk;
    size -= chunk;
  }
  return crc;
}

uint32_t Crc(const std::string& text) { return Crc(static_cast<uint32_t>(crc32(0, nullptr, 0)), text.data(), text.size()); }

std::string Hex(uint32_t value) {
  // Eight digits and the terminating zero; leading zeros keep the width fixed.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Throws in every case. Being noreturn, it lets callers go on without a return after a failed
// check.
[[noreturn]] void Damaged(const std::string& path, const std::string& why) {
  throw CheckpointError(
      "damaged checkpoint file %s: %s.\nThe checkpoint cannot be used; restart from an intact "
      "set or start a new run.",
      path.c_str(), why.c_str());
}

// Accepts plain digits of the base up to limit. The test of each character comes first because
// strtoull itself would also take spaces, a sign or a 0x prefix.
bool ParseUnsigned(const std::string& text, int base, unsigned long long limit,
                   unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (base == 10 ? !std::isdigit(static_cast<unsigned char>(c))
                   : !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, base);
  // strtoull yields the largest 64-bit value on overflow, which is above every limit passed in
  // this file, so too large a number is refused here as well.
  return *end == '\0' && value <= limit;
}

}  // namespace

// Takes two checksums of the names, one in file order and one sorted, so that reordered taxa can
// be told from different ones.
DataFingerprint FingerprintOf(const HKYData& data) {
  DataFingerprint f;
  f.taxa = data.TaxonCount();
  std::vector<std::string> names;
  std::string ordered;
  for (int t = 0; t < f.taxa; ++t) {
    names.emplace_back(data.TaxonName(t));
    // The line break keeps the names apart: without it "ab", "c" and "a", "bc" would give the same
    // checksum.
    ordered += names.back() + '\n';
  }
  f.names = Crc(ordered);
  std::sort(names.begin(), names.end());
  std::string sorted;
  for (const std::string& name : names) sorted += name + '\n';
  f.nameSet = Crc(sorted);
  f.patterns = data.ColumnCount();
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  // One byte of state per taxon, then the pattern's count in four bytes.
  std::vector<unsigned char> column(static_cast<size_t>(f.taxa) + 4);
  for (int j = 0; j < f.patterns; ++j) {
    for (int t = 0; t < f.taxa; ++t) column[static_cast<size_t>(t)] = data.State(t, j);
    const uint32_t count = static_cast<uint32_t>(data.Count(j));
    for (int k = 0; k < 4; ++k) {
      // Split by shifts, low byte first, so the checksum is the same on machines of either byte
      // order.
      column[static_cast<size_t>(f.taxa + k)] = static_cast<unsigned char>(count >> (8 * k));
    }
    crc = Crc(crc, column.data(), column.size());
    // A pattern with count 3 stands for three sites.
    f.sites += data.Count(j);
  }
  f.patternCrc = crc;
  return f;
}

// Goes from coarse to fine and returns the first difference, or an empty string when there is
// none. The order carries meaning: the names test can speak of another order because the sorted
// names were already found equal.
std::string FingerprintDifference(const DataFingerprint& checkpoint, const DataFingerprint& data) {
  if (checkpoint.taxa != data.taxa) {
    return Format("the checkpoint's data have %d taxa, this data file has %d", checkpoint.taxa,
                  data.taxa);
  }
  if (checkpoint.nameSet != data.nameSet) return "the taxon names differ";
  if (checkpoint.names != data.names) return "the same taxa are in another order";
  if (checkpoint.sites != data.sites) {
    return Format("the checkpoint's data have %lld sites, this data file has %lld",
                  checkpoint.sites, data.sites);
  }
  if (checkpoint.patterns != data.patterns || checkpoint.patternCrc != data.patternCrc) {
    return "the sequences differ (the same taxa and number of sites, other site patterns)";
  }
  return "";
}

std::string WithTrailer(const std::string& body, const std::string& kind, int generation,
                        const DataFingerprint& f) {
  std::ostringstream trailer;
  trailer << kMagic << kind << " version=" << kFormatVersion << " generation=" << generation
          << " taxa=" << f.taxa << " names=" << Hex(f.names) << " nameset=" << Hex(f.nameSet)
          << " patterns=" << f.patterns << " sites=" << f.sites
          << " data=" << Hex(f.patternCrc) << " crc32=";
  // The checksum covers the body and the trailer up to and including "crc32="; its own digits and
  // the line break stay outside. OpenCheckpoint has to cut at the same place.
  std::string text = body + trailer.str();
  return text + Hex(Crc(text)) + "\n";
}

CheckpointContents OpenCheckpoint(const std::string& bytes, const std::string& kind,
                                  const std::string& path) {
  // Searches from the end, since the body may hold any bytes, even the marker itself.
  const size_t at = bytes.rfind(kMagic);
  // Empty input ends at the first condition, before back() is called. The line break is the last
  // byte written, so its absence shows a file cut by even one byte.
  if (at == std::string::npos || bytes.size() - at > kLongestTrailer || bytes.back() != '\n') {
    Damaged(path, "it does not end in a checkpoint trailer (cut short, or not written by this "
                  "version of the program)");
  }
  const std::string line = bytes.substr(at, bytes.size() - at - 1);
  std::istringstream in(line.substr(std::string(kMagic).size()));
  std::string foundKind;
  in >> foundKind;
  std::map<std::string, std::string> values;
  std::string field;
  while (in >> field) {
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) Damaged(path, "its trailer is malformed");
    // Unknown fields are stored but not complained about; if a name is repeated, the later value
    // replaces the earlier one.
    values[field.substr(0, equals)] = field.substr(equals + 1);
  }
  // Returns a value that is present and within its limit; otherwise it leaves through Damaged.
  const auto value = [&](const char* name, int base, unsigned long long limit) {
    unsigned long long v = 0;
    const auto found = values.find(name);
    if (found == values.end() || !ParseUnsigned(found->second, base, limit, v)) {
      Damaged(path, Format("its trailer has no valid %s", name));
    }
    return v;
  };
  const unsigned long long crc = value("crc32", 16, 0xffffffffull);
  const size_t crcAt = bytes.rfind("crc32=");
  // The 6 is the length of "crc32=". The checksum is verified before the kind and the version, so
  // a damaged file is reported as damaged, not as the wrong sort of checkpoint.
  if (crcAt == std::string::npos || crcAt < at ||
      Crc(bytes.substr(0, crcAt + 6)) != static_cast<uint32_t>(crc)) {
    Damaged(path, "its checksum does not match its contents");
  }
  if (foundKind != kind) {
    Damaged(path, Format("it holds the %s checkpoint, not the %s checkpoint",
                         foundKind.c_str(), kind.c_str()));
  }
  const unsigned long long version = value("version", 10, 1000000);
  // Such a file passed its checksum, so the message names the version instead of calling the file
  // damaged.
  if (version != static_cast<unsigned long long>(kFormatVersion)) {
    throw CheckpointError(
        "Checkpoint file %s has format version %llu; this program reads version %d.", path.c_str(),
        version, kFormatVersion);
  }
  CheckpointContents contents;
  contents.body = bytes.substr(0, at);
  // The limits here and below are no larger than the target types hold, so the casts keep the
  // value.
  contents.generation = static_cast<int>(value("generation", 10, 2147483647ull));
  DataFingerprint& f = contents.fingerprint;
  f.taxa = static_cast<int>(value("taxa", 10, 2147483647ull));
  f.names = static_cast<uint32_t>(value("names", 16, 0xffffffffull));
  f.nameSet = static_cast<uint32_t>(value("nameset", 16, 0xffffffffull));
  f.patterns = static_cast<int>(value("patterns", 10, 2147483647ull));
  f.sites = static_cast<long long>(value("sites", 10, 1ull << 62));
  f.patternCrc = static_cast<uint32_t>(value("data", 16, 0xffffffffull));
  return contents;
}

// Removes files of this prefix that are temporary or belong to another generation. For prefix
// out/run and generation 500, out/run.adap.check.400 goes and out/run.adap.check.500 stays;
// temporary files go whatever the generation.
void RemoveStaleFiles(const std::string& prefix, int generation) {
  namespace fs = std::filesystem;
  const fs::path prefixPath(prefix);
  const fs::path folder = prefixPath.has_parent_path() ? prefixPath.parent_path() : fs::path(".");
  // The dot keeps prefix run from matching the files of run2.
  const std::string base = prefixPath.filename().string() + ".";
  const auto allOf = [](const std::string& text, size_t from, int (*test)(int)) {
    // An empty remainder does not match, so a name ending right after "adap.check." is left alone.
    if (from >= text.size()) return false;
    for (size_t i = from; i < text.size(); ++i) {
      if (!test(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  std::error_code error;
  std::vector<fs::path> stale;
  // The error_code forms do not throw on file system errors: a folder that cannot be opened ends
  // the loop with nothing found.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, base.size(), base) != 0) continue;
    // mkstemp's six characters after ".tmp".
    const size_t tmp = name.size() >= 10 ? name.size() - 10 : std::string::npos;
    const bool temporary = tmp != std::string::npos && tmp > base.size() &&
                           name.compare(tmp, 4, ".tmp") == 0 && allOf(name, tmp + 4, std::isalnum);
    bool pending = false;
    for (const char* set : {"adap.check.", "swaps.check."}) {
      const std::string start = base + set;
      // At most ten digits, which is enough for any int generation and keeps atoll within its
      // range.
      if (name.compare(0, start.size(), start) == 0 && allOf(name, start.size(), std::isdigit) &&
          name.size() - start.size() <= 10 &&
          std::atoll(name.c_str() + start.size()) != static_cast<long long>(generation)) {
        pending = true;
      }
    }
    if (temporary || pending) stale.push_back(it->path());
  }
  // Removed after the walk, because whether a directory iterator notices changes made during it is
  // unspecified. A file that cannot be removed stays, and the loop goes on to the next.
  for (const fs::path& path : stale) fs::remove(path, error);
}

}  // namespace tovek
