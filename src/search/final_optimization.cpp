// The end of a search: the best tree's branch lengths optimized in passes of ever finer precision,
// then the final messages and files.
#include <cmath>
#include <cstdint>

#include "base/bounds.h"
#include "base/logger.h"
#include "likelihood/branch_optimization.h"
#include "search/population.h"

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
  for (int pass = 1; pass <= kMaxFinalOptimizationPasses; ++pass) {
    double precision = adaptation->precision * std::pow(0.5, pass);
    if (precision <= kFinalOptimizationMinPrecision) precision = kFinalOptimizationMinPrecision;
    const double gain = OptimizeAllBranches(tree, precision);
    best.dirty = true;
    best.score = engine->Score(tree, 0);
    best.dirty = false;
    if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
    SetBestScore(best.score);
    Screen().Print("\tpass %d %.4f", pass, best.score);
    if (pass >= kMinFinalOptimizationPasses && gain <= kFinalOptimizationMinGain) break;
  }

  Screen().Print("Final score = %.4f", best.score);
  const int64_t e = ElapsedSeconds();
  Screen().Print("Time used = %d hours, %d minutes and %d seconds", static_cast<int>(e / 3600),
                 static_cast<int>((e % 3600) / 60), static_cast<int>(e % 60));
  output->WriteRunLogFinalScore(best.score);
  if (IsBootstrapRun()) return;
  output->WriteBestTree(best, userTerminated);
  if (userTerminated) {
    Screen().Print(
        "NOTE: ***Run was terminated before termination condition was reached!\nLikelihood "
        "scores, topologies and model estimates obtained may not\nbe fully optimal!***");
  }
}

}  // namespace tovek
