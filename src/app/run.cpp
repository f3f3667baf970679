#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>
#include <ostream>
#include <utility>

#include "app/usage.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"
#include "search/population.h"
#include "search/replicate_series.h"
#include "search/support_output.h"
#include "tree/constraints.h"

namespace tovek {

namespace {

// The status of a run stopped at once by a second interrupt, as shells report a SIGINT.
constexpr int kStoppedAtOnceStatus = 130;

bool IsPlainWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A word name=value whose name is a plain word is a setting; anything else is a file.
bool IsSettingWord(const std::string& argument) {
  const size_t equals = argument.find('=');
  return equals != std::string::npos && IsPlainWord(argument.substr(0, equals));
}

// A setting typed with blanks around '=' ("nindivs = 8", "nindivs =8", "nindivs= 8") arrives
// as several words, one of which is then taken for a file that does not exist. When the missing
// file at words[i] is part of such a setting, the words as typed and the setting as meant;
// otherwise empty.
std::pair<std::string, std::string> SpacedSetting(const std::vector<std::string>& words,
                                                  size_t i) {
  const std::string& word = words[i];
  const auto after = [&](size_t j) { return j < words.size() ? words[j] : std::string(); };
  const auto startsWithEquals = [](const std::string& w) { return !w.empty() && w[0] == '='; };
  // The key is this word and '=' starts the next one.
  if (IsPlainWord(word) && startsWithEquals(after(i + 1))) {
    const std::string& next = words[i + 1];
    const std::string value = next == "=" ? after(i + 2) : next.substr(1);
    const std::string typed = word + " " + next + (next == "=" ? " " + value : "");
    return {typed, word + "=" + value};
  }
  // This word starts with '=' after the key.
  if (startsWithEquals(word) && i > 0 && IsPlainWord(words[i - 1])) {
    const std::string value = word == "=" ? after(i + 1) : word.substr(1);
    const std::string typed = words[i - 1] + " " + word + (word == "=" ? " " + value : "");
    return {typed, words[i - 1] + "=" + value};
  }
  // The word before was the key and its '=' with nothing after it.
  if (i > 0 && words[i - 1].size() > 1 && words[i - 1].back() == '=' &&
      IsPlainWord(words[i - 1].substr(0, words[i - 1].size() - 1))) {
    return {words[i - 1] + " " + word, words[i - 1] + word};
  }
  if (IsSettingKey(word)) return {word, word + "=VALUE"};
  return {};
}

// The files named on the command line, each found by its content to be the configuration or the
// alignment. Without any file, tovek.conf is the configuration.
struct Inputs {
  std::string configPath;
  std::string dataPath;
};

Inputs ClassifyInputs(const CommandLine& commandLine) {
  Inputs inputs;
  if (commandLine.files.empty()) {
    inputs.configPath = commandLine.configPath;
    return inputs;
  }
  size_t from = 0;
  const std::vector<std::string>& words = commandLine.arguments;
  for (const std::string& path : commandLine.files) {
    const size_t at = static_cast<size_t>(
        std::find(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())),
                  words.end(), path) - words.begin());
    from = at + 1;
    if (!FileExists(path)) {
      const auto spaced = at < words.size() ? SpacedSetting(words, at)
                                            : std::pair<std::string, std::string>();
      if (!spaced.first.empty()) {
        throw ErrorException(
            "\"%s\" on the command line is no file; a setting there is one word with no blanks "
            "around '=': %s",
            spaced.first.c_str(), spaced.second.c_str());
      }
      throw ErrorException("error opening file \"%s\".", path.c_str());
    }
    if (LooksLikeAlignment(path)) {
      if (!inputs.dataPath.empty()) {
        throw ErrorException("two alignments given, %s and %s; give one (or one configuration)",
                             inputs.dataPath.c_str(), path.c_str());
      }
      inputs.dataPath = path;
    } else if (LooksLikeConfiguration(path)) {
      if (!inputs.configPath.empty()) {
        throw ErrorException("two configuration files given, %s and %s; give one",
                             inputs.configPath.c_str(), path.c_str());
      }
      inputs.configPath = path;
    } else {
      throw ErrorException(
          "%s is neither an alignment (FASTA, PHYLIP or NEXUS, possibly gzipped) nor a "
          "configuration file (key = value lines such as datafname = my.fasta)",
          path.c_str());
    }
  }
  return inputs;
}

// The configuration file, or the recommended settings for an alignment given alone; an alignment
// given beside a configuration replaces its datafname. The command line's key=value words last.
void ReadSettings(VornConfig& settings, const Inputs& inputs, const CommandLine& commandLine) {
  std::vector<std::string> overrides;
  if (!inputs.dataPath.empty()) overrides.push_back("datafname=" + inputs.dataPath);
  overrides.insert(overrides.end(), commandLine.overrides.begin(), commandLine.overrides.end());
  if (inputs.configPath.empty()) {
    settings.ReadDefaults(inputs.dataPath, commandLine.overrides);
  } else {
    settings.Read(inputs.configPath, overrides);
  }
}

