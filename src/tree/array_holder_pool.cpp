#include "tree/array_holder_pool.h"

namespace tovek {

namespace {
ArrayHolderPool* installedPool = nullptr;
}  // namespace

ArrayHolderPool::~ArrayHolderPool() = default;

void InstallArrayHolderPool(ArrayHolderPool* pool) { installedPool = pool; }

ArrayHolderPool* InstalledArrayHolderPool() { return installedPool; }

int MakeHolderDirty(int handle) {
  if (installedPool == nullptr || handle < 0) return handle;
  return installedPool->MakeHolderDirty(handle);
}

}  // namespace tovek
