#ifndef TOVEK_BASE_SETTINGS_H
#define TOVEK_BASE_SETTINGS_H

#include <string>

namespace tovek {

// Every user setting of a run, from the sections general and master of the configuration file.
// Built with defaults, filled once by Read, then read-only. Field names are the keys.
class VornConfig {
 public:
  VornConfig();

  // Reads every key in a fixed order; the first problem raises its ErrorException, so that order
  // decides which message a file with several problems gives. Returns 0.
  int Read(const std::string& path);

  // general
  int logevery;
  int saveevery;
  double megsclamemory;
  double availablememory;
  std::string datafname;
  std::string ofprefix;
  std::string streefname;
  std::string constraintfile;
  int randseed;
  bool refinestart;
  bool outputeachbettertopology;
  bool enforcetermconditions;
  int genthreshfortopoterm;
  // Above 0: the convergence rule waits at most this many generations per taxon instead of the
  // whole genthreshfortopoterm, since small trees run out of improving rearrangements sooner.
  double genthreshpertaxon;
  double scorethreshforterm;
  double significanttopochange;
  bool outputmostlyuselessfiles;
  bool outputphyliptree;
  // A fresh run may replace the results of an earlier run with the same ofprefix.
  bool overwrite;
  // Taxa (names or numbers, separated by commas or blanks) the tree picture is rooted on; empty
  // roots it at the midpoint.
  std::string outgroup;
  bool restart;
  bool writecheckpoints;
  std::string ratehetmodel;
  int numratecats;
  std::string statefrequencies;
  std::string ratematrix;
  std::string invariantsites;

  // master
  int nindivs;
  int holdover;
  double selectionintensity;
  double holdoverpenalty;
  int stopgen;
  int stoptime;
  double startoptprec;
  double minoptprec;
  int numberofprecreductions;
  double precreductionfactor;
  double topoweight;
  double modweight;
  double brlenweight;
  double randnniweight;
  double randsprweight;
  double limsprweight;
  double uniqueswapbias;
  double distanceswapbias;
  double treerejectionthreshold;
  // Replicates of a bootstrap series; with bootstrapreps = auto it is the cap, kMaxAutoReplicates.
  int bootstrapreps;
  // bootstrapreps = auto: the series stops once the extended majority-rule consensus converges.
  bool bootstrapauto;
  // "replicates" (the series alone) or "withsearch" (the search on the data, the series, then
  // support on the search's best tree).
  std::string bootstrapmode;
  bool inferinternalstateprobs;
  // Read as integers, used as reals.
  double gammashapebrlen;
  double gammashapemodel;
  int limsprrange;
  int intervallength;
  int intervalstostore;
  double meanbrlenmuts;
};

// The number that names the files of a restarted run: the first n from 1 for which
// "<prefix>.restart<n>.best.tre" cannot be opened for reading.
// The most replicates bootstrapreps = auto runs.
constexpr int kMaxAutoReplicates = 1000;

int RestartNumber(const std::string& prefix);

}  // namespace tovek

#endif
