/*
 * Builds a starting tree by adding taxa one at a time where they cost the fewest parsimony steps.
 * Once three taxa hang from the root, every round draws a taxon, lists the branches the
 * constraints allow, refreshes the Fitch vectors, prices the tip on each candidate and splices it
 * in. A branch is named by the node at its lower end. The vectors describe the tree as of the last
 * Update, so each insertion makes them stale.
 */
#include "tree/parsimony_tree.h"

#include <climits>
#include <memory>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"
#include "tree/likelihood_service.h"
#include "tree/constraints.h"
#include "tree/parsimony.h"
#include "tree/random_tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// Fitch vectors of both sides of every branch of a growing tree: below[v] for the taxa under v,
// above[v] for all the others. A new taxon on v's branch then costs the steps between its tip and
// Fitch's set of the two, whatever the rest of the tree looks like.
class BranchVectors {
 public:
  // Takes one slot per node number. The stores must keep their size afterwards, because below_
  // holds pointers into belowStore_; patterns is held by reference and must outlive the object.
  BranchVectors(const ParsimonyPatterns& patterns, int slots)
      : patterns_(patterns),
        words_(static_cast<size_t>(patterns.VectorWords())),
        belowStore_(words_ * static_cast<size_t>(slots)),
        aboveStore_(words_ * static_cast<size_t>(slots)),
        below_(static_cast<size_t>(slots), nullptr) {}

  // Recomputes every vector; the root must have three children.
  void Update(const Tree& tree) {
    // Postorder has the children's vectors ready before their parent's. Internal nodes are read as
    // having exactly two children, first and last; the root is left out because it has no branch.
    ForEachPostorder(tree.root, [&](TreeNode* v) {
      if (v == tree.root) return;
      if (v->IsTip()) {
        below_[v->number] = patterns_.Tip(v->number);
        return;
      }
      uint64_t* out = Below(v->number);
      patterns_.Join(below_[v->firstChild->number], below_[v->lastChild->number], out);
      below_[v->number] = out;
    });
    TreeNode* a = tree.root->firstChild;
    TreeNode* b = a->nextSibling;
    TreeNode* c = b->nextSibling;
    patterns_.Join(below_[b->number], below_[c->number], Above(a->number));
    patterns_.Join(below_[a->number], below_[c->number], Above(b->number));
    patterns_.Join(below_[a->number], below_[b->number], Above(c->number));
    // Going down, a child's far side is its parent's far side joined with its sibling, so the
    // parent's above vector must exist first. The costs Join returns are not needed here.
    ForEachPreorder(tree.root, [&](TreeNode* v) {
      if (v == tree.root || v->IsTip()) return;
      TreeNode* first = v->firstChild;
      TreeNode* last = v->lastChild;
      patterns_.Join(Above(v->number), below_[last->number], Above(first->number));
      patterns_.Join(Above(v->number), below_[first->number], Above(last->number));
    });
  }

  long Cost(const TreeNode* branch, const uint64_t* tip, long bound) const {
    return patterns_.InsertionCost(below_[branch->number], AboveConst(branch->number), tip, bound);
  }

 private:
  uint64_t* Below(int node) { return belowStore_.data() + words_ * static_cast<size_t>(node); }
  uint64_t* Above(int node) { return aboveStore_.data() + words_ * static_cast<size_t>(node); }
  const uint64_t* AboveConst(int node) const {
    return aboveStore_.data() + words_ * static_cast<size_t>(node);
  }

  const ParsimonyPatterns& patterns_;
  size_t words_;
  std::vector<uint64_t> belowStore_;
  std::vector<uint64_t> aboveStore_;
  std::vector<const uint64_t*> below_;
};

void AttachToRoot(Tree& tree, TreeNode* tip) {
  Tree::AddChild(tip, tree.root);
  ++tree.branchesPlaced;
  ++tree.nodesPlaced;
  ++tree.tipsPlaced;
}

// The next free internal node takes branchNode's place, with the tip and branchNode below it.
void InsertOnBranch(Tree& tree, TreeNode* tip, TreeNode* branchNode, int& nextInternal) {
  TreeNode* joint = tree.nodes[nextInternal++];
  joint->branchLength = defaultBranchLength;
  joint->firstChild = nullptr;
  joint->lastChild = nullptr;
  Tree::AddChild(tip, joint);
  // Runs while branchNode is still in its old place; once moved below joint, branchNode would no
  // longer mark where joint belongs.
  Tree::ReplaceNode(branchNode, joint);
  Tree::AddChild(branchNode, joint);
  tree.branchesPlaced += 2;
  tree.nodesPlaced += 2;
  ++tree.tipsPlaced;
}

