#ifndef TOVEK_TREE_LIKELIHOOD_SERVICE_H
#define TOVEK_TREE_LIKELIHOOD_SERVICE_H

namespace tovek {

class Tree;
struct TreeNode;

// What the tree, individual and search code needs from the likelihood engine, without depending
// on it: the array handles of tree nodes (indices of reference-counted holders in the engine's
// pool of conditional likelihood arrays), scoring, making dirty what a change invalidates, and the
// branch optimization after a rearrangement. The search owns one engine and passes it to every
// operation that needs it; tree-only callers (scratch trees, tests of the tree code alone) pass
// null instead. The defaults of the non-pure operations are what makes sense without arrays.
class LikelihoodService {
 public:
  virtual ~LikelihoodService();

  // The handle the node holds from now on: the same one, or a fresh one when it was shared.
  virtual int MakeHolderDirty(int handle) = 0;
  // Every handle of the tree made dirty and its logLikelihood set to -1.
  virtual void MakeTreeDirty(Tree& tree) = 0;

  // The memory level chosen at setup: 0 (keep the most arrays) to 3 (recompute the most).
  // Default 0.
  virtual int MemoryLevel() const;
  // Three fresh holders for every internal node of a new tree. Default: handles stay -1.
  virtual void AssignTreeHolders(Tree& tree);
  // The source's handles shared into a tree of the same numbering (the old ones released first
  // when releaseOld is set). Default: the integers are copied (CopyHandleNumbers).
  virtual void CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld);
  static void CopyHandleNumbers(Tree& tree, const Tree& source);
  // Every handle of the tree released and set to -1.
  virtual void ReleaseTreeHolders(Tree& tree);
  // Protects the best individual's below arrays from reclaiming, and lifts that protection.
  // Default: nothing.
  virtual void ReserveBestArrays(const Tree& tree);
  virtual void UnreserveArrays(const Tree& tree);
  // Returns to the pool the arrays no other tree shares; the score is kept. Default: nothing.
  virtual void DropUnsharedArrays(const Tree& tree);
  // Lifts the temporary protections set while the tree was scored or optimized. Default: nothing.
  virtual void ClearTempReservations(const Tree& tree);

  // Sets (and returns) the tree's logLikelihood under tree.model, computed at node nodeNumber
  // (0, the root, unless the caller knows a cheaper node), recovering from engine failures;
  // ErrorException when recovery is impossible. Default: std::logic_error (nothing to score with).
  virtual double Score(Tree& tree, int nodeNumber);
  // After the branch above node changed (from null), or after a change that reached node from its
  // neighbour `from`: makes dirty every array whose data include the change and sets the tree's
  // logLikelihood to -1. Default: only the latter.
  virtual void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from);

  // After a rearrangement: optimizes the branches around the new attachment point `node` (and
  // around `second`, a further node the move chose, or null) and leaves the tree scored.
  // Default: nothing (no engine, so nothing to optimize with).
  virtual void OptimizeAroundChange(Tree& tree, TreeNode* node, TreeNode* second,
                                    double precision);
};

// The handle a node holds after a change below it: a fresh one from the service when it was
// shared, the same one when there is no service or no handle (-1).
inline int DirtiedHandle(LikelihoodService* likelihood, int handle) {
  return likelihood != nullptr && handle >= 0 ? likelihood->MakeHolderDirty(handle) : handle;
}

}  // namespace tovek

#endif
