#ifndef TOVEK_SEARCH_POPULATION_H
#define TOVEK_SEARCH_POPULATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "likelihood/engine.h"
#include "likelihood/likelihood_tuning.h"
#include "search/adaptation.h"
#include "search/member.h"
#include "search/mutation.h"
#include "search/offspring_workers.h"
#include "search/output_files.h"
#include "tree/constraints.h"
#include "tree/individual.h"
#include "tree/parsimony.h"
#include "tree/swap_history.h"

namespace tovek {

class HKYData;
class ReplicateSeries;
class VornConfig;

// Individuals of the current generation that have one and the same topology.
struct TopologyGroup {
  // Room for this many members before the list grows (by kGroupGrowth, or as asked).
  int capacity = 0;
  // Individual indices, ended by -1.
  std::vector<int> members;
  int count = 0;
  // Position in `members` of the donor search of a generation step.
  int cursor = 0;

  // An empty group with room for `room` members.
  void Reset(int room);
  // Appends an individual, growing the list by kGroupGrowth entries when it is full.
  void Add(int individual);
};

// Entries a full topology group grows by.
constexpr int kGroupGrowth = 100;

// The streefname that gives every individual a parsimony starting tree instead of reading a file.
inline constexpr char kParsimonyStartingTrees[] = "parsimony";

// One selection record: an individual's index (as a double) and its score, then its cumulative
// selection probability.
struct SelectionRecord {
  double index = 0.0;
  double value = 0.0;
};

// The values of the run settings the population works with, copied at setup.
struct PopulationOptions {
  bool refinestart = false;
  bool outputeachbettertopology = false;
  bool outputmostlyuselessfiles = false;
  bool outputphyliptree = false;
  bool enforcetermconditions = false;
  int genthreshfortopoterm = 0;
  double scorethreshforterm = 0.0;
  double significanttopochange = 0.0;
  int bootstrapreps = 0;
  bool inferinternalstateprobs = false;
  double modweight = 0.0;
  bool optimizemodelinsearch = false;
  // Shape of the multipliers of model mutations (gammashapemodel).
  double gammashapemodel = 1000.0;
  // Score deficit beyond which branch-length optimization gives up on a tree.
  double treerejectionthreshold = 0.0;
  std::string streefname;
};

// The genetic algorithm's state: two generations of individuals, the adaptation record, the
// topology groups, the spare trees, the output files and the clock.
class Population {
 public:
  // Empty; bestScore the lowest finite double, startTime now.
  Population();
  // Frees the individuals and trees, closes the output files and destroys the array pool.
  ~Population();
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;

  // Everything that comes before the first tree: model settings, adaptation record, bipartition
  // layout, output files, tip encodings, individuals, topology groups, array pool and the search
  // constants. Raises the errors of the parts it calls (an insufficient memory budget included).
  void Setup(HKYData& data, const VornConfig& settings);

  // The starting generation of a fresh run or a bootstrap replicate: individual 0 gets its model
  // and tree from the starting condition file or a random tree, is scored and reported, and every
  // other individual becomes a copy of it.
  void SetupStartingConditions();

  // The generation loop from the current generation until a stop rule, the user or stopgen ends
  // it; then the final optimization and the end-of-run output.
  void Run();
  // One generation step: selection, reproduction (moving, sharing and recycling trees), mutation
  // and the fitness update. `generation` is left as it is.
  void NextGeneration();
  // Scores the dirty individuals, sorts the selection records by score, picks the best and turns
  // the records into cumulative selection probabilities.
  void UpdateFitness();
  // Records current[index] as the best and moves the array protections to its tree.
  void SetBest(int index);
  // Regroups the individuals of `array` by their topologyGroup (giving a new group to those
  // without one) and removes the groups left empty.
  void RebuildGroups(std::vector<Member>& array);
  // array[i] has a new topology: it leaves a shared group for a group of its own.
  void TopologyChanged(std::vector<Member>& array, int i);
  // The adaptation statistics of the generation just made, and the tree-log line of a best
  // individual that is a significant topological improvement.
  void UpdateStatistics();
  // The best tree's branch lengths optimized in passes of ever finer precision, then (outside
  // bootstrap replicates) its model with them, the final messages, the final run-log score and
  // the best-tree file.
  void FinalOptimization();
  // A line in the screen log when the engine has lowered its rescaling threshold since the last
  // one (underflow); asked on the main thread between generations, so the same on any thread count.
  void ReportRescaling();
  int reportedRescaleThreshold = kInitialRescaleThreshold;
  // The end after a second interrupt: the best tree as it is, with the interrupted-run notes.
  void StopAtOnce();
  // The report and the pictures of the search and of the best tree (report.cpp).
  void WriteRunSummary();

