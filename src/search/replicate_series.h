#ifndef TOVEK_SEARCH_REPLICATE_SERIES_H
#define TOVEK_SEARCH_REPLICATE_SERIES_H

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tree/newick.h"

namespace tovek {

class HKYData;
class Individual;

// The replicate files of a search followed by a bootstrap series, and what a restart needs to
// continue the series: <prefix>.boot.tre (NEXUS, one "tree bootrepN" line per replicate),
// <prefix>.boot.tre.phy (the same trees in Newick, one per line) and <prefix>.boot.ckp (the run's
// seed and the search's best tree and score, written before the first replicate). Every finished
// replicate is added and flushed at once, the NEXUS file ending in "end;" each time; the NEXUS
// file is the record a restart reads back.
class ReplicateSeries {
 public:
  ReplicateSeries(const std::string& prefix, const std::vector<std::string>& taxonNames);
  ReplicateSeries(const ReplicateSeries&) = delete;
  ReplicateSeries& operator=(const ReplicateSeries&) = delete;

  // The series was started by an earlier run with this prefix.
  bool Started() const;
  // A new series from the search's best tree and the run's seed (the one the run started from,
  // which the replicates' seeds derive from): the state file and empty replicate files.
  void Start(const Individual& best, int runSeed);
  // The series of an earlier run: its best tree, and its finished replicates (numbered 1..k in
  // order; a line cut short by a kill is dropped), with both replicate files rewritten to exactly
  // those. ErrorException naming the file when the state file or a kept line cannot be read.
  void Resume();

  // Appends replicate r (the next one) to both files.
  void Add(int replicate, const Individual& best);
  // Closes the files; the NEXUS file is complete with its "end;" after every replicate.
  void Finish();

  int Finished() const { return static_cast<int>(trees_.size()); }
  // The series' files with their roles, for the report.
  std::vector<std::pair<std::string, std::string>> Files() const;
  const std::vector<PlainTree>& Trees() const { return trees_; }
  const PlainTree& BestTree() const { return best_; }
  double BestScore() const { return bestScore_; }
  int RunSeed() const { return runSeed_; }

 private:
  // A tree description with taxon numbers as a tree matched to the taxa.
  PlainTree FromDescription(const std::string& description, const std::string& where) const;
  void OpenForAppend();

  std::string nexusName_;
  std::string newickName_;
  std::string stateName_;
  std::vector<std::string> names_;
  std::vector<PlainTree> trees_;
  PlainTree best_;
  double bestScore_ = 0.0;
  int runSeed_ = 0;
  std::fstream nexus_;
  // Where the closing "end;" of the NEXUS file starts.
  std::streamoff nexusEnd_ = 0;
  std::ofstream newick_;
};

// The data's taxon names in order (empty for a taxon without one).
std::vector<std::string> TaxonNames(const HKYData& data);

// The generator state replicate r of a series starts from: a fixed function of the run's seed and
// r, so any replicate can be rerun alone.
int ReplicateSeed(int runSeed, int replicate);

}  // namespace tovek

#endif
