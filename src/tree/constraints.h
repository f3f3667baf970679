#ifndef TOVEK_TREE_CONSTRAINTS_H
#define TOVEK_TREE_CONSTRAINTS_H

#include <string>
#include <vector>

#include "tree/bipartition.h"
#include "tree/tree.h"

namespace tovek {

class HKYData;
class VornConfig;

// A split every tree of the search must contain (positive) or must not contain (negative).
struct Constraint {
  // Standardized (holds taxon 1); both sides have at least two taxa.
  Bipartition split;
  bool positive = true;
};

// The constraint file: one constraint per line (CR, LF or CR LF ends a line; lines that are
// empty or hold only blanks are skipped). A line is '+' or '-' followed by either a mask of exactly
// one character per taxon ('*' puts the taxon in the split, any other character leaves it out; the
// first must be '.' or '*') or a tree description starting with '(' (numbers, or names when the
// line holds a letter; polytomies allowed), each of whose internal branches becomes a constraint
// of the line's sign. A constraint tree must name every taxon. The result is either any number of
// mutually compatible positive splits or one negative split; anything else raises ErrorException.
// fileName only appears in messages.
std::vector<Constraint> ReadConstraints(const std::string& text, const HKYData& data,
                                        const std::string& fileName);

// Reads the file named by settings.constraintfile ("" or "none": no constraints) and makes its
// constraints the run's (see SetConstraints). data must outlive the constraints.
void LoadConstraints(const VornConfig& settings, const HKYData& data);

// The run's constraints, in loading order; empty when none were loaded.
const std::vector<Constraint>& LoadedConstraints();

// Makes constraints the run's and, when there are any, installs the topology mutations' candidate
// filter (FilterCandidates). data is remembered for the scratch tree of the negative move test.
void SetConstraints(std::vector<Constraint> constraints, const HKYData& data);
// No constraints, no filter.
void ClearConstraints();

// The loaded constraints are positive splits that fix every internal branch, so no rearrangement
// is admissible; SetConstraints then tells the topology mutations to leave trees alone, and
// LoadConstraints says so on the screen.
bool ConstraintsFixEveryBranch();

// Tests of the random builder for attaching newTip on the branch of branchNode, a node of the
// growing tree. placedSet holds the taxa placed so far, newTip's included; the tree's
// bipartitions are computed and standardized and newTip's is its own standardized singleton.
//
// Positive: every split of the grown tree stays compatible with the constraint restricted to the
// placed taxa (so the constraint can still be met). Negative: the grown tree does not show the
// constraint restricted to the placed taxa whenever both of its sides there have two taxa or more;
// once passed at such a step the split can never come back, and the full split always has two
// taxa on either side, so a finished tree never contains it.
bool PlacementTestPositive(const Tree& tree, const Constraint& constraint,
                           const Bipartition& placedSet, const TreeNode* newTip,
                           const TreeNode* branchNode);
bool PlacementTestNegative(const Tree& tree, const Constraint& constraint,
                           const Bipartition& placedSet, const TreeNode* newTip,
                           const TreeNode* branchNode);

// Whether moving the subtree below cut as the candidate says keeps the tree admissible for the
// constraint. Needs standardized bipartitions. Positive: the split the move creates is compatible
// with it (exact when the tree contains the constraint's split). Negative: the moved tree does not
// contain the split; found from the splits along the path of the move, without making it, when
// the tree lacks the split, and by making the move in one reused scratch tree when it has it.
bool MoveTest(const Tree& tree, const Constraint& constraint, int cutNumber,
              const ReattachCandidate& candidate);

// Removes the gathered candidates of cut that fail the move test of some loaded constraint,
// keeping the order, and lowers candidateCount to match.
void FilterCandidates(Tree& tree, int cutNumber);

// The number (from 1, in loading order) of the first loaded constraint the tree breaks (a positive
// split it lacks, or a negative one it has), or 0. Needs standardized bipartitions.
int FirstBrokenConstraint(const Tree& tree);

// ErrorException unless the loaded constraints were made for trees of taxonCount taxa.
void RequireConstraintsFor(int taxonCount);

}  // namespace tovek

#endif
