#ifndef TOVEK_TESTS_FUZZ_FUZZ_SUPPORT_H
#define TOVEK_TESTS_FUZZ_FUZZ_SUPPORT_H

// What the fuzz targets share: a scratch folder as the working directory, the screen captured in
// memory, a small real alignment, and whole runs of the program in this process. A target passes
// an input when it is read or refused with the program's own error (tovek::Error); any other
// exception, a crash, a sanitizer report, a hang or a score that is not a finite number is a
// finding.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "base/error.h"
#include "base/logger.h"

namespace tovek {
namespace fuzz {

// The first ten taxa and 60 sites of the vertebrate reference alignment (tests/data/ref).
constexpr const char* kAlignment =
    "10 60\n"
    "LngfishAu CTCCCACACCCCAGGAACCAGCAGTGATTAACATTGAGCATAAGCGAAGCTTGACTCAGC\n"
    "LngfishSA CAACCACACCCCAGGAAACAGCAGTAATTAATCTTAGGCATAAGTGAAACTTGACCTAGT\n"
    "LngfishAf CAACCACACCCCAGGACACAGCAGTAATTAAAATTGGACATAAGTGTAACTTGATCCAGC\n"
    "Frog      AAATTTGGTCCTGTGATTCAGCAGTGATAAACATTGAACATGAGCGAAGCTCGATTCAGT\n"
    "Turtle    CTTCCACACCCCAGGACTCAGCAGTGATAAAAATTAAGCATAAGCGAAGCTTGACTTAGT\n"
    "Sphenodon CTCCCACACCCCAGGACACAGCAGTGATTAATATTAAGCATAAGTGAAACTTGACTTAGT\n"
    "Lizard    CTTCCACACCCAAGGCATCAGCAGTGATAAACATTAAGCATAAGCGAAGCTTGACTTAGT\n"
    "Crocodile CTCCCACACCCCAGGCCACAGCAGTAGTTAATATTAGGCATAAGCGAAGCCTGACCTAGT\n"
    "Bird      CTACCACACCCCAGGACTCAGCAGTAATTAACCTTAAGCATAAGTGTAACTTGACTTAGC\n"
    "Human     CTACCACACCCCAGGAAACAGCAGTGATTAACCTTTAGCATAAACGAAGTTTAACTAAGC\n";

// Makes a fresh scratch folder the working directory (once per process).
inline void EnterScratchFolder() {
  static bool entered = false;
  if (entered) return;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tovek-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
  entered = true;
  static const std::string folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

inline void WriteFile(const std::string& name, const std::string& contents) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes every file of the working folder but those named.
inline void RemoveAllBut(const std::set<std::string>& keep) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    if (keep.count(entry.path().filename().string()) == 0) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

// The console in memory for the life of the process.
inline std::ostringstream& CapturedScreen() {
  static std::ostringstream* screen = [] {
    auto* stream = new std::ostringstream;
    Screen().SetConsole(stream);
    return stream;
  }();
  return *screen;
}

// Aborts, showing the screen, when it reports a score that is not a finite number.
inline void RequireFiniteScores(const std::string& screen) {
  for (const char* key : {"Initial ln Likelihood: ", "lnL after optimization: ",
                          "Final score = ", "Current score = "}) {
    for (size_t at = screen.find(key); at != std::string::npos; at = screen.find(key, at + 1)) {
      const double value = std::strtod(screen.c_str() + at + std::string(key).size(), nullptr);
      if (!std::isfinite(value)) {
        std::fprintf(stderr, "%s\n", screen.c_str());
        std::abort();
      }
    }
  }
}

// Runs the program in this process on tovek.conf of the working folder (batch mode). The
// program's own errors about its input are a pass; an engine failure that reaches the top is a
// fault, and any other exception (an internal error such as a score that is not a number) goes
// on to libFuzzer, which reports it.
inline int RunInProcess() {
  std::ostringstream& screen = CapturedScreen();
  screen.str("");
  char program[] = "tovek";
  char batch[] = "-b";
  char config[] = "tovek.conf";
  char* argv[] = {program, batch, config, nullptr};
  int status = 1;
  try {
    status = RunCommandLine(ParseCommandLine(3, argv));
  } catch (const EngineFailure& failure) {
    std::fprintf(stderr, "%s\nengine failure: %s\n", screen.str().c_str(), failure.what());
    std::abort();
  } catch (const Error&) {
  }
  RequireFiniteScores(screen.str());
  return status;
}

// A configuration for short runs on data.phy with prefix run; `changes` replaces or adds keys
// ("key = value" lines).
inline std::string ShortRunConfig(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::pair<std::string, std::string>> general = {
      {"datafname", "data.phy"}, {"ofprefix", "run"}, {"streefname", "random"},
      {"constraintfile", "none"}, {"randseed", "5"}, {"refinestart", "0"}, {"logevery", "10"},
      {"saveevery", "10"}, {"megsclamemory", "20"}, {"outputeachbettertopology", "0"},
      {"enforcetermconditions", "0"}, {"genthreshfortopoterm", "100"},
      {"scorethreshforterm", "0.05"}};
  std::vector<std::pair<std::string, std::string>> master = {
      {"nindivs", "2"}, {"holdover", "1"}, {"selectionintensity", "0.5"},
      {"holdoverpenalty", "0"}, {"stopgen", "2"}, {"stoptime", "100000"},
      {"startoptprec", "0.5"}, {"minoptprec", "0.01"}, {"numberofprecreductions", "2"},
      {"topoweight", "1.0"}, {"modweight", "0.05"}, {"brlenweight", "0.2"},
      {"randnniweight", "0.1"}, {"randsprweight", "0.3"}, {"limsprweight", "0.6"},
      {"gammashapebrlen", "1000"}, {"gammashapemodel", "1000"}, {"limsprrange", "6"},
      {"intervallength", "2"}, {"intervalstostore", "2"}, {"meanbrlenmuts", "5"}};
  for (const auto& change : changes) {
    bool found = false;
    for (auto* section : {&general, &master}) {
      for (auto& entry : *section) {
        if (entry.first == change.first) {
          entry.second = change.second;
          found = true;
        }
      }
    }
    const std::set<std::string> masterKeys = {"uniqueswapbias", "distanceswapbias",
                                              "bootstrapreps", "treerejectionthreshold",
                                              "inferinternalstateprobs"};
    if (!found) (masterKeys.count(change.first) ? master : general).push_back(change);
  }
  std::string text = "[general]\n";
  for (const auto& entry : general) text += entry.first + " = " + entry.second + "\n";
  text += "\n[master]\n";
  for (const auto& entry : master) text += entry.first + " = " + entry.second + "\n";
  return text;
}

}  // namespace fuzz
}  // namespace tovek

#endif
