// The model optimization inside the search: line searches over the best individual's free model
// values at the start and at each precision reduction, so that the model does not wait for
// mutations that happen to move it the right way.
#include "base/logger.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/model_optimization.h"
#include "model/model.h"
#include "search/population.h"
#include "search/search_tuning.h"

namespace tovek {

void Population::OptimizeModelInSearch(Individual& individual, const char* when) {
  if (individual.model->parameterCount() == 0) return;
  Tree& tree = *individual.tree;
  tree.model = individual.model.get();
  // A fresh optimizer each time: its direction set is not in the checkpoints, and a restarted
  // run must continue as the uninterrupted one does.
  ModelOptimizer optimizer(*engine, engine->optimizer());
  double score = engine->Score(tree, 0);
  if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
  const double start = score;
  for (int sweep = 0; sweep < kSearchModelSweeps; ++sweep) {
    const double before = score;
    optimizer.OptimizeModelValues(tree);
    engine->optimizer().OptimizeAllBranches(tree, adaptation->precision);
    score = engine->Score(tree, 0);
    if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
    if (!(score - before >= kSearchModelMinSweepGain)) break;
  }
  individual.score = score;
  individual.dirty = false;
  Screen().Print("model optimized (%s): %.4f -> %.4f", when, start, score);
}

}  // namespace tovek
