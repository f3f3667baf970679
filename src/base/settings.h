#ifndef TOVEK_BASE_SETTINGS_H
#define TOVEK_BASE_SETTINGS_H

#include <string>
#include <vector>

namespace tovek {

class ConfigReader;

// Every user setting of a run, from the sections general and master of the configuration file.
// Built with defaults, filled once by Read, then read-only. Field names are the keys.
class VornConfig {
 public:
  // Every key at its default (the recommended values of examples/tovek.conf); datafname empty.
  VornConfig();

  // Reads the configuration file, then applies the command line's key=value words, which replace
  // the file's values. Every value must parse completely as its type and lie in its range; unknown
  // keys and sections are refused. All problems are raised together in one ErrorException.
  void Read(const std::string& path, const std::vector<std::string>& overrides = {});
  // The defaults with datafname set, then the overrides: an alignment given on the command line.
  void ReadDefaults(const std::string& dataPath, const std::vector<std::string>& overrides = {});

  // One line per key, "key = value", in file order, with "(default)" after the keys that no file
  // or override gave.
  std::vector<std::string> SettingsInEffect() const;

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
  // "auto" or a positive thread count; OMP_NUM_THREADS overrides it.
  std::string numthreads;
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
  // The best individual's model optimized by line searches at the start and at each precision
  // reduction, besides the model mutations.
  bool optimizemodelinsearch;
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
  // The stop rule of a replicate after the search (withsearch): that many generations without a
  // topological improvement once the precision is at its minimum, reached in that many steps. The
  // score threshold does not apply: a replicate is wanted for its topology.
  int bootstrapgenthresh;
  int bootstrapprecreductions;
  bool inferinternalstateprobs;
  // Read as integers, used as reals.
  double gammashapebrlen;
  double gammashapemodel;
  int limsprrange;
  int intervallength;
  int intervalstostore;
  double meanbrlenmuts;

 private:
  void Apply(const ConfigReader* file, const std::vector<std::string>& overrides);
  std::vector<char> given_;
};

// True when the word is the name of a setting (as written in files, in lower case).
bool IsSettingKey(const std::string& word);

// True when the file reads as a configuration: a [general] or [master] section, or a known key.
bool LooksLikeConfiguration(const std::string& path);

// The output prefix a data file suggests: its name without folder, ".gz" and extension.
std::string PrefixFromDataFile(const std::string& dataPath);

// The number that names the files of a restarted run: the first n from 1 for which
// "<prefix>.restart<n>.best.tre" cannot be opened for reading.
// The most replicates bootstrapreps = auto runs.
constexpr int kMaxAutoReplicates = 1000;

int RestartNumber(const std::string& prefix);

}  // namespace tovek

#endif