  // The checkpoint files of this generation (checkpoints.cpp). The population file is the commit
  // point: the adaptation and swap files are written first under names carrying the generation
  // and renamed into place after it, so a kill at any moment leaves a set a restart can use.
  void WriteCheckpoints();
  // The restart: adaptation record, individuals, counters, generator state and swap history from
  // the checkpoint files. ErrorException naming the file for a missing file and for every
  // mismatch with this run's settings and data.
  void ReadCheckpoints();
  // The bootstrap series (bootstrap.cpp): the model report and mutable-parameter check before it,
  // then every replicate on resampled counts, each best tree to the bootstrap tree file.
  void PrepareBootstrap();
  void RunBootstrap();
  // The replicates after the search on the data (bootstrap_series.cpp): from the series' next
  // unfinished replicate to bootstrapreps (or convergence under bootstrapreps = auto), then the
  // support files of the search's best tree. Each replicate starts afresh from its own seed.
  void RunReplicateSeries(ReplicateSeries& series);
  // The report of the search completed by the series (report.cpp): the support section and every
  // file the run wrote, the series' and support files included.
  void WriteSeriesReport(const ReplicateSeries& series, const std::string& ending,
                         const std::vector<std::pair<std::string, std::string>>& supportFiles);

  bool IsBootstrapRun() const { return options.bootstrapreps > 0; }
  // What Mutate reads from the adaptation record.
  MutationChoice CurrentMutationChoice() const;
  // What Mutate works with: this population's engine, swap history and constraints, the
  // adaptation record's precision and the run's mutation settings.
  MutationContext CurrentMutationContext();
  // Seconds since the start of the search; also updates `now`.
  int64_t ElapsedSeconds();

  int size = 0;
  std::vector<Member> current;
  std::vector<Member> next;
  int bestIndex = 0;
  // Changed through SetBestScore only, so that branch optimization's rejection score follows it.
  double bestScore;
  int generation = 0;
  int lastTopoImprovement = 0;
  int lastPrecisionReduction = 0;
  bool userTerminated = false;
  // A second interrupt ended the search at once: no final optimization, the program exits 130.
  bool stoppedAtOnce = false;
  // An interrupt ended the final optimization early (stoppedAtOnce and userTerminated are set
  // too): the outputs hold the score and model it had reached. The time limit ended it.
  bool finalOptimizationInterrupted = false;
  bool finalOptimizationTimedOut = false;
  // The generation the last search reached, and the bootstrap replicates finished.
  int generationsRun = 0;
  int finishedReplicates = 0;
  // The command line as given, for the report.
  std::string commandLine;
  // The report written at the end of the search, which a bootstrap series after it completes.
  std::string searchReport;
  // The individuals and counters come from checkpoint files, so Run continues a search.
  bool restarted = false;
  std::unique_ptr<Adaptation> adaptation;
  std::vector<SelectionRecord> selection;
  std::vector<TopologyGroup> groups;
  int groupCount = 0;
  // Trees no individual holds, reused before new ones are made (last pushed, first reused).
  std::vector<std::unique_ptr<Tree>> freeTrees;
  int64_t startTime = 0;
  int64_t now = 0;
  const VornConfig* settings = nullptr;
  HKYData* data = nullptr;
  PopulationOptions options;
  std::unique_ptr<RunOutput> output;
  // The array pool, tree evaluation and branch optimizer of this search, made by Setup.
  std::unique_ptr<LikelihoodEngine> engine;
  // The packed patterns while parsimony starting trees are built; null otherwise.
  std::unique_ptr<ParsimonyPatterns> parsimonyPatterns;
  // Every rearrangement the weighted topology mutations chose since the best tree last improved.
  SwapHistory swapHistory;
  // The run's constraints (none unless the run mode sets them before the first tree).
  ConstraintSet constraints;
  // The generator every random decision of this search draws from; the run seeds it.
  RandomGenerator random;
  // The threads that finish a generation's offspring concurrently (one worker: none started).
  std::unique_ptr<OffspringWorkers> workers;
  // One engine view on `engine` per worker (made with the workers, so that their scratch and sum
  // tables are allocated once, not every generation).
  std::vector<std::unique_ptr<LikelihoodEngine>> workerEngines;
  // The threads the run chose (offspring workers or pattern-level threads), for the report.
  int threadCount = 1;