// A fresh run never replaces an earlier run's results; checked before the screen log is opened,
// which would truncate that run's log.
void RefuseToOverwrite(const VornConfig& settings) {
  if (settings.restart || settings.overwrite) return;
  const std::vector<std::string> found = RunOutput::ExistingResults(settings.ofprefix);
  if (found.empty()) return;
  std::string names;
  for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
  // A series of replicates alone keeps no checkpoints and cannot be continued: no restart hint.
  const bool replicatesOnly = settings.bootstrapreps > 0 && settings.bootstrapmode != "withsearch";
  throw ErrorException(
      "The results of an earlier run with ofprefix = %s exist already (%s).\nTo keep them, give "
      "this run another ofprefix (ofprefix=NAME on the command line)%s; to replace them, set "
      "overwrite = 1.",
      settings.ofprefix.c_str(), names.c_str(),
      replicatesOnly ? " and, to add its trees to theirs, another randseed"
                     : "; to continue that run from its checkpoints, set restart = 1");
}

void OpenScreenLog(const VornConfig& settings) {
  std::string name;
  if (settings.restart) {
    name = settings.ofprefix + ".restart" + std::to_string(RestartNumber(settings.ofprefix)) +
           ".screen.log";
  } else {
    name = settings.ofprefix + ".screen.log";
  }
  // A screen log that cannot be written is not an error; the console still gets everything.
  Screen().OpenFile(name);
}

void PrintBanner(const Inputs& inputs) {
  Screen().Print("Running serial TOVEK, version 0.951 (Oct 2006)\n");
  if (inputs.configPath.empty()) {
    Screen().Print("No config file: the recommended settings for %s", inputs.dataPath.c_str());
  } else {
    Screen().Print("Reading config file %s", inputs.configPath.c_str());
  }
}

void PrintSettings(const VornConfig& settings) {
  Screen().Print("Settings in effect:");
  for (const std::string& line : settings.SettingsInEffect()) Screen().Print("%s", line.c_str());
  Screen().Print("%s", "");
}

void LoadDataMatrix(HKYData& data, const VornConfig& settings) {
  data.LoadData(settings.datafname, CompressedDataPath(settings.ofprefix, settings.datafname));
}

// What a bootstrap run cannot be combined with; found before any replicate starts.
void RefuseUnsupportedBootstrap(const VornConfig& settings) {
  if (settings.restart) {
    throw ErrorException(
        "Restarting of bootstrap runs is not supported.\nYou should simply start a new bootstrap "
        "run and\ncombine all trees obtained into one bootstrap sample.");
  }
  if (settings.inferinternalstateprobs) {
    throw ErrorException("You cannont infer internal states during a bootstrap run!");
  }
}

// The search on the data (resumed from its checkpoint on a restart), then the bootstrap series;
// a restart after the series has started continues the series at its next replicate.
void RunWithSearch(Population& population, const VornConfig& settings, const HKYData& data) {
  if (settings.inferinternalstateprobs) {
    throw ErrorException("You cannont infer internal states during a bootstrap run!");
  }
  population.constraints = ConstraintSet::Load(settings, data);
  // Taken before a restart sets the generator from its checkpoint: with a fixed randseed, a
  // series started after a restarted search has the replicates of one never stopped.
  const int runSeed = population.random.recordedSeed();
  ReplicateSeries series(settings.ofprefix, TaxonNames(data));
  if (settings.restart && series.Started()) {
    population.PrepareBootstrap();
    series.Resume();
  } else {
    if (settings.restart) {
      population.ReadCheckpoints();
    } else {
      population.SetupStartingConditions();
      population.output->WriteTreeLogLine(population.generation,
                                          population.current[population.bestIndex], -1);
    }
    population.Run();
    if (population.userTerminated) {
      Screen().Print("The search was stopped, so the bootstrap series does not start.");
      return;
    }
    series.Start(population.current[population.bestIndex], runSeed);
  }
  population.RunReplicateSeries(series);
}

void RunBootstrap(Population& population, const VornConfig& settings, const HKYData& data) {
  RefuseUnsupportedBootstrap(settings);
  population.PrepareBootstrap();
  population.constraints = ConstraintSet::Load(settings, data);
  population.RunBootstrap();
}

// The population, adaptation record and swap history from the checkpoint files, then the search
// continues after the checkpoint's generation.
void RunRestart(Population& population, const VornConfig& settings, const HKYData& data) {
  population.constraints = ConstraintSet::Load(settings, data);
  population.ReadCheckpoints();
  population.Run();
}

// The starting generation, its tree as the first tree-log line, then the search.
void RunFresh(Population& population, const VornConfig& settings, const HKYData& data) {
  population.constraints = ConstraintSet::Load(settings, data);
  population.SetupStartingConditions();
  population.output->WriteTreeLogLine(population.generation,
                                      population.current[population.bestIndex], -1);
  population.Run();
}

