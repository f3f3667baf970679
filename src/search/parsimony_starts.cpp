// Parsimony starting trees: every individual starts from a stepwise-addition tree of its own,
// so the population begins spread over several good topologies instead of copies of one.
#include <memory>

#include "base/logger.h"
#include "data/data_matrix.h"
#include "likelihood/starting_optimization.h"
#include "search/population.h"
#include "tree/constraints.h"
#include "tree/parsimony.h"
#include "tree/parsimony_tree.h"

namespace tovek {

void Population::BuildFirstParsimonyTree() {
  Screen().Print(constraints.empty()
                     ? "creating parsimony starting trees..."
                     : "creating parsimony starting trees (compatible with constraints)...");
  // Built from the current weights, so a bootstrap replicate's trees fit its own resample.
  parsimonyPatterns = std::make_unique<ParsimonyPatterns>(*data);
  const long steps = BuildParsimonyTree(current[0], *data, *parsimonyPatterns,
                                        ActiveConstraints(), random);
  Screen().Print("parsimony score of the starting tree: %ld", steps);
}

void Population::GiveOthersParsimonyTrees() {
  for (int i = 1; i < size; ++i) {
    Member& individual = current[i];
    engine->ReleaseTreeHolders(*individual.tree);
    const long steps =
        BuildParsimonyTree(individual, *data, *parsimonyPatterns, ActiveConstraints(), random);
    Tree& tree = *individual.tree;
    engine->AssignTreeHolders(tree);
    tree.CheckPolytomies();
    tree.BalanceRoot(engine.get());
    tree.model = individual.model.get();
    individual.dirty = true;
    // No longer individual 0's topology: offspring must not take its trees as donors.
    individual.topologyGroup = -1;
    Screen().Print("parsimony starting tree %d: score %ld", i + 1, steps);
    if (options.refinestart) {
      // Branch lengths only: the model the first individual's passes found serves them all.
      OptimizeStartingSolution(*engine, individual, false, adaptation->precision);
      individual.score = engine->Score(tree, 0);
      individual.dirty = false;
      if (engine->MemoryLevel() > 0) engine->ClearTempReservations(tree);
      Screen().Print("lnL after optimization: %.4f", individual.score);
    }
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
  }
  parsimonyPatterns.reset();
}

}  // namespace tovek
