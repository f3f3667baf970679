#ifndef TOVEK_SEARCH_REPORT_H
#define TOVEK_SEARCH_REPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovek {

class HKYData;
class Model;

// What the run report says beyond the data and the model.
struct ReportFacts {
  std::string commandLine;
  std::string dataFile;
  int seed = 0;
  int threads = 1;
  std::string kernel;
  bool bootstrap = false;
  int bootstrapReplicates = 0;
  int bootstrapRequested = 0;
  std::string bootstrapTreeFile;
  bool restarted = false;
  double score = 0.0;
  double treeLength = 0.0;
  int generations = 0;
  int lastTopologyImprovement = 0;
  int64_t secondsToLastImprovement = 0;
  int64_t totalSeconds = 0;
  bool interrupted = false;
  bool stoppedAtOnce = false;
  bool finalOptimizationInterrupted = false;
  bool finalOptimizationTimedOut = false;
  std::string rooting;
  // The model's name in a bootstrap series: each replicate estimates its own parameters.
  std::string modelName;
  std::vector<std::pair<std::string, std::string>> files;
};

// How the bootstrap series after a search went, for the end of its report.
struct SeriesFacts {
  int requested = 0;  // the most it runs (1000 with bootstopping)
  bool automatic = false;
  int finished = 0;
  // The series' end in words: all replicates run, bootstopping converged or not, interrupted.
  std::string ending;
  int64_t seconds = 0;
};

// The report of a finished or interrupted run, laid out like the reports of other
// maximum-likelihood programs: the run, the alignment, the substitution process in words, the
// tree's score, the times, the files written. A bootstrap series (facts.bootstrap) reports the
// series, its replicates and its files instead of a tree and a model.
std::string RunReport(const ReportFacts& facts, const HKYData& data, const Model& model);

// The heading before the list of files, which RunReport ends with.
extern const char* const kReportFilesHeading;

// A search's report (as RunReport wrote it) completed by its bootstrap series: the text before
// the file list (and before an earlier series section), the support section, and `files`.
std::string SeriesReport(const std::string& searchReport, const SeriesFacts& series,
                         const std::vector<std::pair<std::string, std::string>>& files);

// The model's short name in the usual notation, e.g. "GTR+F+I+G4", "HKY+F+R4", "JC".
std::string ModelName(const Model& model);

}  // namespace tovek

#endif
