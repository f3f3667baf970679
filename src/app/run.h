#ifndef TOVEK_APP_RUN_H
#define TOVEK_APP_RUN_H

#include <functional>
#include <string>
#include <vector>

namespace tovek {

// The whole program: command line, settings, data, one run mode. Returns the exit status: 0 for a
// run that completed, 1 after a reported error or an unknown option, 130 for a run the user
// stopped at once with a second interrupt.
int RunProgram(int argc, char** argv);

// Runs body; whatever it throws is reported on the screen as what it is (a user or checkpoint
// error, an engine failure by its cause, running out of memory, an internal fault). 0 when body
// returned, 1 after a reported failure.
int RunReportingFailures(const std::function<void()>& body);

struct CommandLine;
// The run a parsed command line asks for, without the failure report around it: whatever fails
// is thrown to the caller. Returns the run's exit status. (RunProgram runs it inside
// RunReportingFailures; the fuzz targets call it to tell the program's own errors from faults.)
int RunCommandLine(const CommandLine& commandLine);

// What the command line asks for: `program [-b] [CONFIG | ALIGNMENT] [key=value ...]`, in any
// order, or `program --support TREEFILE REPLICATEFILE [PREFIX]` to map replicate trees onto a tree.
struct CommandLine {
  // The words as given, for the report.
  std::string words;
  // The last file named, or tovek.conf when none is.
  std::string configPath = "tovek.conf";
  // Every file named, in order; each is found to be a configuration or an alignment by content.
  std::vector<std::string> files;
  // key=value words, which replace the configuration's values.
  std::vector<std::string> overrides;
  // Every word after the program's name, as given.
  std::vector<std::string> arguments;
  bool batch = false;
  // The standalone support mode and its files; the prefix defaults to the tree file's name.
  bool support = false;
  std::string supportTree;
  std::string supportReplicates;
  std::string supportPrefix;
  // -h or --help, --version: print that text and end.
  bool help = false;
  bool version = false;
  // The first argument that starts with '-' but is none of the above; empty when all were
  // understood.
  std::string unknownOption;
};
CommandLine ParseCommandLine(int argc, char** argv);

// The seed of the run: randseed itself when it is at least 1, otherwise 1..10000 from the clock.
int ChooseSeed(int randseed);

}  // namespace tovek

#endif
