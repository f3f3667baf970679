#ifndef TOVEK_TREE_RANDOM_TREE_H
#define TOVEK_TREE_RANDOM_TREE_H

#include "base/random.h"
#include "tree/individual.h"

namespace tovek {

class ConstraintSet;
class HKYData;

// Gives the individual a new tree over every taxon of data, built by random stepwise addition,
// without array handles (the caller assigns them). The tree is not scored. A tree the individual
// held before is destroyed; its handles must have been released.
//
// Draws, in this order for each taxon: the taxon (uniform over those not yet placed); once three
// taxa are placed, the new internal node's length factor GammaMultiplier(100) and then the branch
// to attach to (uniform over the branches placed so far). With constraints (not null, not empty)
// the branch is drawn again until it passes every constraint's placement test, so the finished
// tree satisfies them all.
void BuildRandomTree(Individual& individual, const HKYData& data, ConstraintSet* constraints,
                     RandomGenerator& random);

// Places taxon on a uniformly drawn branch of the growing tree, below the new internal node
// nextInternal (which then advances); the first three taxa form a star at the root.
void AddRandomTaxon(Tree& tree, int taxon, int& nextInternal, RandomGenerator& random);

// The same under the constraints: placedSet (the taxa placed so far) gains taxon, and the
// branch is drawn until it passes the placement test of every constraint. ErrorException when no
// branch of the tree passes (checked once the draws have failed many times over).
void AddRandomTaxonConstrained(Tree& tree, int taxon, int& nextInternal, Bipartition& placedSet,
                               ConstraintSet& constraints, RandomGenerator& random);

// floor(u * count) for a uniform u from the run's generator, drawn again in the rare case that
// rounding gives count itself.
int RandomIndexBelow(int count, RandomGenerator& random);

}  // namespace tovek

#endif
