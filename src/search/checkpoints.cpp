// Checkpoints of a search and the restart from them.
//
// A set is the adaptation image (".adap.check"), the population (".pop.check") and, with a swap
// bias, the swap history (".swaps.check"). Renaming one file is atomic, renaming three is not, so
// the population file is the commit point: the other two are first written completely under their
// name with ".<generation>" appended, then the population file is replaced, then they are renamed
// into place. A restart reads the population file's generation and finishes any rename a kill
// left undone, so it always reads one consistent set.
//
// Each file ends in a trailer (checkpoint_files.h) with the format version, the set's generation,
// a fingerprint of the data and a CRC-32: a restart refuses a damaged file, a file of another
// set and a set written for other data, and checks every value it reads against its range.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "model/model_text.h"
#include "model/model_tuning.h"
#include "search/checkpoint_files.h"
#include "search/population.h"
#include "tree/starting_conditions.h"
#include "tree/swap_history.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// The image's four undefined bytes after precisionReductions carry the generation it was written
// at, so that an image from another generation is recognised; 0 means no generation recorded.
constexpr size_t kGenerationTagOffset = 76;
// Random states of the generator lie in [1, 2^31 - 2].
constexpr long long kLargestRandomState = 2147483646LL;

struct CheckpointNames {
  std::string adaptation;
  std::string population;
  std::string swaps;
};

CheckpointNames NamesFor(const std::string& prefix) {
  return {prefix + ".adap.check", prefix + ".pop.check", prefix + ".swaps.check"};
}

// Where the file of a set of this generation waits until the population file names the set.
std::string PendingName(const std::string& path, int generation) {
  return path + "." + std::to_string(generation);
}

void PutGenerationTag(std::string& image, int generation) {
  const uint32_t value = static_cast<uint32_t>(generation);
  for (size_t i = 0; i < 4; ++i) {
    image[kGenerationTagOffset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

int32_t GenerationTag(const std::string& image) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(image[kGenerationTagOffset + i]))
             << (8 * i);
  }
  return static_cast<int32_t>(value);
}

bool CanOpen(const std::string& path) { return std::ifstream(path, std::ios::binary).is_open(); }

void RequireFile(const std::string& path) {
  if (CanOpen(path)) return;
  throw CheckpointError(
      "Could not find checkpoint file %s!\nEither the previous run was not writing checkpoints "
      "(writecheckpoints = 0),\nthe file was moved/deleted or the ofprefix setting\nin the config "
      "file was changed.",
      path.c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    throw CheckpointError("Could not read checkpoint file %s!", path.c_str());
  }
  return text;
}

void Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw CheckpointError("Could not rename checkpoint file %s to %s (%s)", from.c_str(),
                          to.c_str(), std::strerror(errno));
  }
}

// Finishes a checkpoint write that was killed after its population file was in place.
void MovePendingIntoPlace(const std::string& path, int generation) {
  const std::string pending = PendingName(path, generation);
  if (CanOpen(pending)) Rename(pending, path);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The lines that hold anything but blanks, split at LF, CR and CR LF (as the starting condition
// reader splits them, so that line k here is its line k).
std::vector<std::string> NonBlankLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  auto finish = [&] {
    for (char c : line) {
      if (!IsBlank(c)) {
        lines.push_back(line);
        break;
      }
    }
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    finish();
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  finish();
  return lines;
}

struct PopulationHeader {
  int randomState = 1;
  int generation = 0;
  int64_t elapsedSeconds = 0;
  int lastTopoImprovement = 0;
  int lastPrecisionReduction = 0;
};

[[noreturn]] void MalformedHeader(const std::string& path, const std::string& problem) {
  throw CheckpointError(
      "The first line of checkpoint file %s is not a checkpoint header (%s).\nIt should hold "
      "the random state, the generation, the elapsed seconds and the generations of the last "
      "topological improvement and precision reduction.",
      path.c_str(), problem.c_str());
}

PopulationHeader ParseHeader(const std::string& line, const std::string& path) {
  std::istringstream in(line);
  std::vector<long long> values;
  std::string token;
  while (in >> token) {
    bool digits = !token.empty() && token.size() <= 18;
    for (char c : token) digits = digits && c >= '0' && c <= '9';
    if (!digits) MalformedHeader(path, "\"" + token + "\" is not a whole number");
    values.push_back(std::atoll(token.c_str()));
  }
  if (values.size() != 5) {
    MalformedHeader(path, Format("%zu numbers instead of 5", values.size()));
  }
  if (values[0] < 1 || values[0] > kLargestRandomState) {
    MalformedHeader(path, "the random state is outside the generator's range");
  }
  for (size_t k : {1u, 3u, 4u}) {
    if (values[k] > 2147483647LL) MalformedHeader(path, "a generation number is too large");
  }
  PopulationHeader header;
  header.randomState = static_cast<int>(values[0]);
  header.generation = static_cast<int>(values[1]);
  header.elapsedSeconds = values[2];
  header.lastTopoImprovement = static_cast<int>(values[3]);
  header.lastPrecisionReduction = static_cast<int>(values[4]);
  return header;
}

// The taxa of a numbered tree description: numbers that are not branch lengths and are not the
// number of an internal node (which comes right before its '(').
std::vector<long> TaxonNumbers(const std::string& text) {
  std::vector<long> taxa;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ':') {
      while (i < text.size() && text[i] != ',' && text[i] != ')') ++i;
      continue;
    }
    if (c < '0' || c > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i < text.size() && text[i] == '(') continue;
    taxa.push_back(i - start > 9 ? -1 : std::atol(text.c_str() + start));
  }
  return taxa;
}

