// One checkpoint file of a restart (TOVEK_FUZZ_CHECKPOINT: adaptation, population or swaps). A
// run at start-up writes a real set; each input then replaces that file and a short restart reads
// the set. The first byte chooses how the rest becomes the file: when it is even the rest gets a
// valid trailer (the set's generation and data fingerprint, a fitting checksum), so that the
// readers behind the checksum are fuzzed too; when it is odd the rest is the whole file, trailer
// included.
#include <map>

#include "base/error.h"
#include "fuzz_support.h"
#include "search/checkpoint_files.h"

namespace {

const std::string kKind = TOVEK_FUZZ_CHECKPOINT;

std::string FileOf(const std::string& kind) {
  return kind == "adaptation" ? "run.adap.check"
                              : kind == "population" ? "run.pop.check" : "run.swaps.check";
}

const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"writecheckpoints", "1"}, {"uniqueswapbias", "0.5"}};

// The checkpoint set of a four-generation run, by file name.
const std::map<std::string, std::string>& RealSet() {
  static std::map<std::string, std::string>* set = [] {
    using namespace tovek::fuzz;
    EnterScratchFolder();
    RemoveAllBut({});
    WriteFile("data.phy", kAlignment);
    auto changes = kSettings;
    changes.emplace_back("stopgen", "4");
    WriteFile("tovek.conf", ShortRunConfig(changes));
    if (RunInProcess() != 0) std::abort();
    auto* files = new std::map<std::string, std::string>;
    for (const char* kind : {"adaptation", "population", "swaps"}) {
      (*files)[FileOf(kind)] = ReadFile(FileOf(kind));
      if ((*files)[FileOf(kind)].empty()) std::abort();
    }
    return files;
  }();
  return *set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tovek::fuzz;
  const std::map<std::string, std::string>& real = RealSet();
  RemoveAllBut({});
  WriteFile("data.phy", kAlignment);
  auto changes = kSettings;
  changes.emplace_back("restart", "1");
  changes.emplace_back("stopgen", "6");
  WriteFile("tovek.conf", ShortRunConfig(changes));
  for (const auto& file : real) WriteFile(file.first, file.second);
  std::string contents(reinterpret_cast<const char*>(bytes), size);
  if (size > 0) contents.erase(0, 1);
  if (size > 0 && bytes[0] % 2 == 0) {
    const std::string& original = real.at(FileOf(kKind));
    try {
      const tovek::CheckpointContents set = tovek::OpenCheckpoint(original, kKind, "real");
      contents = tovek::WithTrailer(contents, kKind, set.generation, set.fingerprint);
    } catch (const tovek::Error&) {
      std::abort();
    }
  }
  WriteFile(FileOf(kKind), contents);
  RunInProcess();
  return 0;
}
