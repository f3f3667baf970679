#ifndef TOVEK_TREE_TREE_TUNING_H
#define TOVEK_TREE_TREE_TUNING_H

// Limits of the tree layer: branch lengths and the redraw caps of the tree moves.
namespace tovek {

// Branch lengths, in expected substitutions per site.
constexpr double defaultBranchLength = 0.05;
constexpr double minBranchLength = 1e-8;
constexpr double maxBranchLength = 10.0;

// Mutations: failed cut-node draws per branch after which a topology mutation checks whether any
// cut node can move at all, and redraws of the number of branches a branch-length mutation
// changes before it settles for one.
constexpr int kTopologyCutDrawsPerBranch = 4;
constexpr int kBranchCountMaxDraws = 100000;

// Random starting trees under constraints: draws of the attachment branch per branch of the
// growing tree after which the builder checks that some branch can take the taxon at all.
constexpr int kConstrainedPlacementDrawsPerBranch = 4;

}  // namespace tovek

#endif
