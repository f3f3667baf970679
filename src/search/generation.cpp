// The generation cycle: the loop of Population::Run, one generation step (selection, reproduction,
// mutation), the fitness update with its selection probabilities, the topology groups and the
// adaptation statistics of each generation.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "likelihood/internal_states.h"
#include "search/population.h"
#include "search/termination.h"
#include "tree/swap_history.h"

namespace tovek {

namespace {

// Mutation-type bits that make an offspring's topology differ from its parent's.
constexpr uint32_t kTopologyChangeMask = 0xb07f;

// An offspring this far below the best, times the selection intensity, has a selection weight
// below e^-11.5: its arrays are unlikely to be used again.
constexpr double kDropArraysWeightExponent = 11.5;

// A step count of 0 or less names no generation (a logevery or saveevery of 0 turns that output
// off instead of dividing by zero).
bool IsMultiple(int generation, int step) { return step > 0 && generation % step == 0; }

// Increasing order of score (held in value). Ties keep the order this partitioning gives them,
// which decides which of several equal individuals counts as the best, so it is kept exactly.
void SortByScore(std::vector<SelectionRecord>& records, int lo, int hi) {
  while (true) {
    const double x = records[(lo + hi) / 2].value;
    int i = lo;
    int j = hi;
    do {
      while (x > records[i].value && i < hi) ++i;
      while (x < records[j].value && j > lo) --j;
      if (i > j) break;
      std::swap(records[i], records[j]);
      ++i;
      if (j > 0) --j;
    } while (i <= j);
    if (lo < j) SortByScore(records, lo, j);
    if (i >= hi) return;
    lo = i;
  }
}

}  // namespace

MutationChoice Population::CurrentMutationChoice() const {
  MutationChoice choice;
  choice.topoProb = adaptation->topoProb;
  choice.modelProb = adaptation->modelProb;
  choice.sprProb = adaptation->sprProb;
  choice.limSprProb = adaptation->limSprProb;
  choice.limSprRange = adaptation->limSprRange;
  choice.modelShape = options.gammashapemodel;
  return choice;
}

MutationContext Population::CurrentMutationContext() {
  MutationContext context;
  context.likelihood = engine.get();
  context.branches.gammaShape = settings->gammashapebrlen;
  context.branches.meanChanges = settings->meanbrlenmuts;
  context.topology.likelihood = engine.get();
  context.topology.optPrecision = adaptation->precision;
  context.topology.bias.unique = settings->uniqueswapbias;
  context.topology.bias.distance = settings->distanceswapbias;
  context.topology.history = &swapHistory;
  context.topology.filter = ActiveConstraints();
  return context;
}

void Population::SetBestScore(double score) {
  bestScore = score;
  if (engine) engine->optimizer().SetRejectionScore(score - options.treerejectionthreshold);
}

void Population::ReportRescaling() {
  const int threshold = engine->evaluator().rescaleThreshold();
  if (threshold >= reportedRescaleThreshold) return;
  reportedRescaleThreshold = threshold;
  Screen().Print("Rescaling threshold lowered to %d after an underflow", threshold);
}

void Population::Run() {
  if (restarted) {
    double highest = std::numeric_limits<double>::lowest();
    for (const Member& individual : current) highest = std::max(highest, individual.score);
    Screen().Print("Restarting Genetic Algorithm from checkpoint");
    Screen().Print("generation %d, seed %d, best lnL %.3f", generation, random.recordedSeed(),
                   highest);
  } else if (!IsBootstrapRun()) {
    Screen().Print("Running Genetic Algorithm with initial seed=%d", random.recordedSeed());
  }
  UpdateFitness();
  Screen().Print("\t%-10s%-15s%-10s%-10s  %-9s%s", "gen", "current_lnL", "precision",
                 "last_tree_improvement", "time", "no_impr/stop");
  PrintStatusLine();
  output->WriteRunLogLine(generation, bestScore, ElapsedSeconds(), adaptation->precision);
  WriteFateLinesIfKept();
  InstallInterruptHandler();

  const VornConfig& s = *settings;
  for (++generation; generation <= s.stopgen; ++generation) {
    NextGeneration();
    UpdateStatistics();
    ReportRescaling();
    WriteFateLinesIfKept();
    if (IsMultiple(generation, s.logevery)) {
      output->WriteRunLogLine(generation, bestScore, ElapsedSeconds(), adaptation->precision);
    }
    if (IsMultiple(generation, s.saveevery)) {
      if (!IsBootstrapRun()) output->WriteBestTree(current[bestIndex], userTerminated);
      PrintStatusLine();
      if (options.outputmostlyuselessfiles) {
        output->WriteSwapLogLine(generation, swapHistory.uniqueSwaps(), swapHistory.totalSwaps());
      }
    }
    const InterruptDecision decision = CheckInterrupt();
    if (decision != InterruptDecision::kGoOn) {
      userTerminated = true;
      stoppedAtOnce = decision == InterruptDecision::kStopAtOnce;
      break;
    }
    if (adaptation->IsIntervalEnd(generation) && IntervalEndStops()) break;
    if (TimeLimitReached(s.stoptime, ElapsedSeconds())) break;
  }

  // After a break the loop's generation is the last one made; otherwise it is stopgen + 1.
  generationsRun = std::min(generation, s.stopgen);
  if (stoppedAtOnce) {
    StopAtOnce();
  } else {
    FinalOptimization();
  }
  ReportRescaling();
  generation = -1;
  output->WriteRunLogLine(generation, bestScore, ElapsedSeconds(), adaptation->precision);
  if (!IsBootstrapRun()) output->Finish(current[bestIndex], userTerminated);
  if (options.inferinternalstateprobs && !stoppedAtOnce) {
    Screen().Print("Inferring internal state probabilities....");
    InferInternalStateProbs(*engine, *current[bestIndex].tree, *data, settings->ofprefix);
  }
  if (!IsBootstrapRun()) {
    WriteRunSummary();
    Screen().Print("finished");
    PrintEndLine();
  }
}

bool Population::IntervalEndStops() {
  ReducePrecisionIfDue();
  // After the reduction, so that a restart from here continues exactly as this run does.
  if (settings->writecheckpoints && !IsBootstrapRun() &&
      generation % adaptation->StoredSpan() == 0) {
    WriteCheckpoints();
    output->WriteTracePicture();
  }
  if (!options.enforcetermconditions) return false;
  return ConvergenceReached(generation, lastTopoImprovement, lastPrecisionReduction,
                            options.genthreshfortopoterm, options.scorethreshforterm,
                            *adaptation);
}

void Population::ReducePrecisionIfDue() {
  const int last = std::max(lastTopoImprovement, lastPrecisionReduction);
  if (generation - last < adaptation->StoredSpan()) return;
  if (!adaptation->ReducePrecision()) return;
  lastPrecisionReduction = generation;
  const double before = bestScore;
  Individual& best = current[bestIndex];
  engine->optimizer().OptimizeAllBranches(*best.tree, adaptation->precision);
  best.dirty = true;
  UpdateFitness();
  Screen().Print("opt. precision reduced, optimizing branchlengths:%.4f -> %.4f", before,
                 bestScore);
  if (options.optimizemodelinsearch) {
    OptimizeModelInSearch(current[bestIndex], "precision reduction");
    UpdateFitness();
  }
  output->RecordPrecisionReduction(generation, bestScore, ElapsedSeconds(), adaptation->precision);
}

// Besides the search state, the elapsed time and how near the convergence rule is: the
// generations without improvement it counts against genthreshfortopoterm ("-" when not enforced).
void Population::PrintStatusLine() {
  const int stall = generation - std::max(lastTopoImprovement, lastPrecisionReduction);
  const std::string stop =
      options.enforcetermconditions ? std::to_string(options.genthreshfortopoterm) : "-";
  Screen().Print("\t%-10d%-15.4f%-10.3f\t%-10d%8s%-9s%d/%s", generation, bestScore,
                 adaptation->precision, lastTopoImprovement, "",
                 ClockTime(ElapsedSeconds()).c_str(), stall, stop.c_str());
}

void Population::WriteFateLinesIfKept() {
  if (!options.outputmostlyuselessfiles) return;
  output->WriteFateLines(generation, current, ElapsedSeconds(), adaptation->precision);
}

void Population::NextGeneration() {
  ChooseParents();
  for (int g = 0; g < groupCount; ++g) groups[g].cursor = 0;
  Reproduce();
  RebuildGroups(next);
  RecycleUntakenTrees();
  AttachModels();
  MutateOffspring();
  RebuildGroups(next);
  AttachModels();
  for (Member& individual : current) {
    individual.treeTaken = false;
    individual.willReproduce = false;
    individual.mutationType = 0;
    individual.branchesChanged = 0;
  }
  std::swap(current, next);
  UpdateFitness();
}

void Population::ChooseParents() {
  const int holdover = settings->holdover;
  for (int i = 0; i < size; ++i) {
    int parent = bestIndex;
    if (i >= holdover) {
      const double x = random.Next();
      int k = 0;
      while (k < size - 1 && !(selection[k].value > x)) ++k;
      parent = static_cast<int>(selection[k].index);
    }
    Member& offspring = next[i];
    offspring.parentIndex = parent;
    offspring.topologyGroup = current[parent].topologyGroup;
    current[parent].willReproduce = true;
  }
}

void Population::Reproduce() {
  // A parent's first offspring takes the parent's tree object. The move itself waits until every
  // offspring is made, because later offspring of the same parent copy from that tree.
  std::vector<int> taker(static_cast<size_t>(size), -1);
  for (int i = 0; i < size; ++i) {
    Member& offspring = next[i];
    const int parent = offspring.parentIndex;
    Member& p = current[parent];
    if (!p.treeTaken) {
      offspring.score = p.score;
      offspring.dirty = p.dirty;
      offspring.model->CopyFrom(*p.model);
      offspring.topologyGroup = p.topologyGroup;
      p.treeTaken = true;
      taker[parent] = i;
      continue;
    }
    TopologyGroup& group = groups[p.topologyGroup];
    int donor = -1;
    if (group.count > 1) {
      while (group.members[group.cursor] != -1) {
        const int d = group.members[group.cursor++];
        if (d != parent && !current[d].willReproduce && !current[d].treeTaken) {
          donor = d;
          break;
        }
      }
    }
    // Offspring hold no tree at this point; anything displaced all the same is recycled.
    std::unique_ptr<Tree> displaced;
    if (donor >= 0) {
      // Same topology: only the branch lengths, the model and the arrays are the parent's.
      current[donor].treeTaken = true;
      displaced = offspring.CopyFromKeepingTree(p, current[donor], engine.get());
    } else {
      displaced = offspring.CopyFrom(p, SpareTree(), false, engine.get());
    }
    if (displaced) {
      engine->ReleaseTreeHolders(*displaced);
      freeTrees.push_back(std::move(displaced));
    }
  }
  for (int k = 0; k < size; ++k) {
    if (taker[k] < 0) continue;
    std::unique_ptr<Tree>& slot = next[taker[k]].tree;
    if (slot) {
      engine->ReleaseTreeHolders(*slot);
      freeTrees.push_back(std::move(slot));
    }
    slot = std::move(current[k].tree);
  }
}

std::unique_ptr<Tree> Population::SpareTree() {
  if (freeTrees.empty()) return std::make_unique<Tree>(*data);
  std::unique_ptr<Tree> tree = std::move(freeTrees.back());
  freeTrees.pop_back();
  return tree;
}

void Population::RecycleUntakenTrees() {
  for (Member& individual : current) {
    if (individual.treeTaken || !individual.tree) continue;
    engine->ReleaseTreeHolders(*individual.tree);
    freeTrees.push_back(std::move(individual.tree));
  }
}

void Population::AttachModels() {
  for (Member& offspring : next) offspring.tree->model = offspring.model.get();
}

void Population::MutateOffspring() {
  const MutationChoice choice = CurrentMutationChoice();
  const MutationContext context = CurrentMutationContext();
  const int first = std::max(settings->holdover, 0);
  // Every draw of the generation first, in offspring order, on this thread; then the
  // deterministic optimization and scoring, which the workers may share out.
  std::vector<PendingOptimization> pending(static_cast<size_t>(size));
  for (int i = first; i < size; ++i) pending[i] = DrawMutation(next[i], choice, context, random);
  FinishOffspring(first, pending);
  const double intensity = settings->selectionintensity;
  const double best = current[bestIndex].score;
  for (int i = first; i < size; ++i) {
    Member& offspring = next[i];
    if (intensity > 0.0 && offspring.score < best - kDropArraysWeightExponent / intensity) {
      engine->DropUnsharedArrays(*offspring.tree);
    }
    if (offspring.mutationType & kTopologyChangeMask) TopologyChanged(next, i);
  }
}

void Population::FinishOffspring(int first, const std::vector<PendingOptimization>& pending) {
  const int count = workers ? workers->count() : 1;
  const bool concurrent = count > 1 && engine->MemoryLevel() == 0 && size - first > 1;
  ConditionalLikelihoodPool& pool = engine->pool();
  if (concurrent) {
    for (int i = first; i < size; ++i) pool.UnshareDirtyHolders(*next[i].tree);
  }
  // Each worker its own evaluator and optimizer on the shared pool. Every offspring starts from
  // the generation's rescaling threshold, whichever worker finishes it and whatever that worker
  // finished before, so a lowering is the same on any number of threads; the lowest one reached
  // holds afterwards.
  if (workerEngines.empty()) workerEngines.push_back(std::make_unique<LikelihoodEngine>(*engine));
  for (const std::unique_ptr<LikelihoodEngine>& view : workerEngines) {
    view->optimizer().SetRejectionScore(engine->optimizer().rejectionScore());
  }
  const int threshold = engine->evaluator().rescaleThreshold();
  std::vector<int> reached(static_cast<size_t>(size), threshold);
  const int patternThreads = omp_get_max_threads();
  auto finish = [&](int i, int w) {
    LikelihoodEngine& view = *workerEngines[static_cast<size_t>(w)];
    view.evaluator().rescaleThreshold() = threshold;
    FinishMutation(next[i], pending[i], view);
    reached[i] = view.evaluator().rescaleThreshold();
  };
  if (concurrent) {
    pool.SetConcurrent(true);
    omp_set_num_threads(1);
    try {
      workers->Run(first, size, finish);
    } catch (...) {
      pool.SetConcurrent(false);
      omp_set_num_threads(patternThreads);
      throw;
    }
    pool.SetConcurrent(false);
    omp_set_num_threads(patternThreads);
  } else {
    for (int i = first; i < size; ++i) finish(i, 0);
  }
  int& lowest = engine->evaluator().rescaleThreshold();
  for (int i = first; i < size; ++i) lowest = std::min(lowest, reached[i]);
}

void Population::UpdateFitness() {
  const bool temporaryProtections = engine->MemoryLevel() > 0;
  for (int k = 0; k < size; ++k) {
    Member& individual = current[k];
    if (individual.dirty) {
      individual.score = engine->Score(*individual.tree, 0);
      individual.dirty = false;
      if (temporaryProtections) engine->ClearTempReservations(*individual.tree);
    }
    selection[k].index = k;
    selection[k].value = individual.score;
  }
  SortByScore(selection, 0, size - 1);
  SetBest(static_cast<int>(selection[size - 1].index));

  // Weights fall exponentially with the score deficit; the best one's is its handicap alone.
  const double s = settings->selectionintensity;
  const double top = selection[size - 1].value;
  std::vector<double> weight(static_cast<size_t>(size));
  double sum = 0.0;
  for (int k = 0; k < size - 1; ++k) {
    weight[k] = std::exp(-s * (top - selection[k].value));
    sum += weight[k];
  }
  weight[size - 1] = std::exp(-s * settings->holdoverpenalty);
  sum += weight[size - 1];
  double running = 0.0;
  for (int k = 0; k < size; ++k) {
    running += weight[k] / sum;
    selection[k].value = running;
  }
}

void Population::SetBest(int index) {
  bestIndex = index;
  SetBestScore(current[index].score);
  if (engine->MemoryLevel() == 0) return;
  for (int k = 0; k < size; ++k) {
    if (k != index && current[k].tree) engine->UnreserveArrays(*current[k].tree);
  }
  engine->ReserveBestArrays(*current[index].tree);
}

TopologyGroup& Population::GroupAt(int index) {
  // At most one group per individual is ever in use, so this only grows after a restart put
  // individuals into more groups than the population has members.
  while (static_cast<int>(groups.size()) <= index) {
    groups.emplace_back();
    groups.back().Reset(size < 100 ? size + 1 : kGroupGrowth);
  }
  return groups[index];
}

void Population::RebuildGroups(std::vector<Member>& array) {
  for (Member& individual : array) {
    if (individual.topologyGroup < 0) individual.topologyGroup = groupCount++;
  }
  for (int g = 0; g < groupCount; ++g) {
    TopologyGroup& group = GroupAt(g);
    group.count = 0;
    group.members[0] = -1;
    group.cursor = 0;
  }
  for (int i = 0; i < static_cast<int>(array.size()); ++i) {
    GroupAt(array[i].topologyGroup).Add(i);
  }
  int g = 0;
  while (g < groupCount) {
    if (groups[g].count > 0) {
      ++g;
      continue;
    }
    // Later groups move down one place; the empty record goes to the end.
    std::rotate(groups.begin() + g, groups.begin() + g + 1, groups.begin() + groupCount);
    for (Member& individual : array) {
      if (individual.topologyGroup > g) --individual.topologyGroup;
    }
    --groupCount;
  }
}

void Population::GiveOwnGroup(std::vector<Member>& array, int i) {
  const int index = groupCount++;
  TopologyGroup& group = GroupAt(index);
  group.count = 0;
  group.members[0] = -1;
  group.cursor = 0;
  group.Add(i);
  array[i].topologyGroup = index;
}

void Population::TopologyChanged(std::vector<Member>& array, int i) {
  const int own = array[i].topologyGroup;
  if (own < 0) {
    GiveOwnGroup(array, i);
    return;
  }
  TopologyGroup& group = groups[own];
  if (group.count <= 1) return;
  auto end = group.members.begin() + group.count;
  auto at = std::find(group.members.begin(), end, i);
  if (at != end) {
    std::copy(at + 1, end + 1, at);
    --group.count;
  }
  GiveOwnGroup(array, i);
}

void Population::UpdateStatistics() {
  const int g = generation;
  const double best = current[bestIndex].score;
  // At generation 1 the previous generation is the starting one, every member a copy of it.
  adaptation->BeginGeneration(g, next[0].score, best);
  for (int i = 0; i < size; ++i) {
    Member& individual = current[i];
    if (individual.mutationType == 0) continue;
    const double d = adaptation->Improvement(individual.score);
    if (d > 0.0 &&
        ((individual.mutationType & kTopologyImprovementMask) || adaptation->topoWeight == 0.0)) {
      if (i == bestIndex) swapHistory.Clear();
      if (d > options.significanttopochange) {
        // Individual 0 is an unmutated copy of the previous best.
        Tree& previous = *current[0].tree;
        Tree& improved = *individual.tree;
        previous.ComputeBipartitions();
        previous.StandardizeBipartitions();
        improved.ComputeBipartitions();
        improved.StandardizeBipartitions();
        if (!previous.ContainsSplitsOf(improved)) {
          lastTopoImprovement = g;
          if (i == bestIndex) {
            output->WriteTreeLogLine(generation, individual,
                                     static_cast<int>(individual.mutationType));
          }
        }
      }
    }
    adaptation->RecordOffspring(individual.mutationType, d);
  }
  adaptation->FinishGeneration(g, best,
                               options.outputmostlyuselessfiles ? output->ProbLog() : nullptr);
}

}  // namespace tovek
