#ifndef TOVEK_TREE_PARSIMONY_TREE_H
#define TOVEK_TREE_PARSIMONY_TREE_H

#include "base/random.h"
#include "tree/individual.h"
#include "tree/tree_tuning.h"

namespace tovek {

class ConstraintSet;
class HKYData;
class ParsimonyPatterns;

// Gives the individual a new tree over every taxon, built by stepwise addition under parsimony,
// without array handles (the caller assigns them). The tree is not scored; a tree the individual
// held before is destroyed (its handles must have been released).
//
// The taxa come in a random order, drawn as the random builder draws it (uniform over the taxa not
// yet placed). The first three form a star at the root; every later one goes on the branch where
// it adds the fewest weighted Fitch steps, ties broken by one uniform draw among the best
// branches. With constraints (not null, not empty) only branches passing every constraint's
// placement test are candidates, so the finished tree satisfies them all (ErrorException when no
// branch passes). New branches get defaultBranchLength. Returns the tree's parsimony score.
long BuildParsimonyTree(Individual& individual, const HKYData& data,
                        const ParsimonyPatterns& patterns, ConstraintSet* constraints,
                        RandomGenerator& random);

}  // namespace tovek

#endif
