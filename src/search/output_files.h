#ifndef TOVEK_SEARCH_OUTPUT_FILES_H
#define TOVEK_SEARCH_OUTPUT_FILES_H

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "search/trace_svg.h"

namespace tovek {

class Adaptation;
class HKYData;
class Individual;
struct Member;
class Population;
class VornConfig;

// The text files a run leaves behind: run log, best tree (with its optional plain copy), tree
// log, fate, mutation-probability and swap logs, and bootstrap trees. Names are the output prefix,
// the restart suffix (".restart<n>" on a restart) and a fixed ending.
class RunOutput {
 public:
  RunOutput() = default;
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Opens the files the settings ask for and writes their headers; the problog starts with the
  // adaptation's generation-0 line and the run log with initialSeed. ErrorException "problem
  // opening problog" for the mutation-probability log, and one naming the file for any other
  // file that cannot be opened.
  void Open(const VornConfig& settings, const HKYData& data, const Adaptation& adaptation,
            int initialSeed);
  // The same with the population's settings, data and adaptation record and the run's seed.
  void Open(const Population& population);

  // The files of a fresh run with this prefix that hold results (best tree, run log) and exist.
  static std::vector<std::string> ExistingResults(const std::string& prefix);

  // "<prefix><suffix>.best.tre", known once Open has run.
  const std::string& BestTreeFileName() const { return bestTreeName_; }
  const std::string& RestartSuffix() const { return suffix_; }
  // "<prefix><suffix>.boot.tre"; its Newick copy adds ".phy".
  std::string BootstrapFileName() const { return FileName(".boot.tre"); }

  // generation, best score, elapsed seconds and precision; "Final" for a negative generation.
  void WriteRunLogLine(int generation, double bestScore, int64_t elapsedSeconds,
                       double precision);
  void WriteRunLogFinalScore(double score);
  // One line per individual (generation, index, parent, score, mutation type, branches changed,
  // elapsed seconds, precision), flushed every 20 generations. Nothing unless the log is open.
  void WriteFateLine(int generation, int index, const Member& individual,
                     int64_t elapsedSeconds, double precision);
  void WriteFateLines(int generation, const std::vector<Member>& individuals,
                      int64_t elapsedSeconds, double precision);
  // A tree with its score, mutation type (-1 for the starting and final trees) and model.
  void WriteTreeLogLine(int generation, const Individual& best, int mutationType);
  void WriteSwapLogLine(int generation, int uniqueSwaps, int totalSwaps);
  void WriteBootstrapTree(int replicate, const Individual& best);
  // Rewrites the best-tree file (and the plain tree file when asked for) from scratch; a crash
  // while writing leaves the previous file. ErrorException naming the file when it cannot be
  // written.
  void WriteBestTree(const Individual& best, bool userTerminated);
  // A precision reduction of the search (the score after it), for the trace picture.
  void RecordPrecisionReduction(int generation, double score, int64_t elapsedSeconds,
                                double precision);
  // "<prefix><suffix>.trace.svg" from the run-log lines and reductions so far.
  void WriteTracePicture();
  // "<prefix><suffix>.best.svg": the best tree drawn, rooted as the outgroup setting asks.
  void WriteTreePicture(const Individual& best);
  // The tree picture's title for a best tree of this score, and the taxa it is rooted on.
  std::string TreePictureTitle(double score) const;
  const std::vector<int>& Outgroup() const { return outgroup_; }
  // The report of the latest earlier run with this prefix (the plain one, or the restart before
  // this one); empty when there is none.
  std::string EarlierReport() const;
  const std::vector<TracePoint>& Trace() const { return trace_; }
  const std::vector<std::string>& TaxonNames() const { return taxonNames_; }
  // The files written so far or at the end, the screen log first; with the files' roles.
  std::vector<std::pair<std::string, std::string>> FilesWritten() const;
  std::string FileName(const std::string& ending) const;

  // End marks, the notes of an interrupted run, the final tree-log line, and closing.
  void Finish(const Individual& best, bool userTerminated);

  // The mutation-probability log, or null when it is not kept.
  std::ostream* ProbLog() { return probLog_.is_open() ? &probLog_ : nullptr; }
  bool SwapLogOpen() const { return swapLog_.is_open(); }

  // The translate table of the tree files: "  i  name" lines, names as NewickName writes them.
  static std::string TranslateTable(const std::vector<std::string>& names);
  // A description with every taxon number replaced by its name (1-based), quoted where Newick
  // needs it; branch lengths kept.
  static std::string NamedDescription(const std::string& description,
                                      const std::vector<std::string>& names);
  // A taxon name as Newick and NEXUS readers take it back: quoted when NameNeedsQuotes says so,
  // as it is otherwise.
  static std::string NewickName(const std::string& name);

 private:
  void OpenOrFail(std::ofstream& stream, const std::string& name);
  void WriteTreesHeader(std::ostream& out) const;

  std::string prefix_;
  std::string suffix_;
  std::string bestTreeName_;
  std::vector<std::string> taxonNames_;
  bool outputphyliptree_ = false;
  std::ofstream fateLog_;
  std::ofstream probLog_;
  std::ofstream swapLog_;
  std::ofstream runLog_;
  std::ofstream treeLog_;
  std::ofstream bootLog_;
  // The bootstrap trees as Newick, one per line, when outputphyliptree is on.
  std::ofstream bootNewick_;
  std::vector<TracePoint> trace_;
  std::vector<TracePoint> reductions_;
  // 0-based taxa the tree picture is rooted on; empty for the midpoint.
  std::vector<int> outgroup_;
  bool bestTreeWritten_ = false;
  bool traceWritten_ = false;
  bool writesCheckpoints_ = false;
  bool bootstrap_ = false;
  // A search followed by a bootstrap series, which keeps its own files.
  bool withSearch_ = false;
  bool outputeachbettertopology_ = false;
  bool outputmostlyuselessfiles_ = false;
  bool swapLogKept_ = false;
};

}  // namespace tovek

#endif
