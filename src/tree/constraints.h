#ifndef TOVEK_TREE_CONSTRAINTS_H
#define TOVEK_TREE_CONSTRAINTS_H

#include <memory>
#include <string>
#include <vector>

#include "tree/bipartition.h"
#include "tree/topology_mutation.h"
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

// The run's constraints, in loading order (none when the run has no constraint file), and the
// tests that keep the search within them. The topology mutations reach it as their candidate
// filter; the random tree builder and the starting-tree reader get it passed.
class ConstraintSet final : public CandidateFilter {
 public:
  // No constraints.
  ConstraintSet() = default;
  // The constraints over data's taxa; data must outlive the set (it makes the scratch tree of the
  // negative move test).
  ConstraintSet(std::vector<Constraint> constraints, const HKYData& data);
  // Reads the file named by settings.constraintfile ("" or "none": no constraints), saying on the
  // screen that it does, and whether the constraints fix every branch.
  static ConstraintSet Load(const VornConfig& settings, const HKYData& data);
  ConstraintSet(ConstraintSet&&) = default;
  ConstraintSet& operator=(ConstraintSet&&) = default;

  const std::vector<Constraint>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

  // The constraints are positive splits that fix every internal branch, so no rearrangement is
  // admissible.
  bool FixesEveryBranch() const override { return fixesEveryBranch_; }

  // Removes the gathered candidates of cut that fail the move test of some constraint, keeping
  // the order, and lowers candidateCount to match.
  void FilterCandidates(Tree& tree, int cutNumber) override;

  // Tests of the random builder for attaching newTip on the branch of branchNode, a node of the
  // growing tree. placedSet holds the taxa placed so far, newTip's included; the tree's
  // bipartitions are computed and standardized and newTip's is its own standardized singleton.
  //
  // Positive: every split of the grown tree stays compatible with the constraint restricted to
  // the placed taxa (so the constraint can still be met). Negative: the grown tree does not show
  // the constraint restricted to the placed taxa whenever both of its sides there have two taxa or
  // more; once passed at such a step the split can never come back, and the full split always has
  // two taxa on either side, so a finished tree never contains it.
  bool PlacementTestPositive(const Tree& tree, const Constraint& constraint,
                             const Bipartition& placedSet, const TreeNode* newTip,
                             const TreeNode* branchNode);
  bool PlacementTestNegative(const Tree& tree, const Constraint& constraint,
                             const Bipartition& placedSet, const TreeNode* newTip,
                             const TreeNode* branchNode);

  // Whether moving the subtree below cut as the candidate says keeps the tree admissible for the
  // constraint. Needs standardized bipartitions. Positive: the split the move creates is
  // compatible with it (exact when the tree contains the constraint's split). Negative: the moved
  // tree does not contain the split; found from the splits along the path of the move, without
  // making it, when the tree lacks the split, and by making the move in one reused scratch tree
  // when it has it.
  bool MoveTest(const Tree& tree, const Constraint& constraint, int cutNumber,
                const ReattachCandidate& candidate);

  // The number (from 1, in loading order) of the first constraint the tree breaks (a positive
  // split it lacks, or a negative one it has), or 0. Needs standardized bipartitions.
  int FirstBroken(const Tree& tree) const;

  // ErrorException unless the constraints were made for trees of taxonCount taxa.
  void RequireFor(int taxonCount) const;

 private:
  Tree& ScratchTreeFor(const Tree& tree);
  bool ScratchMoveLacksSplit(const Tree& tree, const Bipartition& c, int cutNumber,
                             const ReattachCandidate& candidate);
  bool NegativeMoveTest(const Tree& tree, const Bipartition& c, int cutNumber,
                        const ReattachCandidate& candidate, bool treeHasSplit);
  Bipartition& ScratchSplit();

  std::vector<Constraint> list_;
  int taxonCount_ = 0;
  const HKYData* data_ = nullptr;
  bool fixesEveryBranch_ = false;
  // Reused by every negative move test, so testing a candidate allocates nothing.
  std::unique_ptr<Tree> scratch_;
  Bipartition split_;
};

}  // namespace tovek

#endif
