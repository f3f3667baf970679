#ifndef TOVEK_SEARCH_CHECKPOINT_FILES_H
#define TOVEK_SEARCH_CHECKPOINT_FILES_H

#include <cstdint>
#include <string>

namespace tovek {

class HKYData;

// What a checkpoint set was computed from: the taxa in their order and the compressed patterns
// with their counts. A restart on data with another fingerprint would continue a search on
// something else (numbered trees would name other taxa).
struct DataFingerprint {
  int taxa = 0;
  uint32_t names = 0;      // CRC-32 of the taxon names in order
  uint32_t nameSet = 0;    // CRC-32 of the taxon names sorted
  int patterns = 0;
  long long sites = 0;     // the patterns' counts summed
  uint32_t patternCrc = 0; // CRC-32 of every pattern's states and count
};

DataFingerprint FingerprintOf(const HKYData& data);

// Empty when the two fingerprints are the same, else what differs, in words.
std::string FingerprintDifference(const DataFingerprint& checkpoint, const DataFingerprint& data);

// Every checkpoint file ends in one trailer line that names the format, its version, the
// generation of the set, the data fingerprint and a CRC-32 of everything before its own value:
//   #tovek-checkpoint <kind> version=1 generation=G taxa=.. names=.. ... crc32=XXXXXXXX
// It is at the end, so the image's fixed layout and the population file's first line stay.
std::string WithTrailer(const std::string& body, const std::string& kind, int generation,
                        const DataFingerprint& fingerprint);

struct CheckpointContents {
  std::string body;  // the file without its trailer
  int generation = 0;
  DataFingerprint fingerprint;
};

// The body and trailer values of a checkpoint file's bytes. ErrorException beginning "damaged
// checkpoint file <path>" when the trailer is missing, malformed, of another kind or version, or
// the checksum does not match.
CheckpointContents OpenCheckpoint(const std::string& bytes, const std::string& kind,
                                  const std::string& path);

// Removes what killed runs with this output prefix leave behind: temporary files of atomic
// writes (<prefix>.<anything>.tmpXXXXXX) and the pending files of checkpoint sets other than
// `generation` (<prefix>.adap.check.<g>, <prefix>.swaps.check.<g>). Files that cannot be removed
// are left as they are.
void RemoveStaleFiles(const std::string& prefix, int generation);

}  // namespace tovek

#endif
