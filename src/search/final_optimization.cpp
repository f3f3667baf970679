// The end of a search: the best tree's branch lengths optimized in passes of ever finer precision,
// then its model and branch lengths together, then the final messages and files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "base/interrupt.h"
#include "base/logger.h"
#include "base/settings.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/branch_passes.h"
#include "likelihood/likelihood_tuning.h"
#include "likelihood/model_optimization.h"
#include "model/model.h"
#include "model/model_text.h"
#include "search/population.h"
#include "search/search_tuning.h"

namespace tovek {

void Population::FinalOptimization() {
  Screen().Print("Current score = %.4f", bestScore);
  Individual& best = current[bestIndex];
  // The best tree may use the whole pool from here on.
  for (int k = 0; k < size; ++k) {
    if (k != bestIndex && current[k].tree) engine->ReleaseTreeHolders(*current[k].tree);
  }
  Screen().Print("Performing final branch optimization...");

  Tree& tree = *best.tree;
  BranchOptimizer& branches = engine->optimizer();
  // Every pass takes each branch to its own optimum, so the passes settle within a few; they end
  // once a pass has raised the score by less than the least pass gain.
  for (int pass = 1; pass <= kMaxFinalOptimizationPasses; ++pass) {
    if (FinalOptimizationMustStop()) break;
    double precision = adaptation->precision * std::pow(0.5, pass);
    if (precision <= kFinalOptimizationMinPrecision) precision = kFinalOptimizationMinPrecision;
    const double before = best.score;
    ConvergeAllBranches(branches, tree, std::min(precision, kConvergedBranchTolerance), false);
    best.dirty = true;
    best.score = engine->Score(tree, 0);
    best.dirty = false;
    if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
    SetBestScore(best.score);
    Screen().Print("\tpass %d %.4f", pass, best.score);
    if (!(best.score - before >= kFinalPassMinScoreGain)) break;
  }

  Screen().Print("Final score = %.4f", best.score);
  const int64_t e = ElapsedSeconds();
  Screen().Print("Time used = %d hours, %d minutes and %d seconds", static_cast<int>(e / 3600),
                 static_cast<int>((e % 3600) / 60), static_cast<int>(e % 60));
  if (!IsBootstrapRun() && !FinalOptimizationMustStop()) OptimizeFinalModel(best);
  output->WriteRunLogFinalScore(best.score);
  if (IsBootstrapRun()) return;
  WriteFinalBestTree();
}

bool Population::FinalOptimizationMustStop() {
  if (finalOptimizationInterrupted) return true;
  // A first interrupt during a bootstrap replicate's passes waits for the next replicate's
  // question, as one during its generations would; after a confirmed one it stops them.
  if (InterruptPending() && (!IsBootstrapRun() || userTerminated)) {
    // Whether the first interrupt of a finished search or the second after a confirmed one, the
    // user wants the end now: the results as they are, marked as those of an interrupted run.
    finalOptimizationInterrupted = true;
    userTerminated = true;
    stoppedAtOnce = true;
    Screen().Print("Interrupt: the final optimization stops here, with the score and model reached "
                   "so far.");
    return true;
  }
  if (finalOptimizationTimedOut) return true;
  if (ElapsedSeconds() >= settings->stoptime) {
    finalOptimizationTimedOut = true;
    Screen().Print("time limit of %d seconds reached: the final optimization stops here.",
                   settings->stoptime);
    return true;
  }
  return false;
}

void Population::StopAtOnce() {
  Screen().Print("Second interrupt: stopping at once, without the final branch optimization.");
  Screen().Print("Current score = %.4f", bestScore);
  if (!IsBootstrapRun()) WriteFinalBestTree();
}

void Population::PrintEndLine() {
  const std::string& nexus = output->BestTreeFileName();
  if (IsBootstrapRun()) {
    const std::string trees = output->BootstrapFileName();
    Screen().Print("Bootstrap trees: %s%s (NEXUS); report: %s",
                   options.outputphyliptree ? (trees + ".phy (Newick), ").c_str() : "",
                   trees.c_str(), output->FileName(".report.txt").c_str());
    return;
  }
  Screen().Print("Best tree: %s%s (NEXUS), lnL = %.4f; report: %s",
                 options.outputphyliptree ? (nexus + ".phy (Newick), ").c_str() : "",
                 nexus.c_str(), bestScore, output->FileName(".report.txt").c_str());
}

void Population::WriteFinalBestTree() {
  output->WriteBestTree(current[bestIndex], userTerminated);
  if (userTerminated) {
    Screen().Print(
        "NOTE: ***Run was terminated before termination condition was reached!\nLikelihood "
        "scores, topologies and model estimates obtained may not\nbe fully optimal!***");
  }
}

void Population::OptimizeFinalModel(Individual& best) {
  if (best.model->parameterCount() == 0) return;
  Screen().Print("Optimizing the model parameters with the branch lengths...");
  ModelOptimizer optimizer(*engine, engine->optimizer());
  optimizer.SetStopRequest([this] { return FinalOptimizationMustStop(); });
  optimizer.OptimizeJointly(*best.tree, kJointRoundMinGain, kMaxJointRounds,
                            [](const JointRound& round) {
                              Screen().Print("\tround %d %.4f (model %+.4f, branches %+.4f)",
                                             round.round, round.score, round.modelGain,
                                             round.branchGain);
                            });
  best.score = best.tree->logLikelihood;
  best.dirty = false;
  SetBestScore(best.score);
  std::ostringstream model;
  model << std::setprecision(6);
  WriteModelString(*best.model, model);
  Screen().Print("Score with the optimized model = %.4f", best.score);
  Screen().Print("Optimized model:%s", model.str().c_str());
}

}  // namespace tovek
