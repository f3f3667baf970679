/*
 * Passes the tree operations' requests about likelihood array handles on to one process-wide pool.
 * The free functions ask Current() at each call, so a newly installed pool takes effect with the
 * next request. With none installed, a fallback answers with the base class's bodies plus two of
 * its own: it moves handle numbers between trees or resets them, and marks scores as out of date
 * with -1.
 */
#include "tree/array_holder_pool.h"

#include <stdexcept>

#include "tree/tree.h"

namespace tovek {

namespace {

// Not owned: whoever installs a pool must install null or another one before destroying it, since
// Current() dereferences this pointer.
ArrayHolderPool* installedPool = nullptr;

// With 4 taxa, slots 0, 5, 6 and up qualify and 1 to 4 do not, so copying and releasing leave the
// handles of slots 1 to 4 alone.
bool IsInternalSlot(const Tree& tree, int i) { return i == 0 || i > tree.taxonCount; }

// What the operations do when no engine is installed.
class DetachedPool final : public ArrayHolderPool {
 public:
  int MakeHolderDirty(int handle) override { return handle; }
  void MakeTreeDirty(Tree& tree) override { tree.logLikelihood = -1.0; }
};

ArrayHolderPool& Current() {
  static DetachedPool detached;
  return installedPool != nullptr ? *installedPool : detached;
}

}  // namespace

ArrayHolderPool::~ArrayHolderPool() = default;

int ArrayHolderPool::MemoryLevel() const { return 0; }

void ArrayHolderPool::AssignTreeHolders(Tree&) {}

// Copies handle numbers, not arrays, so both trees refer to the same ones afterwards. The smaller
// slot count bounds the loop, and the target's taxon count decides which slots are internal in
// both.
void ArrayHolderPool::CopyTreeHolders(Tree& tree, const Tree& source, bool) {
  const int count = tree.slotCount < source.slotCount ? tree.slotCount : source.slotCount;
  for (int i = 0; i < count; ++i) {
    if (!IsInternalSlot(tree, i)) continue;
    tree.nodes[i]->arrayBelow = source.nodes[i]->arrayBelow;
    tree.nodes[i]->arrayTowardFirst = source.nodes[i]->arrayTowardFirst;
    tree.nodes[i]->arrayTowardLast = source.nodes[i]->arrayTowardLast;
  }
}

// Only forgets the handles, -1 standing for none; no pool is told.
void ArrayHolderPool::ReleaseTreeHolders(Tree& tree) {
  for (int i = 0; i < tree.slotCount; ++i) {
    if (!IsInternalSlot(tree, i)) continue;
    tree.nodes[i]->arrayBelow = -1;
    tree.nodes[i]->arrayTowardFirst = -1;
    tree.nodes[i]->arrayTowardLast = -1;
  }
}

void ArrayHolderPool::ReserveBestArrays(const Tree&) {}

void ArrayHolderPool::UnreserveArrays(const Tree&) {}

void ArrayHolderPool::DropUnsharedArrays(const Tree&) {}

void ArrayHolderPool::ClearTempReservations(const Tree&) {}

// There is no meaningful value without an engine, so this throws instead of returning a number
// that could pass for a score.
double ArrayHolderPool::Score(Tree&, int) {
  throw std::logic_error("Score: no likelihood engine is installed");
}

void ArrayHolderPool::SweepDirtyFrom(Tree& tree, TreeNode*, TreeNode*) {
  tree.logLikelihood = -1.0;
}

void ArrayHolderPool::OptimizeAroundChange(Tree&, TreeNode*, TreeNode*, double) {}

void InstallArrayHolderPool(ArrayHolderPool* pool) { installedPool = pool; }

ArrayHolderPool* InstalledArrayHolderPool() { return installedPool; }

int MemoryLevel() { return Current().MemoryLevel(); }

int MakeHolderDirty(int handle) {
  // Negative handles are answered here and do not reach the pool.
  if (handle < 0) return handle;
  return Current().MakeHolderDirty(handle);
}

void MakeTreeDirty(Tree& tree) {
  Current().MakeTreeDirty(tree);
  // Set again after the call, so the old score is dropped whatever the pool's own method does.
  tree.logLikelihood = -1.0;
}

void AssignTreeHolders(Tree& tree) { Current().AssignTreeHolders(tree); }

void CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld) {
  Current().CopyTreeHolders(tree, source, releaseOld);
}

void ReleaseTreeHolders(Tree& tree) { Current().ReleaseTreeHolders(tree); }

void ReserveBestArrays(const Tree& tree) { Current().ReserveBestArrays(tree); }

void UnreserveArrays(const Tree& tree) { Current().UnreserveArrays(tree); }

void DropUnsharedArrays(const Tree& tree) { Current().DropUnsharedArrays(tree); }

void ClearTempReservations(const Tree& tree) { Current().ClearTempReservations(tree); }

double Score(Tree& tree, int nodeNumber) { return Current().Score(tree, nodeNumber); }

void SweepDirtyFrom(Tree& tree, TreeNode* node, TreeNode* from) {
  Current().SweepDirtyFrom(tree, node, from);
}

void OptimizeBranchesAroundChange(Tree& tree, TreeNode* node, TreeNode* second, double precision) {
  Current().OptimizeAroundChange(tree, node, second, precision);
}

}  // namespace tovek
