#ifndef TOVEK_LIKELIHOOD_BRANCH_PASSES_H
#define TOVEK_LIKELIHOOD_BRANCH_PASSES_H

namespace tovek {

class BranchOptimizer;
class Tree;

// One pass over every branch of the tree in which each branch is brought to its own optimum (given
// the others): Newton steps from the branch's sum table until a step would gain less than
// `tolerance`. Forward passes visit the branches in preorder from the root's children; backward
// passes in the reverse order, so that alternating passes carry a change both ways through the
// tree. Returns the summed gain the quadratic model predicts. Clears lengthOptimized first.
double ConvergeAllBranches(BranchOptimizer& optimizer, Tree& tree, double tolerance, bool backward);

}  // namespace tovek

#endif