// The run from the settings on. The long-lived objects live in this frame, so they are destroyed
// in reverse order of construction whether the run ends normally or by an exception.
int RunSequence(const CommandLine& commandLine) {
  const Inputs inputs = ClassifyInputs(commandLine);
  VornConfig settings;
  ReadSettings(settings, inputs, commandLine);
  RefuseToOverwrite(settings);
  OpenScreenLog(settings);
  PrintBanner(inputs);
  PrintSettings(settings);

  HKYData data;
  LoadDataMatrix(data, settings);

  Population population;
  population.random.Seed(ChooseSeed(settings.randseed));
  population.commandLine = commandLine.words;
  population.Setup(data, settings);
  // Each run mode loads the constraint file first, once constraints can be read.
  if (settings.bootstrapmode == "withsearch") {
    RunWithSearch(population, settings, data);
  } else if (settings.bootstrapreps > 0) {
    RunBootstrap(population, settings, data);
  } else if (settings.restart) {
    RunRestart(population, settings, data);
  } else {
    RunFresh(population, settings, data);
  }
  return population.stoppedAtOnce ? kStoppedAtOnceStatus : 0;
}

void ReportMemoryFailure() {
  const char* message = "not able to allocate enough memory!!!";
  Screen().console() << message << std::endl;
  Screen().CopyToErrorStream(message);
}

// Only someone at a terminal can press Enter: a background job or a pipeline never waits.
bool SomeoneCanPressEnter() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

// Any key, or a closed input, ends the wait.
void WaitForEnter() {
  Screen().Print("\n-Press enter to close program.-");
  std::getchar();
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine commandLine;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    const bool quote = word.empty() || word.find_first_of(" \t'\"") != std::string::npos;
    commandLine.words += (i ? " " : "") + (quote ? "'" + word + "'" : word);
  }
  for (int i = 1; i < argc; ++i) commandLine.arguments.push_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--support") {
      // Two files must follow; a third argument not starting with '-' is the prefix.
      if (i + 2 >= argc) {
        commandLine.unknownOption = "--support (it needs a tree file and a replicate file)";
        break;
      }
      commandLine.support = true;
      commandLine.supportTree = argv[++i];
      commandLine.supportReplicates = argv[++i];
      commandLine.supportPrefix = commandLine.supportTree;
      if (i + 1 < argc && argv[i + 1][0] != '-') commandLine.supportPrefix = argv[++i];
    } else if (IsSettingWord(argument)) {
      commandLine.overrides.push_back(argument);
    } else if (argument.empty() || argument[0] != '-') {
      commandLine.configPath = argument;
      commandLine.files.push_back(argument);
    } else if (argument == "-h" || argument == "--help") {
      commandLine.help = true;
    } else if (argument == "--version") {
      commandLine.version = true;
    } else if (argument.size() > 1 && argument[1] == 'b') {
      commandLine.batch = true;
    } else {
      commandLine.unknownOption = argument;
      break;
    }
  }
  return commandLine;
}

int ChooseSeed(int randseed) {
  if (randseed >= 1) return randseed;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return std::rand() % 10000 + 1;
}

int RunReportingFailures(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const EngineFailure& failure) {
    if (failure.cause() == EngineFailure::Cause::kOutOfMemory) {
      ReportMemoryFailure();
    } else {
      Screen().PrintError("\nERROR: %s. Please report this error to %s.\n\n", failure.what(),
                          kReportContact);
    }
  } catch (const Error& error) {
    Screen().PrintError("\nERROR: %s\n\n", error.what());
  } catch (const std::bad_alloc&) {
    ReportMemoryFailure();
  } catch (const std::exception& fault) {
    // A fault of the program itself: reported, not left to std::terminate.
    Screen().PrintError("\nERROR: internal error: %s. Please report this error to %s.\n\n",
                        fault.what(), kReportContact);
  }
  return 1;
}

int RunCommandLine(const CommandLine& commandLine) { return RunSequence(commandLine); }

int RunProgram(int argc, char** argv) {
  const CommandLine commandLine = ParseCommandLine(argc, argv);
  if (!commandLine.unknownOption.empty()) {
    Screen().PrintError("Unknown command line option %s\n%s", commandLine.unknownOption.c_str(),
                        UsageLine().c_str());
    return 1;
  }
  if (commandLine.help || commandLine.version) {
    Screen().console() << (commandLine.help ? HelpText() : VersionText()) << std::flush;
    return 0;
  }
  if (commandLine.support) {
    // A tool run: no settings, no waiting for a key at the end.
    return RunReportingFailures([&] {
      MapSupport(commandLine.supportTree, commandLine.supportReplicates,
                 commandLine.supportPrefix);
    });
  }
  int runStatus = 0;
  const int status = RunReportingFailures([&] { runStatus = RunSequence(commandLine); });
  const int exitStatus = status != 0 ? status : runStatus;
  if (!commandLine.batch && exitStatus != kStoppedAtOnceStatus && SomeoneCanPressEnter()) {
    WaitForEnter();
  }
  return exitStatus;
}

}  // namespace tovek