// What can be seen of an individual line before it is read: a model, a whole tree description
// ended by ';', and every taxon of the data exactly once.
void CheckIndividualLine(const std::string& line, int individual, int taxonCount,
                         const std::string& path) {
  const size_t open = line.find('(');
  size_t end = line.find_last_not_of(" \t\v\f");
  if (open == std::string::npos || end == std::string::npos || line[end] != ';') {
    throw CheckpointError(
        "The line of individual %d in checkpoint file %s is not a model followed by a tree "
        "description ending in ';' (the file may be cut short).",
        individual, path.c_str());
  }
  const std::vector<long> taxa = TaxonNumbers(line.substr(open, end - open));
  std::vector<char> seen(static_cast<size_t>(taxonCount) + 1, 0);
  for (long t : taxa) {
    if (t < 1 || t > taxonCount || seen[static_cast<size_t>(t)]) {
      throw CheckpointError(
          "The tree of individual %d in checkpoint file %s does not fit the data: it has %zu "
          "taxa, but the data file has %d (each number from 1 to %d once).",
          individual, path.c_str(), taxa.size(), taxonCount, taxonCount);
    }
    seen[static_cast<size_t>(t)] = 1;
  }
  if (static_cast<int>(taxa.size()) != taxonCount) {
    throw CheckpointError(
        "The tree of individual %d in checkpoint file %s does not fit the data: it has %zu taxa, "
        "but the data file has %d.",
        individual, path.c_str(), taxa.size(), taxonCount);
  }
}

