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
  std::vector<std::pair<std::string, std::string>> files;
};

// The report of a finished or interrupted run, laid out like the reports of other
// maximum-likelihood programs: the run, the alignment, the substitution process in words, the
// tree's score, the times, the files written.
std::string RunReport(const ReportFacts& facts, const HKYData& data, const Model& model);

// The model's short name in the usual notation, e.g. "GTR+F+I+G4", "HKY+F+R4", "JC".
std::string ModelName(const Model& model);

}  // namespace tovek

#endif
