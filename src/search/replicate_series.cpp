// The replicate record of a search followed by a bootstrap series, kept so that a killed run
// resumes at the next unfinished replicate.
#include "search/replicate_series.h"

#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "data/data_matrix.h"
#include "model/model_text.h"
#include "search/output_files.h"
#include "tree/individual.h"
#include "tree/tree.h"

namespace tovek {

namespace {

// Significant digits, not decimals: a score of -12345.678912 is written as -12345.67891, and a
// resumed series works with that rounded value.
constexpr int kScoreDigits = 10;
constexpr const char* kStateHeader = "tovek bootstrap series";
// Add writes this prefix and Resume searches for it, including the two leading spaces, so both
// depend on the same text.
constexpr const char* kTreeLinePrefix = "  tree bootrep";
constexpr const char* kEnd = "end;\n";

// A file that cannot be opened gives an empty string. Resume then rejects a missing state file by
// its header, while a missing NEXUS file counts as no finished replicates.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string NexusHeader(const std::vector<std::string>& names) {
  return "#NEXUS\n\nbegin trees;\ntranslate\n" + RunOutput::TranslateTable(names);
}

// The description of a NEXUS replicate line: after the last ']' up to the ';'.
std::string DescriptionOf(const std::string& line) {
  // The last bracket closes the score and model comment, so "  tree bootrep3= [&U] [-95.2 ...]
  // (1,2,(3,4));" yields "(1,2,(3,4))". A line without brackets is taken from after its first "=".
  const size_t close = line.rfind(']');
  const size_t begin = close == std::string::npos ? line.find('=') + 1 : close + 1;
  std::string description = line.substr(begin);
  while (!description.empty() && (description.back() == ';' || description.back() == ' ')) {
    description.pop_back();
  }
  while (!description.empty() && description.front() == ' ') description.erase(0, 1);
  return description;
}

}  // namespace

// Every taxon keeps its position, even without a name, because taxon number n is looked up as
// entry n - 1.
std::vector<std::string> TaxonNames(const HKYData& data) {
  std::vector<std::string> names;
  for (int i = 0; i < data.TaxonCount(); ++i) {
    const char* name = data.TaxonName(i);
    names.push_back(name != nullptr ? name : "");
  }
  return names;
}

// Puts the run seed in the high half and the replicate in the low half of a 64-bit value, then
// mixes it, so that neighbouring replicates get unrelated seeds. The remainder is 0 to 2147483645,
// and adding 1 gives the generator's range, which fits an int. Changing any constant changes the
// replicates of every existing run seed.
int ReplicateSeed(int runSeed, int replicate) {
  uint64_t z = (static_cast<uint64_t>(static_cast<uint32_t>(runSeed)) << 32) +
               static_cast<uint64_t>(replicate) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The generator's states are 1 .. 2^31 - 2.
  return static_cast<int>(z % 2147483646ull) + 1;
}

ReplicateSeries::ReplicateSeries(const std::string& prefix,
                                 const std::vector<std::string>& taxonNames)
    : nexusName_(prefix + ".boot.tre"),
      newickName_(prefix + ".boot.tre.phy"),
      stateName_(prefix + ".boot.ckp"),
      names_(taxonNames) {}

std::vector<std::pair<std::string, std::string>> ReplicateSeries::Files() const {
  return {{newickName_, "bootstrap trees, Newick"},
          {nexusName_, "bootstrap trees, NEXUS"},
          {stateName_, "bootstrap series state (for a restart)"}};
}

bool ReplicateSeries::Started() const { return std::ifstream(stateName_).is_open(); }

// Replaces the numbers at the leaves by names, so "3" becomes names_[2], and then matches the tree
// to the taxa. Text that is no number converts to 0 and is rejected by the range check.
PlainTree ReplicateSeries::FromDescription(const std::string& description,
                                           const std::string& where) const {
  PlainTree tree = ParseNewick(description, where);
  for (PlainNode& node : tree.nodes) {
    if (!node.children.empty()) continue;
    const int taxon = std::atoi(node.name.c_str());
    if (taxon < 1 || taxon > static_cast<int>(names_.size())) {
      throw ErrorException("%s: \"%s\" is not a taxon number", where.c_str(), node.name.c_str());
    }
    node.name = names_[taxon - 1];
  }
  MatchTaxa(tree, names_, where, 1);
  return tree;
}