// A whole token that is a number, into value.
bool NumberToken(const std::string& token, double& value) {
  if (token.empty()) return false;
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

// The values of an individual line within the ranges a model and a tree take: what the reader
// would take in silently (a frequency of 0, a negative branch length) is refused here.
void CheckIndividualValues(const std::string& line, int individual, const std::string& path) {
  constexpr double kSlack = 1e-6;  // the file keeps 10 significant digits
  const auto refuse = [&](const std::string& what) {
    throw CheckpointError("damaged checkpoint file %s: individual %d has %s.", path.c_str(),
                         individual, what.c_str());
  };
  const size_t open = line.find('(');
  std::istringstream model(line.substr(0, open));
  std::string token;
  char key = 0;
  double frequencySum = 0.0;
  while (model >> token) {
    double v = 0.0;
    if (!NumberToken(token, v)) {
      key = token.size() == 1 ? token[0] : 0;
      continue;
    }
    if (!std::isfinite(v)) refuse("a model value that is not a finite number");
    if (key == 'r' && !(v >= kMinRelativeRate * (1.0 - kSlack) && v <= kMaxCheckpointRate)) {
      refuse(Format("a relative rate of %g", v));
    } else if (key == 'b') {
      if (!(v >= kMinFrequency * (1.0 - kSlack) && v <= 1.0)) {
        refuse(Format("a base frequency of %g", v));
      }
      frequencySum += v;
    } else if (key == 'a' && !(v > 0.0)) {
      refuse(Format("a gamma shape of %g", v));
    } else if (key == 'p' && !(v >= 0.0 && v <= kMaxInvariantProportion * (1.0 + kSlack))) {
      refuse(Format("a proportion of invariable sites of %g", v));
    } else if (key == 'f' && !(v >= 0.0)) {
      refuse(Format("a flex rate or proportion of %g", v));
    }
  }
  if (frequencySum > 1.0 + kSlack) refuse("base frequencies that sum to more than 1");
  for (size_t colon = line.find(':', open); colon != std::string::npos;
       colon = line.find(':', colon + 1)) {
    const size_t end = line.find_first_of(",);", colon + 1);
    double length = 0.0;
    const std::string text = line.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
    // No upper bound: a starting tree may hold longer branches than the mutations make, and they
    // stay until a mutation changes them.
    if (!NumberToken(text, length) || !std::isfinite(length) ||
        length < minBranchLength * (1.0 - kSlack)) {
      refuse("a branch length of \"" + text + "\" (they are finite and at least " +
             Format("%g", minBranchLength) + ")");
    }
  }
}

// A checkpoint file's body after its trailer is checked against the set and the data.
std::string OpenSetFile(const std::string& path, const std::string& kind, int generation,
                        bool checkGeneration, const DataFingerprint& data,
                        const std::string& populationPath) {
  const CheckpointContents contents = OpenCheckpoint(ReadWholeFile(path), kind, path);
  if (checkGeneration && contents.generation != generation) {
    throw CheckpointError(
        "Checkpoint file %s was written at generation %d, but %s at generation %d.\nThe "
        "checkpoint files do not belong together.",
        path.c_str(), contents.generation, populationPath.c_str(), generation);
  }
  const std::string difference = FingerprintDifference(contents.fingerprint, data);
  if (!difference.empty()) {
    throw CheckpointError(
        "Checkpoint file %s was written for other data than this run's: %s.\nA restart needs "
        "the data file of the run that wrote the checkpoint.",
        path.c_str(), difference.c_str());
  }
  return contents.body;
}

}  // namespace

void Population::WriteCheckpoints() {
  const CheckpointNames names = NamesFor(settings->ofprefix);
  const int g = generation;

  const DataFingerprint fingerprint = FingerprintOf(*data);
  std::string image = adaptation->Image();
  PutGenerationTag(image, g);
  WriteFileAtomically(PendingName(names.adaptation, g),
                      WithTrailer(image, "adaptation", g, fingerprint));

  const bool withSwaps = settings->uniqueswapbias > 0.0;
  if (withSwaps) {
    std::ostringstream swaps;
    swapHistory.WriteCheckpoint(swaps);
    WriteFileAtomically(PendingName(names.swaps, g),
                        WithTrailer(swaps.str(), "swaps", g, fingerprint));
  }

  std::ostringstream out;
  out.precision(10);
  out << random.state() << '\t' << g << '\t' << ElapsedSeconds() << '\t' << lastTopoImprovement
      << '\t' << lastPrecisionReduction << '\n';
  for (const Member& individual : current) {
    WriteModelString(*individual.model, out);
    out << individual.tree->Description(true, true) << ";\n";
  }
  WriteFileAtomically(names.population, WithTrailer(out.str(), "population", g, fingerprint));

  MovePendingIntoPlace(names.adaptation, g);
  if (withSwaps) MovePendingIntoPlace(names.swaps, g);
}