 private:
  void ApplyModelSettings();
  void CopyOptions();
  void AllocateIndividuals();
  void MakeTopologyGroups();
  void CreateArrayPool();
  // numthreads (or OMP_NUM_THREADS) and the machine's load decide the threads; with a pool at
  // memory level 0 and more than one offspring to mutate they become offspring workers, each
  // running its kernels alone, otherwise pattern-level threads of the kernels. Prints the choice.
  void CreateWorkers();

  void ReleaseAllTreeHolders();
  // The best-tree file after the search, and the note of an interrupted run.
  void WriteFinalBestTree();
  void RequireStartingFileForFixedParameters() const;
  void CheckFixedModelWithoutModelMutation() const;
  void ScoreStartingSolution();
  void NoteModelWithoutMutableParameters();
  // The starting optimization passes of refinestart.
  void RefineStartingSolution();
  void CopyStartingSolutionToAll();
  // Parsimony starting trees (parsimony_starts.cpp): individual 0's, then one of its own for
  // every other individual.
  void BuildFirstParsimonyTree();
  void GiveOthersParsimonyTrees();
  // Topology groups and selection probabilities of the starting generation.
  void PrepareStartingGeneration();

  // bestScore, and the score below which branch optimization gives up on a tree.
  void SetBestScore(double score);
  // Every free model value of the best individual optimized together with its branch lengths;
  // its score and model are then those of every later output.
  void OptimizeFinalModel(Individual& best);
  // The search's model optimization (optimizemodelinsearch): sweeps of line searches over the
  // free model values of `individual`, each followed by a branch pass at the current precision,
  // until a sweep gains little; the individual is left scored. The new model reaches the rest of
  // the population as any best individual's does: its offspring copy it.
  void OptimizeModelInSearch(Individual& individual, const char* when);
  // Asked before each final pass and model round: an interrupt came (since the search ended, or
  // since the question was answered; in a bootstrap replicate only the latter) or the time limit
  // is reached. Says so once.
  bool FinalOptimizationMustStop();
  TopologyGroup& GroupAt(int index);
  // A new group (index groupCount) holding only array[i].
  void GiveOwnGroup(std::vector<Member>& array, int i);
  // The constraints as the tree code takes them: null when there are none.
  ConstraintSet* ActiveConstraints() { return constraints.empty() ? nullptr : &constraints; }
  void ChooseParents();
  void Reproduce();
  void RecycleUntakenTrees();
  void AttachModels();
  void MutateOffspring();
  // FinishMutation for offspring first..size-1 (their pending optimizations, by index).
  void FinishOffspring(int first, const std::vector<PendingOptimization>& pending);
  // The first free tree (the one pushed last) or a new one.
  std::unique_ptr<Tree> SpareTree();
  void PrintStatusLine();
  // The last line of a run: where the best tree (or the bootstrap trees) went, and the score.
  void PrintEndLine();
  void WriteFateLinesIfKept();
  // At an interval boundary: a lower precision with all branches reoptimized, when the search has
  // gone a stored span without topological improvement or reduction.
  void ReducePrecisionIfDue();
  // Leaves the loop: the user confirmed an interrupt, the convergence rule or the time limit.
  bool IntervalEndStops();
};

}  // namespace tovek

#endif
