// The constraint file, read and applied by a short run (the random starting tree is built to
// meet the constraints, and the search keeps to them).
#include "base/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tovek::fuzz;
  EnterScratchFolder();
  RemoveAllBut({});
  WriteFile("data.phy", kAlignment);
  WriteFile("tovek.conf", ShortRunConfig({{"constraintfile", "fuzz.constraints"}}));
  WriteFile("fuzz.constraints", std::string(reinterpret_cast<const char*>(bytes), size));
  RunInProcess();
  return 0;
}
