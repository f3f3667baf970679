#ifndef TOVEK_TREE_ARRAY_HOLDER_POOL_H
#define TOVEK_TREE_ARRAY_HOLDER_POOL_H

namespace tovek {

class Tree;

// What the tree operations need from the pool of conditional likelihood arrays. The likelihood
// engine implements it and installs its pool; until then (and in tests of the tree alone) no pool
// is installed, handles are left as they are and only the tree's score is invalidated.
class ArrayHolderPool {
 public:
  virtual ~ArrayHolderPool();
  // The handle the node holds from now on: the same one, or a fresh one when it was shared.
  virtual int MakeHolderDirty(int handle) = 0;
  // Every handle of the tree made dirty and its logLikelihood set to -1.
  virtual void MakeTreeDirty(Tree& tree) = 0;
};

// The one pool of the run, or null. Not owned here.
void InstallArrayHolderPool(ArrayHolderPool* pool);
ArrayHolderPool* InstalledArrayHolderPool();

// MakeHolderDirty through the installed pool; a handle of -1, or no pool, is returned unchanged.
int MakeHolderDirty(int handle);

}  // namespace tovek

#endif
