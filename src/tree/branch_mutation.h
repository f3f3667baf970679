#ifndef TOVEK_TREE_BRANCH_MUTATION_H
#define TOVEK_TREE_BRANCH_MUTATION_H

#include "tree/tree.h"

namespace tovek {

// Perturbs branch lengths by gamma multipliers of mean 1 (shape gammashapebrlen): on about one call
// in twenty the whole tree is scaled by one factor, otherwise a binomial number of branches (mean
// meanbrlenmuts, at least 1) each get a factor of their own; the same branch may be drawn twice.
// Lengths are clamped to [minBranchLength, maxBranchLength]; what they feed is made dirty and the
// tree's score becomes -1. Returns the number of branches changed, never 0.
int MutateBranchLengths(Tree& tree);

}  // namespace tovek

#endif
