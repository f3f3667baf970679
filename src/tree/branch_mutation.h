#ifndef TOVEK_TREE_BRANCH_MUTATION_H
#define TOVEK_TREE_BRANCH_MUTATION_H

#include "base/random.h"
#include "tree/likelihood_service.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

// How branch-length mutations change lengths.
struct BranchMutationSettings {
  // Shape of the gamma multipliers (gammashapebrlen; larger: factors closer to 1).
  double gammaShape = 1000.0;
  // Expected number of branches one mutation changes (meanbrlenmuts).
  double meanChanges = 5.0;
};

// Perturbs branch lengths by gamma multipliers of mean 1: on about one call in twenty the whole
// tree is scaled by one factor, otherwise a binomial number of branches (at least 1) each get a
// factor of their own; the same branch may be drawn twice. Lengths are clamped to
// [minBranchLength, maxBranchLength]; what they feed is made dirty through likelihood (when given)
// and the tree's score becomes -1. Returns the number of branches changed, never 0.
int MutateBranchLengths(Tree& tree, const BranchMutationSettings& settings,
                        LikelihoodService* likelihood, RandomGenerator& random);

}  // namespace tovek

#endif