void Population::ReadCheckpoints() {
  Screen().Print("Reading checkpoint from previous run....\n");
  const CheckpointNames names = NamesFor(settings->ofprefix);
  const bool withSwaps = settings->uniqueswapbias > 0.0;
  const DataFingerprint fingerprint = FingerprintOf(*data);

  // The population file names the set; a write killed after it was in place is finished first.
  bool haveHeader = false;
  PopulationHeader header;
  std::string populationBody;
  if (CanOpen(names.population)) {
    populationBody = OpenCheckpoint(ReadWholeFile(names.population), "population",
                                    names.population).body;
    const std::vector<std::string> lines = NonBlankLines(populationBody);
    if (lines.empty()) MalformedHeader(names.population, "the file is empty");
    header = ParseHeader(lines.front(), names.population);
    haveHeader = true;
    MovePendingIntoPlace(names.adaptation, header.generation);
    if (withSwaps) MovePendingIntoPlace(names.swaps, header.generation);
  }

  RequireFile(names.adaptation);
  const std::string image = OpenSetFile(names.adaptation, "adaptation", header.generation,
                                        haveHeader, fingerprint, names.population);
  {
    std::istringstream in(image);
    adaptation->Read(in, names.adaptation);
  }
  const std::string problem = adaptation->ValueProblem();
  if (!problem.empty()) {
    throw CheckpointError("damaged checkpoint file %s: %s.", names.adaptation.c_str(),
                         problem.c_str());
  }
  const int32_t tag = GenerationTag(image);
  if (haveHeader && tag != 0 && tag != header.generation) {
    throw CheckpointError(
        "Checkpoint file %s was written at generation %d, but %s at generation %d.\nThe "
        "checkpoint files do not belong together.",
        names.adaptation.c_str(), tag, names.population.c_str(), header.generation);
  }

  RequireFile(names.population);
  populationBody = OpenSetFile(names.population, "population", 0, false, fingerprint,
                               names.population);
  const std::vector<std::string> lines = NonBlankLines(populationBody);
  if (lines.empty()) MalformedHeader(names.population, "the file is empty");
  header = ParseHeader(lines.front(), names.population);
  const int individualLines = static_cast<int>(lines.size()) - 1;
  if (individualLines != size) {
    throw CheckpointError(
        "Checkpoint file %s holds %d individuals, but this run has nindivs = %d.\nA restart "
        "needs the nindivs of the run that wrote the checkpoint.",
        names.population.c_str(), individualLines, size);
  }
  const int taxonCount = data->TaxonCount();
  for (int j = 0; j < size; ++j) {
    CheckIndividualLine(lines[static_cast<size_t>(j) + 1], j, taxonCount, names.population);
    CheckIndividualValues(lines[static_cast<size_t>(j) + 1], j, names.population);
  }
  std::string swaps;
  if (withSwaps) {
    RequireFile(names.swaps);
    swaps = OpenSetFile(names.swaps, "swaps", header.generation, true, fingerprint,
                        names.population);
  }

  ReleaseAllTreeHolders();
  for (int j = 0; j < size; ++j) {
    Member& individual = current[j];
    individual.model->ResetToStartingValues(*data);
    try {
      ReadStartingConditions(individual, names.population, j, *data, true, ActiveConstraints(),
                             random);
    } catch (const ErrorException& error) {
      throw CheckpointError("Individual %d of checkpoint file %s could not be read:\n%s", j,
                            names.population.c_str(), error.message().c_str());
    }
    Tree& tree = *individual.tree;
    engine->AssignTreeHolders(tree);
    tree.model = individual.model.get();
    individual.dirty = true;
    individual.score = engine->Score(tree, 0);
    individual.dirty = false;
    if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
    individual.parentIndex = -1;
    individual.mutationType = 0;
    individual.branchesChanged = 0;
  }

  if (withSwaps) {
    std::istringstream in(swaps);
    swapHistory.ReadCheckpoint(in, taxonCount, names.swaps);
  }

  // Individuals with one and the same numbered tree share a group, as their copies did.
  std::map<std::string, int> groupOf;
  for (Member& individual : current) {
    const std::string shape = individual.tree->Description(true, false);
    const auto found = groupOf.emplace(shape, static_cast<int>(groupOf.size())).first;
    individual.topologyGroup = found->second;
  }
  groupCount = static_cast<int>(groupOf.size());
  RebuildGroups(current);

  generation = header.generation;
  startTime -= header.elapsedSeconds;
  lastTopoImprovement = header.lastTopoImprovement;
  lastPrecisionReduction = header.lastPrecisionReduction;
  // Last, so that nothing above can move the generator away from the saved state.
  random.Seed(header.randomState);
  restarted = true;
  RemoveStaleFiles(settings->ofprefix, header.generation);
}

}  // namespace tovek
