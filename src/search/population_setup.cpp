// Population::Setup and the starting generation of a fresh run or a bootstrap replicate.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/error.h"
#include "base/logger.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "likelihood/starting_optimization.h"
#include "model/model_settings.h"
#include "search/population.h"
#include "search/termination.h"
#include "tree/bipartition.h"
#include "tree/constraints.h"
#include "tree/random_tree.h"
#include "tree/starting_conditions.h"

namespace tovek {

namespace {

// A topology group starts with room for the whole population, or for 100 in a larger one.
constexpr int kLargePopulation = 100;

}  // namespace

// Binds the population to one data set and one configuration and builds what a search needs, but
// no tree yet; SetupStartingConditions does that. The order matters: the model record is filled
// and the options are copied before the output is opened on this object, the engine is created
// from the settings, data and size, and the workers copy that engine. Both arguments are kept by
// address, so they must outlive the population.
void Population::Setup(HKYData& runData, const VornConfig& runSettings) {
  settings = &runSettings;
  data = &runData;
  startTime = static_cast<int64_t>(std::time(nullptr));
  now = startTime;
  size = runSettings.nindivs;
  // The starting solution is individual 0, so a population needs at least one.
  if (size < 1) {
    throw ErrorException("nindivs must be at least 1, but the config file gives %d!", size);
  }

  ApplyModelSettings();
  adaptation = std::make_unique<Adaptation>(runSettings);
  CopyOptions();
  // The layout is set on the class, not on an object, from this data's taxon count. It has to be
  // in place before SetupStartingConditions computes the first bipartitions.
  Bipartition::SetLayout(runData.TaxonCount());
  output = std::make_unique<RunOutput>();
  output->Open(*this);
  runData.BuildTipEncodings();
  runData.ComputeEmpiricalFrequencies();

  AllocateIndividuals();
  MakeTopologyGroups();
  CreateArrayPool();
  CreateWorkers();
  // A previous run's best score in this process must not reject this run's trees.
  SetBestScore(bestScore);
}

// Writes into the shared record returned by modelSettings(), which the checks further down also
// read.
void Population::ApplyModelSettings() {
  // One run, one model kind: the record starts from its initial values.
  ResetModelSettings();
  ModelSettings& model = modelSettings();
  model.ParseStateFrequencies(settings->statefrequencies);
  model.ParseRateMatrix(settings->ratematrix);
  model.ParseInvariantSites(settings->invariantsites);
  model.ParseRateHetModel(settings->ratehetmodel);
  model.SetCategoryCount(settings->numratecats);
}

// Copies the settings the search consults into options, so that a value can differ from the
// configuration for this run, as the replicate count does. It reads the taxon count, so data must
// already be set.
void Population::CopyOptions() {
  const VornConfig& s = *settings;
  options.refinestart = s.refinestart;
  options.outputeachbettertopology = s.outputeachbettertopology;
  options.outputmostlyuselessfiles = s.outputmostlyuselessfiles;
  options.outputphyliptree = s.outputphyliptree;
  options.enforcetermconditions = s.enforcetermconditions;
  options.genthreshfortopoterm =
      TopologyStopThreshold(s.genthreshfortopoterm, s.genthreshpertaxon, data->TaxonCount());
  options.scorethreshforterm = s.scorethreshforterm;
  options.significanttopochange = s.significanttopochange;
  // The search before a series runs as an ordinary search; the series sets the count itself.
  options.bootstrapreps = s.bootstrapmode == "withsearch" ? 0 : s.bootstrapreps;
  options.inferinternalstateprobs = s.inferinternalstateprobs;
  options.modweight = s.modweight;
  options.optimizemodelinsearch = s.optimizemodelinsearch;
  options.gammashapemodel = s.gammashapemodel;
  options.treerejectionthreshold = s.treerejectionthreshold;
  options.streefname = s.streefname;
}

void Population::AllocateIndividuals() {
  // Clearing first destroys the old members. A resize alone would keep existing individuals, with
  // their trees and models, when the size is unchanged.
  current.clear();
  next.clear();
  current.resize(static_cast<size_t>(size));
  next.resize(static_cast<size_t>(size));
  selection.assign(static_cast<size_t>(size), SelectionRecord{});
}

// Puts every individual alone in the group with its own index, so there are as many groups as
// individuals. The room is one more than a small population, so 4 individuals get 5 places, and it
// stays at 100 from size 100 upwards.
void Population::MakeTopologyGroups() {
  const int room = size < kLargePopulation ? size + 1 : kLargePopulation;
  groups.assign(static_cast<size_t>(size), TopologyGroup{});
  for (int i = 0; i < size; ++i) {
    groups[i].Reset(room);
    groups[i].Add(i);
    current[i].topologyGroup = i;
  }
  groupCount = size;
}

void Population::CreateArrayPool() {
  engine = LikelihoodEngine::Create(*settings, *data, size);
}

// Decides how the threads are used: several offspring workers, or one worker whose kernels run in
// parallel. Each worker gets its own copy of the engine, so CreateArrayPool must have run. The
// load average is left at 0 when the system cannot supply it.
void Population::CreateWorkers() {
  const int processors = omp_get_num_procs();
  double load = 0.0;
  // This process's own start counts in the load average once.
  if (getloadavg(&load, 1) == 1) load = std::max(0.0, load - 1.0);
  const int threads =
      ChooseThreadCount(settings->numthreads, std::getenv("OMP_NUM_THREADS"), processors, load);
  threadCount = threads;
  // Only individuals beyond the holdover are counted as work for the workers, and a negative
  // holdover counts as 0. With size 4, holdover 1 and 8 threads, mutated is 3 and three workers
  // are made. Parallel workers also need memory level 0; at other levels the single worker is
  // used.
  const int mutated = size - std::max(settings->holdover, 0);
  const bool offspringWorkers = threads > 1 && mutated > 1 && engine->MemoryLevel() == 0;
  const int count = offspringWorkers ? std::min(threads, mutated) : 1;
  workers = std::make_unique<OffspringWorkers>(count);
  workerEngines.clear();
  for (int w = 0; w < count; ++w) workerEngines.push_back(std::make_unique<LikelihoodEngine>(*engine));
  // Offspring workers or pattern-level threads, not both: a pattern team's barriers cost more than
  // they gain while the workers keep the cores busy, or on cores other programs take.
  omp_set_num_threads(count > 1 ? 1 : threads);
  // The reason is printed only when the count was really chosen automatically, that is, when
  // neither the settings nor the environment variable fixed it.
  const std::string why = settings->numthreads == "auto" && std::getenv("OMP_NUM_THREADS") == nullptr
                              ? Format(" (auto: %d processors, load %.1f)", processors, load)
                              : std::string();
  // One line, starting "Threads: ", that comparisons of runs on different machines can skip.
  if (count > 1) {
    Screen().Print("Threads: %d%s, as %d offspring workers", threads, why.c_str(), count);
  } else if (threads > 1) {
    Screen().Print("Threads: %d%s, in the likelihood kernels' pattern loops", threads,
                   why.c_str());
  } else {
    Screen().Print("Threads: 1%s", why.c_str());
  }
}

// Produces a scored generation from one starting solution: individual 0 is built or read, scored,
// optionally refined, then copied to the others. It can run again on the same population, so it
// begins by giving back what the previous trees held.
void Population::SetupStartingConditions() {
  ReleaseAllTreeHolders();
  Individual& first = current[0];
  // Without this reset a second start would inherit the parameters the previous search ended with.
  // It comes before the file is read, so that it cannot undo values taken from there.
  first.model->ResetToStartingValues(*data);

  const bool parsimonyStart = options.streefname == kParsimonyStartingTrees;
  if (options.streefname == "random") {
    // Checked before any tree is built, because a generated start supplies a topology but no
    // values for parameters declared fixed.
    RequireStartingFileForFixedParameters();
    Screen().Print(constraints.empty()
                       ? "creating random starting tree..."
                       : "creating random starting tree (compatible with constraints)...");
    BuildRandomTree(first, *data, ActiveConstraints(), random);
  } else if (parsimonyStart) {
    RequireStartingFileForFixedParameters();
    BuildFirstParsimonyTree();
  } else {
    Screen().Print("Obtaining starting conditions from file %s", options.streefname.c_str());
    ReadStartingConditions(first, options.streefname, 0, *data, false, ActiveConstraints(),
                           random);
  }
  // The new tree needs its holders in the engine before ScoreStartingSolution can use it.
  engine->AssignTreeHolders(*first.tree);
  // This waits until the starting file has been read, since the check asks which parameters were
  // given.
  if (options.modweight == 0.0) CheckFixedModelWithoutModelMutation();

  ScoreStartingSolution();
  if (!IsBootstrapRun()) {
    first.model->PrintModelReport();
    NoteModelWithoutMutableParameters();
  }
  Screen().Print("Initial ln Likelihood: %.4f", first.score);
  // Bipartitions are computed after scoring, because scoring first checks polytomies and
  // rebalances the root. The copies made below are taken from this state.
  first.tree->ComputeBipartitions();
  first.tree->StandardizeBipartitions();

  if (options.refinestart) RefineStartingSolution();
  // Before the copies are made, so that every starting individual has the optimized model.
  if (options.optimizemodelinsearch) OptimizeModelInSearch(first, "start");

  // Taken after refinement and model optimization, so the best score matches the solution that is
  // copied.
  SetBestScore(first.score);
  CopyStartingSolutionToAll();
  // Must follow the copying, which would otherwise replace these trees with copies of individual
  // 0.
  if (parsimonyStart) GiveOthersParsimonyTrees();
  PrepareStartingGeneration();
}

// Covers both generations. Members without a tree are skipped, which is the case for freshly
// allocated ones.
void Population::ReleaseAllTreeHolders() {
  for (std::vector<Member>* generation : {&current, &next}) {
    for (Member& individual : *generation) {
      if (individual.tree) engine->ReleaseTreeHolders(*individual.tree);
    }
  }
}

void Population::RequireStartingFileForFixedParameters() const {
  const ModelSettings& model = modelSettings();
  // Equal and empirical frequencies are exempt: the first are known in advance and the second come
  // from the alignment, so neither needs a file.
  if (model.fixedFrequencies && !model.equalFrequencies && !model.empiricalFrequencies) {
    throw ErrorException(
        "state frequencies specified as fixed, but no\nstarting condition file (streefname) "
        "specified!!");
  }
  if (model.fixedAlpha) {
    throw ErrorException(
        "alpha parameter specified as fixed, but no\nstarting condition file (streefname) "
        "specified!!");
  }
  if (model.fixedInvariant) {
    throw ErrorException(
        "proportion of invariant sites specified as fixed, but no\nstarting condition file "
        "(streefname) specified!!");
  }
  if (model.fixedRates) {
    throw ErrorException(
        "relative rate matrix specified as fixed, but no\nstarting condition file (streefname) "
        "specified!!");
  }
}

// With a model mutation weight of 0 the model never changes, so every estimated parameter must
// come from the starting condition file.
void Population::CheckFixedModelWithoutModelMutation() const {
  const ModelSettings& model = modelSettings();
  if (!model.equalFrequencies && !model.empiricalFrequencies && !model.frequenciesGiven) {
    throw ErrorException(
        "If model mutation weight is set to zero, state frequencies must be\nset to equal, set "
        "to empirical or specified in a starting file!");
  }
  // With a single rate category there is no rate distribution to specify, so neither flex rates
  // nor alpha is demanded. With more, exactly one of the two checks applies, depending on
  // flexRates.
  if (model.numratecats > 1) {
    if (model.flexRates && !model.flexGiven) {
      throw ErrorException(
          "If model mutation weight is set to zero, flex rates must be\nspecified in a starting "
          "file!");
    }
    if (!model.flexRates && !model.alphaGiven) {
      throw ErrorException(
          "If model mutation weight is set to zero, alpha parameter must be\nspecified in a "
          "starting file!");
    }
  }
  if (model.invariantSites && !model.invariantGiven) {
    throw ErrorException(
        "If model mutation weight is set to zero, proportion of invariant sites must be\n"
        "specified in a starting file!");
  }
  // A model with one rate class has no relative rate to estimate, so it passes without given
  // rates.
  if (model.rateCount > 1 && !model.ratesGiven) {
    throw ErrorException(
        "If model mutation weight is set to zero, relative rate matrix must be\n specified in a "
        "starting file!");
  }
}

// Prepares and scores individual 0. The tree is pointed at the individual's own model before
// scoring, and the dirty flag is raised first and cleared only once the score is stored.
void Population::ScoreStartingSolution() {
  Individual& first = current[0];
  Tree& tree = *first.tree;
  tree.CheckPolytomies();
  tree.BalanceRoot(engine.get());
  tree.model = first.model.get();
  first.dirty = true;
  first.score = engine->Score(tree, 0);
  first.dirty = false;
  // At memory levels above 0 the temporary reservations are dropped after scoring;
  // RefineStartingSolution does the same after its own scoring.
  if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
}

// Runs before refinement, so RefineStartingSolution then sees a model weight of 0 and passes false
// to the optimizer.
void Population::NoteModelWithoutMutableParameters() {
  if (current[0].model->parameterCount() > 0) return;
  Screen().Print("NOTE: Model contains no mutable parameters!\nSetting model mutation weight to "
                 "zero.\n");
  adaptation->SetModelWeightZero();
}

// The optimizer alters the individual, so the score is computed afresh here; the caller uses it
// for the best score and the copies.
void Population::RefineStartingSolution() {
  Individual& first = current[0];
  OptimizeStartingSolution(*engine, first, adaptation->modelWeight != 0.0, adaptation->precision);
  first.score = engine->Score(*first.tree, 0);
  first.dirty = false;
  if (engine->MemoryLevel() > 0) engine->ClearTempReservations(*first.tree);
  Screen().Print("lnL after optimization: %.4f", first.score);
}

void Population::CopyStartingSolutionToAll() {
  const Member& first = current[0];
  for (int i = 1; i < size; ++i) {
    Member& individual = current[i];
    // An existing tree object is reused as storage and a new one is made only if there is none.
    // Ownership passes into CopyFrom, so the individual has no tree until that call sets it.
    std::unique_ptr<Tree> tree =
        individual.tree ? std::move(individual.tree) : std::make_unique<Tree>(*data);
    individual.CopyFrom(first, std::move(tree), false, engine.get());
    // All copies share the topology of individual 0 and therefore its group, replacing the
    // one-per-individual groups made at setup.
    individual.topologyGroup = first.topologyGroup;
  }
}

// Groups and fitness are derived from the finished individuals, so this must come after the last
// change to their trees or scores.
void Population::PrepareStartingGeneration() {
  RebuildGroups(current);
  UpdateFitness();
}

}  // namespace tovek
