// A whole short search on a fuzzed alignment: every score it reports must be a finite number
// (this is how alignments of a single state were found to give NaN scores).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tovek::fuzz;
  EnterScratchFolder();
  RemoveAllBut({});
  WriteFile("data.phy", std::string(reinterpret_cast<const char*>(bytes), size));
  WriteFile("tovek.conf", ShortRunConfig({{"refinestart", "1"}, {"stopgen", "5"}}));
  RunInProcess();
  return 0;
}
