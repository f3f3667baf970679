#ifndef TOVEK_LIKELIHOOD_STARTING_OPTIMIZATION_H
#define TOVEK_LIKELIHOOD_STARTING_OPTIMIZATION_H

namespace tovek {

class Individual;
class LikelihoodEngine;
class Tree;

// The passes that improve the starting individual before the search: all branch lengths, then
// the scale of the whole tree, then (when optimizeModel is set and the model has gamma-shaped
// rate categories whose shape may change) the gamma shape, until a pass gains no more than
// precision. Each pass is reported through the screen logger. Works on the engine's arrays;
// leaves the individual dirty, all of its tree's arrays dirty and the re-optimization list empty.
// A precision of 999.9 or more skips the passes.
void OptimizeStartingSolution(LikelihoodEngine& engine, Individual& individual, bool optimizeModel,
                              double precision);

// The gain from multiplying all branch lengths by one factor, found by Newton steps on finite
// differences of the log-likelihood. The tree keeps the last factor tried.
double OptimizeTreeScale(LikelihoodEngine& engine, Tree& tree, double precision);

// The gain from changing the gamma shape of the tree's model, found the same way.
double OptimizeAlpha(LikelihoodEngine& engine, Tree& tree);

}  // namespace tovek

#endif
