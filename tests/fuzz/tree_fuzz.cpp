// Tree text: the Newick reader of tree files and the reader of tree descriptions over the data's
// taxa, by name and by number.
#include <memory>

#include "base/error.h"
#include "data/data_matrix.h"
#include "fuzz_support.h"
#include "tree/newick.h"
#include "tree/tree.h"

namespace {

const tovek::HKYData& Data() {
  // Built on the first call and kept for the life of the process. A failure to read the fixed
  // alignment aborts, because the fuzzed input has no part in it.
  static tovek::HKYData* data = [] {
    tovek::fuzz::EnterScratchFolder();
    tovek::fuzz::CapturedScreen();
    tovek::fuzz::WriteFile("data.phy", tovek::fuzz::kAlignment);
    auto* d = new tovek::HKYData;
    if (!d->ReadDataFile("data.phy")) std::abort();
    d->ClassifyColumns();
    d->CompressColumns();
    d->IndexConstantPatterns();
    d->BuildTipEncodings();
    d->ComputeEmpiricalFrequencies();
    return d;
  }();
  return *data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The first call also enters the scratch folder, so it must come before fuzz.tre is written.
  const tovek::HKYData& data = Data();
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> names;
  for (int t = 0; t < data.TaxonCount(); ++t) names.emplace_back(data.TaxonName(t));
  // Each reader has its own try block, so a text refused by one still reaches the others.
  try {
    tovek::PlainTree tree = tovek::ParseNewick(text, "fuzz");
    tovek::MatchTaxa(tree, names, "fuzz", 1);
    tovek::WriteNewick(tree, names, {}, {}, 6);
  } catch (const tovek::Error&) {
  }
  // The same text is read with taxa given by name, then by number.
  for (bool numbers : {false, true}) {
    try {
      tovek::Tree tree(data, text, numbers, false);
      tree.Description(numbers, true);
    } catch (const tovek::Error&) {
    }
  }
  try {
    tovek::fuzz::WriteFile("fuzz.tre", text);
    tovek::ReadTreeFile("fuzz.tre");
  } catch (const tovek::Error&) {
  }
  return 0;
}