void ReplicateSeries::Start(const Individual& best, int runSeed) {
  std::ostringstream state;
  state << std::setprecision(kScoreDigits);
  const std::string description = best.tree->Description(false, true);
  state << kStateHeader << "\nseed " << runSeed << "\nscore " << best.score << "\ntree "
        << description << "\n";
  runSeed_ = runSeed;
  // The tree is parsed back from the text just composed, so a new series and a resumed one hold
  // the same best tree.
  best_ = FromDescription(description, stateName_);
  bestScore_ = best.score;
  trees_.clear();
  WriteFileAtomically(nexusName_, NexusHeader(names_) + kEnd);
  WriteFileAtomically(newickName_, "");
  // Last: its presence marks a started series.
  WriteFileAtomically(stateName_, state.str());
  OpenForAppend();
}

// Rebuilds the series from the state file and the NEXUS file. The Newick file is not read but
// regenerated from the accepted NEXUS lines, so the two agree even if the run died between writing
// them.
void ReplicateSeries::Resume() {
  std::istringstream state(ReadWhole(stateName_));
  std::string header;
  std::string word;
  std::string seedWord;
  std::getline(state, header);
  state >> seedWord >> runSeed_ >> word >> bestScore_;
  if (header != kStateHeader || seedWord != "seed" || word != "score" || !state) {
    throw ErrorException("%s is not the state file of a bootstrap series", stateName_.c_str());
  }
  state >> word;
  std::string description;
  std::getline(state, description);
  if (word != "tree") {
    throw ErrorException("%s holds no tree of the search", stateName_.c_str());
  }
  best_ = FromDescription(description, stateName_);

  trees_.clear();
  std::istringstream nexus(ReadWhole(nexusName_));
  std::string kept;
  std::string newick;
  for (std::string line; std::getline(nexus, line);) {
    // Only whole lines count: the last one may have been cut by the kill.
    if (nexus.eof()) break;
    // The next number is expected each time, so a gap ends the count. The "=" keeps replicate 1
    // from matching "bootrep10=". Header lines and "end;" fail the comparison and are skipped.
    const std::string prefix = kTreeLinePrefix + std::to_string(Finished() + 1) + "=";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.back() != ';') continue;
    const std::string where = Format("replicate %d of %s", Finished() + 1, nexusName_.c_str());
    const std::string treeText = DescriptionOf(line);
    trees_.push_back(FromDescription(treeText, where));
    kept += line + "\n";
    newick += RunOutput::NamedDescription(treeText, names_) + ";\n";
  }
  WriteFileAtomically(nexusName_, NexusHeader(names_) + kept + kEnd);
  WriteFileAtomically(newickName_, newick);
  OpenForAppend();
}

void ReplicateSeries::OpenForAppend() {
  // Each replicate goes over the closing "end;", so the file is complete between replicates.
  nexus_.open(nexusName_, std::ios::in | std::ios::out | std::ios::ate);
  // The file was opened at its end, and the closing text is 5 bytes, so a 200-byte file gives
  // position 195. This relies on both callers having just written the file with that ending.
  nexusEnd_ = static_cast<std::streamoff>(nexus_.tellp()) -
              static_cast<std::streamoff>(std::char_traits<char>::length(kEnd));
  newick_.open(newickName_, std::ios::app);
  if (!nexus_ || !newick_) {
    throw ErrorException("could not open the replicate files %s and %s", nexusName_.c_str(),
                         newickName_.c_str());
  }
}

// The replicate must be Finished() + 1, because Resume accepts only consecutive numbers.
void ReplicateSeries::Add(int replicate, const Individual& best) {
  std::ostringstream line;
  line << std::setprecision(kScoreDigits);
  const std::string description = best.tree->Description(false, true);
  line << kTreeLinePrefix << replicate << "= [&U] [" << best.score << " ";
  WriteModelString(*best.model, line);
  line << "] " << description << ";";
  trees_.push_back(FromDescription(description, Format("replicate %d", replicate)));
  nexus_.seekp(nexusEnd_);
  nexus_ << line.str() << "\n";
  // Remembered before the closing text is written, so the next replicate overwrites exactly that
  // text.
  nexusEnd_ = nexus_.tellp();
  nexus_ << kEnd;
  nexus_.flush();
  newick_ << RunOutput::NamedDescription(description, names_) << ";\n";
  newick_.flush();
  // Stream errors persist, so one check after both flushes covers all the writes above.
  if (!nexus_ || !newick_) {
    throw ErrorException("could not write replicate %d to %s", replicate, nexusName_.c_str());
  }
}

void ReplicateSeries::Finish() {
  nexus_.close();
  newick_.close();
}

}  // namespace tovek