// The branches where the tip may go: all of them, or those passing every constraint's test.
std::vector<TreeNode*> CandidateBranches(Tree& tree, TreeNode* tip, const Bipartition& placedSet,
                                         ConstraintSet* constraints) {
  const bool constrained = constraints != nullptr;
  std::vector<TreeNode*> branches;
  if (constrained) {
    // The last insertion changed the tree, so its splits are computed again. The tip is not
    // attached yet and gets its own set by hand, while placedSet already contains it.
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
    tip->bipartition.SetSingle(tip->number);
    tip->bipartition.Standardize();
  }
  ForEachPreorder(tree.root, [&](TreeNode* v) {
    if (v == tree.root) return;
    if (constrained) {
      for (const Constraint& c : constraints->list()) {
        const bool pass = c.positive
                              ? constraints->PlacementTestPositive(tree, c, placedSet, tip, v)
                              : constraints->PlacementTestNegative(tree, c, placedSet, tip, v);
        if (!pass) return;
      }
    }
    branches.push_back(v);
  });
  return branches;
}

}  // namespace

long BuildParsimonyTree(Individual& individual, const HKYData& data,
                        const ParsimonyPatterns& patterns, ConstraintSet* constraints,
                        RandomGenerator& random) {
  const int n = data.TaxonCount();
  auto tree = std::make_unique<Tree>(data);
  if (constraints != nullptr && constraints->empty()) constraints = nullptr;
  const bool constrained = constraints != nullptr;
  if (constrained) constraints->RequireFor(n);
  Bipartition placedSet;
  BranchVectors vectors(patterns, static_cast<int>(tree->nodes.size()));

  std::vector<int> unplaced(n);
  for (int i = 0; i < n; ++i) unplaced[i] = i + 1;
  // Tips are nodes 1 to n. Each taxon after the third uses one internal node, so five taxa take
  // nodes 6 and 7.
  int nextInternal = n + 1;
  std::vector<TreeNode*> best;
  while (!unplaced.empty()) {
    const int position = RandomIndexBelow(static_cast<int>(unplaced.size()), random);
    const int taxon = unplaced[position];
    unplaced[position] = unplaced.back();
    unplaced.pop_back();

    TreeNode* tip = tree->nodes[taxon];
    tip->branchLength = defaultBranchLength;
    tip->nextSibling = nullptr;
    tip->prevSibling = nullptr;
    if (constrained) placedSet.AddTaxon(taxon);
    // Three taxa have a single unrooted shape, so there is nothing to compare yet; BranchVectors
    // needs these three children of the root.
    if (tree->branchesPlaced < 3) {
      AttachToRoot(*tree, tip);
      continue;
    }
    const std::vector<TreeNode*> candidates =
        CandidateBranches(*tree, tip, placedSet, constraints);
    if (candidates.empty()) {
      throw ErrorException(
          "No branch of the parsimony starting tree can take taxon %d without breaking a "
          "constraint!",
          taxon);
    }
    vectors.Update(*tree);
    long lowest = LONG_MAX;
    best.clear();
    const uint64_t* tipVector = patterns.Tip(taxon);
    for (TreeNode* branch : candidates) {
      // With lowest as the bound, a worse branch can stop early: its partial cost already exceeds
      // lowest, which is enough to reject it. Costs of 7, 5, 5 and 9 leave the two branches with 5
      // in best.
      const long cost = vectors.Cost(branch, tipVector, lowest);
      if (cost < lowest) {
        lowest = cost;
        best.clear();
      }
      if (cost == lowest) best.push_back(branch);
    }
    // A single best branch uses no random number, so ties change how many draws a build takes.
    TreeNode* chosen =
        best.size() == 1 ? best[0] : best[RandomIndexBelow(static_cast<int>(best.size()), random)];
    InsertOnBranch(*tree, tip, chosen, nextInternal);
  }

  // Scored before the move, which empties tree. An exception earlier on leaves the individual's
  // former tree in place.
  const long score = ParsimonyScore(*tree, patterns);
  individual.tree = std::move(tree);
  return score;
}

}  // namespace tovek
