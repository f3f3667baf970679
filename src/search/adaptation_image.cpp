// The adaptation record's checkpoint image: fixed little-endian layout, independent of the
// machine's byte order and of the compiler's structure padding.
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/error.h"
#include "search/adaptation.h"

namespace tovek {

namespace {

// Appends values to a byte string. Multi-byte values go through Unsigned, which takes them apart
// by shifting and so does not depend on how memory holds them.
class ImageWriter {
 public:
  void Int(int32_t value) { Unsigned(static_cast<uint32_t>(value), 4); }
  void Double(double value) {
    // Copies the bit pattern, so a double comes back exactly, which a decimal text might not
    // guarantee.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Unsigned(bits, 8);
  }
  void Byte(unsigned char value) { bytes_.push_back(static_cast<char>(value)); }
  void Padding(int count) { bytes_.append(static_cast<size_t>(count), '\0'); }
  const std::string& bytes() const { return bytes_; }

 private:
  void Unsigned(uint64_t value, int width) {
    // Low byte first: 0x01020304 with width 4 becomes 04 03 02 01.
    for (int i = 0; i < width; ++i) Byte(static_cast<unsigned char>(value >> (8 * i)));
  }
  std::string bytes_;
};

// Reads from an image whose length has been checked beforehand.
class ImageReader {
 public:
  // Keeps a reference, so the string must outlive the reader.
  explicit ImageReader(const std::string& bytes) : bytes_(bytes) {}
  // The way back through uint32_t restores negative values: ff ff ff ff becomes -1.
  int32_t Int() { return static_cast<int32_t>(static_cast<uint32_t>(Unsigned(4))); }
  double Double() {
    const uint64_t bits = Unsigned(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // There is no bounds check here; the caller must not read or skip past the length it has
  // checked.
  unsigned char Byte() { return static_cast<unsigned char>(bytes_[position_++]); }
  void Skip(int count) { position_ += static_cast<size_t>(count); }

 private:
  uint64_t Unsigned(int width) {
    uint64_t value = 0;
    // Widened before the shift, since a plain byte is promoted to int, which cannot be shifted by
    // up to 56 bits.
    for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(Byte()) << (8 * i);
    return value;
  }
  const std::string& bytes_;
  size_t position_ = 0;
};

}  // namespace

// ParseImage must read the same fields in the same order and widths. The fixed part adds up to 201
// bytes: 200 up to and including modelProb, plus one for limSprRange.
std::string Adaptation::Image() const {
  ImageWriter w;
  w.Int(intervalLength);
  w.Int(intervalsToStore);
  w.Double(lastGenerationScore);
  w.Double(intervalStartScore);
  w.Double(recentImprovement);
  w.Byte(spareFlag ? 1 : 0);
  // Fills up to offset 40, so that the doubles that follow start at a multiple of 8.
  w.Padding(7);
  w.Double(startPrecision);
  w.Double(precision);
  w.Double(minPrecision);
  w.Double(precisionStep);
  w.Int(precisionReductions);
  // Again up to a multiple of 8, here offset 80.
  w.Padding(4);
  for (double v : {topoWeight, modelWeight, brlenWeight, nniWeight, nniWeightCopy, sprWeight,
                   limSprWeight, spare1, spare2, spare3, topoProb, nniProb, sprProb, limSprProb,
                   modelProb}) {
    w.Double(v);
  }
  // A range of 300 is stored as 44; the higher bits are not in the image.
  w.Byte(static_cast<unsigned char>(static_cast<uint32_t>(limSprRange) & 0xff));
  for (double v : improvementHistory) w.Double(v);
  // Each class writes all its improvements and then all its counts, not pairs per interval.
  for (const ClassHistory& c : classes) {
    for (double v : c.improvement) w.Double(v);
    for (int32_t v : c.count) w.Int(v);
  }
  return w.bytes();
}

void Adaptation::Write(std::ostream& out) const {
  const std::string image = Image();
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
}

void Adaptation::Read(std::istream& in, const std::string& fileName) {
  // Takes everything up to the end of the stream, so surplus bytes fail the length test just as
  // missing ones do.
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t expected = static_cast<size_t>(kAdaptationImageFixedBytes) +
                          static_cast<size_t>(kAdaptationImageBytesPerInterval) *
                              static_cast<size_t>(intervalsToStore);
  // Comes before any parsing because the reader relies on the length. For 5 intervals 201 + 5 *
  // 116 = 781 bytes are expected.
  if (in.bad() || image.size() != expected) {
    throw CheckpointError(
        "Checkpoint file %s has %zu bytes, but %zu were expected for intervalstostore = %d.\n"
        "The file is damaged or was written with other settings.",
        fileName.c_str(), image.size(), expected, intervalsToStore);
  }
  // Looks at the first two values with a reader of its own, before a field is assigned, so a
  // mismatch leaves the record as it was.
  ImageReader r(image);
  const int32_t length = r.Int();
  const int32_t stored = r.Int();
  // The length test cannot notice another intervallength, since that value does not affect the
  // size.
  if (length != intervalLength || stored != intervalsToStore) {
    throw CheckpointError(
        "Checkpoint file %s was written with intervallength = %d and intervalstostore = %d,\n"
        "but this run has intervallength = %d and intervalstostore = %d.",
        fileName.c_str(), length, stored, intervalLength, intervalsToStore);
  }
  ParseImage(image);
}

// Needs an image that Read has checked: the history loops take their lengths from the vectors as
// they are now, not from the intervalsToStore just read.
void Adaptation::ParseImage(const std::string& image) {
  ImageReader r(image);
  intervalLength = r.Int();
  intervalsToStore = r.Int();
  lastGenerationScore = r.Double();
  intervalStartScore = r.Double();
  recentImprovement = r.Double();
  spareFlag = r.Byte() != 0;
  r.Skip(7);
  startPrecision = r.Double();
  precision = r.Double();
  minPrecision = r.Double();
  precisionStep = r.Double();
  precisionReductions = r.Int();
  r.Skip(4);
  // The addresses stand in the same order as the values in Image(); two swapped entries would
  // exchange fields without any error.
  for (double* v : {&topoWeight, &modelWeight, &brlenWeight, &nniWeight, &nniWeightCopy,
                    &sprWeight, &limSprWeight, &spare1, &spare2, &spare3, &topoProb, &nniProb,
                    &sprProb, &limSprProb, &modelProb}) {
    *v = r.Double();
  }
  // Replaces the low byte and keeps the rest: a current 0x106 and a stored 0x0a give 0x10a.
  limSprRange = static_cast<int32_t>((static_cast<uint32_t>(limSprRange) & ~0xffu) | r.Byte());
  for (double& v : improvementHistory) v = r.Double();
  for (ClassHistory& c : classes) {
    for (double& v : c.improvement) v = r.Double();
    for (int32_t& v : c.count) v = r.Int();
  }
}

// Reports the first problem in the order of the table, then of the checks after it, and changes
// nothing.
std::string Adaptation::ValueProblem() const {
  // Needed besides the range test: NaN makes both comparisons false, and infinity is not greater
  // than HUGE_VAL.
  const auto finite = [](double v) { return std::isfinite(v); };
  const struct {
    const char* name;
    double value;
    double low;
    double high;
  } ranged[] = {
      {"startPrecision", startPrecision, 0.0, HUGE_VAL},
      {"precision", precision, 0.0, HUGE_VAL},
      {"minPrecision", minPrecision, 0.0, HUGE_VAL},
      {"precisionStep", precisionStep, 0.0, HUGE_VAL},
      {"topoWeight", topoWeight, 0.0, HUGE_VAL},
      {"modelWeight", modelWeight, 0.0, HUGE_VAL},
      {"brlenWeight", brlenWeight, 0.0, HUGE_VAL},
      {"nniWeight", nniWeight, 0.0, HUGE_VAL},
      {"nniWeightCopy", nniWeightCopy, 0.0, HUGE_VAL},
      {"sprWeight", sprWeight, 0.0, HUGE_VAL},
      {"limSprWeight", limSprWeight, 0.0, HUGE_VAL},
      {"topoProb", topoProb, 0.0, 1.0},
      {"nniProb", nniProb, 0.0, 1.0},
      {"sprProb", sprProb, 0.0, 1.0},
      {"limSprProb", limSprProb, 0.0, 1.0},
      {"modelProb", modelProb, 0.0, 1.0},
      {"lastGenerationScore", lastGenerationScore, -HUGE_VAL, HUGE_VAL},
      {"intervalStartScore", intervalStartScore, -HUGE_VAL, HUGE_VAL},
      {"recentImprovement", recentImprovement, -HUGE_VAL, HUGE_VAL},
      {"spare1", spare1, -HUGE_VAL, HUGE_VAL},
      {"spare2", spare2, -HUGE_VAL, HUGE_VAL},
      {"spare3", spare3, -HUGE_VAL, HUGE_VAL},
  };
  for (const auto& r : ranged) {
    if (!finite(r.value) || r.value < r.low || r.value > r.high) {
      return std::string(r.name) + " is " + std::to_string(r.value);
    }
  }
  if (precisionReductions < 0) return "precisionReductions is negative";
  // Each may be within [0, 1] and still leave BranchLengthProb() negative, as 0.7 and 0.6 would.
  // The margin of 1e-9 allows for rounding in the sum.
  if (topoProb + modelProb > 1.0 + 1e-9) return "topoProb and modelProb sum to more than 1";
  for (double v : improvementHistory) {
    if (!finite(v)) return "an entry of improvementHistory is not a finite number";
  }
  for (const ClassHistory& c : classes) {
    for (double v : c.improvement) {
      if (!finite(v)) return "an improvement of a class history is not a finite number";
    }
    for (int32_t v : c.count) {
      if (v < 0) return "a count of a class history is negative";
    }
  }
  return "";
}

}  // namespace tovek
