// The alignment readers (every layout the content can select, gzip included) and the preparation
// of the matrix for the likelihood: any bytes as a data file.
#include "base/error.h"
#include "data/data_matrix.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  tovek::fuzz::EnterScratchFolder();
  tovek::fuzz::CapturedScreen();
  tovek::fuzz::WriteFile("fuzz.aln", std::string(reinterpret_cast<const char*>(bytes), size));
  try {
    tovek::HKYData data;
    if (data.ReadDataFile("fuzz.aln")) {
      data.ClassifyColumns();
      data.CompressColumns();
      data.IndexConstantPatterns();
      data.BuildTipEncodings();
      data.ComputeEmpiricalFrequencies();
    }
  } catch (const tovek::Error&) {
  }
  return 0;
}
