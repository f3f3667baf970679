// The starting conditions file (model items and a tree description) of a short run.
#include "base/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tovek::fuzz;
  EnterScratchFolder();
  RemoveAllBut({});
  WriteFile("data.phy", kAlignment);
  // The first byte chooses the model kind, so that every kind of model item is read somewhere.
  using Changes = std::vector<std::pair<std::string, std::string>>;
  const Changes kinds[] = {
      {},
      {{"ratematrix", "fixed"}, {"statefrequencies", "fixed"}, {"invariantsites", "fixed"},
       {"ratehetmodel", "gammafixed"}, {"numratecats", "4"}},
      {{"ratehetmodel", "flex"}, {"numratecats", "3"}},
      {{"ratematrix", "2rate"}, {"ratehetmodel", "none"}, {"numratecats", "1"},
       {"invariantsites", "none"}}};
  Changes changes = kinds[size > 0 ? bytes[0] % 4 : 0];
  changes.emplace_back("streefname", "fuzz.start");
  WriteFile("tovek.conf", ShortRunConfig(changes));
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  WriteFile("fuzz.start", size > 0 ? text.substr(1) : text);
  RunInProcess();
  return 0;
}
