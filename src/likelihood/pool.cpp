/*
 * Hands out likelihood arrays from a fixed stock to the nodes of many trees through small
 * reference-counted holders that nodes name by index. A holder is claimed without an array and
 * gets one when PinFreshArray fills it; a tree copied with CopyTreeHolders shares holders until
 * MakeHolderDirty separates them. When the free list is empty, ReclaimArrays takes arrays back
 * from holders that are neither pinned nor reserved, so a claimed holder can lose its array and
 * must be looked up again through PinIfPresent. Methods call one another while holding the lock
 * from Guard(), so that lock has to be re-enterable.
 */
#include "likelihood/pool.h"

#include <stdexcept>

#include "base/error.h"
#include "tree/tree.h"

namespace tovek {

ConditionalLikelihoodPool::ConditionalLikelihoodPool(int rateCount, int arrayCount, int holderCount,
                                                     int patternCount, int memLevel)
    : rateCount_(rateCount), patternCount_(patternCount), memLevel_(memLevel) {
  if (arrayCount < 0) arrayCount = 0;
  if (holderCount < 0) holderCount = 0;
  arrays_.resize(arrayCount);
  freeArrays_.reserve(arrayCount);
  // Filled backwards so that arrays and holders are handed out in increasing index order.
  for (int i = arrayCount - 1; i >= 0; --i) {
    arrays_[i] = std::make_unique<ConditionalLikelihoodArray>(patternCount, rateCount);
    freeArrays_.push_back(arrays_[i].get());
  }
  holders_.assign(holderCount, ConditionalLikelihoodHolder{});
  pins_.assign(holderCount, 0);
  freeHolders_.reserve(holderCount);
  for (int i = holderCount - 1; i >= 0; --i) freeHolders_.push_back(i);
}

// ReclaimArrays either frees at least one array or throws, so back() is not reached with an empty
// list.
ConditionalLikelihoodArray* ConditionalLikelihoodPool::GetFreeArray() {
  const Lock lock = Guard();
  if (freeArrays_.empty()) ReclaimArrays();
  ConditionalLikelihoodArray* array = freeArrays_.back();
  freeArrays_.pop_back();
  return array;
}

// Pins protect arrays in use at the moment, the two reservation fields those wanted later. While
// concurrent_ is set, a holder with more than one reference is off limits too.
bool ConditionalLikelihoodPool::Eligible(int index, int16_t level) const {
  const ConditionalLikelihoodHolder& h = holders_[index];
  return h.array != nullptr && h.reclaimLevel == level && h.tempReserved == 0 && h.reserved == 0 &&
         pins_[index] == 0 && !(concurrent_ && h.refCount > 1);
}

// The holder stays claimed and keeps its index; only its values are lost. Callers check that the
// array is not null first, or a null would enter the free list.
void ConditionalLikelihoodPool::DropArray(ConditionalLikelihoodHolder& h) {
  freeArrays_.push_back(h.array);
  h.reclaimLevel = kReclaimNone;
  h.array = nullptr;
}

void ConditionalLikelihoodPool::ReclaimArrays() {
  const Lock lock = Guard();
  ++reclaimCount_;
  int taken = 0;
  const int count = holderCount();
  // Toward arrays first: they are the cheapest to do without. At the generous levels a batch is
  // enough; at the tight ones everything unprotected goes.
  for (int i = 0; i < count; ++i) {
    if (Eligible(i, kReclaimToward)) {
      DropArray(holders_[i]);
      ++taken;
    }
    if (memLevel_ < 2 && taken > 50) {
      return;
    }
  }
  // Eleven or more arrays from the first scan spare the second kind entirely.
  if (taken > 10) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (Eligible(i, kReclaimBelow)) {
      DropArray(holders_[i]);
      ++taken;
    }
    // The count carries over from the first scan: after 4 there, at most 16 more are taken here.
    // Equality suffices because the count enters at 10 or less and rises by one.
    if (taken == 20) {
      return;
    }
  }
  if (taken == 0) throw EngineFailure(EngineFailure::Cause::kPoolExhausted);
}

// Callers get an index, which remains good when the table grows. The pin counts grow in step
// because both are looked up by the same index.
int ConditionalLikelihoodPool::ClaimHolder() {
  const Lock lock = Guard();
  if (freeHolders_.empty()) {
    // Holders are small; a table sized for the population can still run short when extra trees
    // (full arrays, scratch copies) hold references, so it grows instead of failing.
    const int index = holderCount();
    holders_.push_back(ConditionalLikelihoodHolder{});
    pins_.push_back(0);
    freeHolders_.push_back(index);
  }
  const int index = freeHolders_.back();
  freeHolders_.pop_back();
  holders_[index].refCount += 1;
  return index;
}

// The last reference returns both holder and array to their free lists; the array goes first,
// since the reset erases the pointer. Throwing on a free holder keeps its index from entering the
// list twice.
void ConditionalLikelihoodPool::ReleaseHolder(int index) {
  const Lock lock = Guard();
  ConditionalLikelihoodHolder& h = holders_[index];
  if (h.refCount <= 0)
    throw std::logic_error("ConditionalLikelihoodPool: release of a free holder");
  if (h.refCount == 1) {
    freeHolders_.push_back(index);
    if (h.array != nullptr) freeArrays_.push_back(h.array);
    h = ConditionalLikelihoodHolder{};
  } else {
    h.refCount -= 1;
    h.tempReserved = 0;
  }
}

// A sole owner keeps its index and loses the array. A shared holder keeps its values for the
// others: with 3 references it drops to 2, and the caller gets an empty holder with 1. The caller
// must store the returned index.
int ConditionalLikelihoodPool::MakeHolderDirty(int index) {
  const Lock lock = Guard();
  ConditionalLikelihoodHolder& h = holders_[index];
  if (h.refCount == 1) {
    if (h.array != nullptr) DropArray(h);
    return index;
  }
  ReleaseHolder(index);
  return ClaimHolder();
}

// Test and pin happen under one lock, so a reclaim cannot take the array in between. A null result
// means no pin was added.
ConditionalLikelihoodArray* ConditionalLikelihoodPool::PinIfPresent(int index) {
  const Lock lock = Guard();
  ConditionalLikelihoodArray* array = holders_[index].array;
  if (array != nullptr) ++pins_[index];
  return array;
}

// The array is not cleared or computed here; the caller must fill it. If nothing can be reclaimed,
// the exception leaves the holder unchanged.
ConditionalLikelihoodArray* ConditionalLikelihoodPool::PinFreshArray(int index,
                                                                     int16_t reclaimLevel) {
  const Lock lock = Guard();
  ConditionalLikelihoodArray* array = GetFreeArray();
  ConditionalLikelihoodHolder& h = holders_[index];
  if (h.array != nullptr) throw std::logic_error("ConditionalLikelihoodPool: holder already filled");
  h.array = array;
  h.reclaimLevel = reclaimLevel;
  ++pins_[index];
  return array;
}

namespace {

// The root, then slots taxonCount+1..slotCount-1.
template <typename Visit>
void ForEachInternal(const Tree& tree, Visit visit) {
  // With taxonCount 5 and slotCount 8 this visits nodes 0, 6 and 7.
  visit(tree.nodes[0]);
  for (int i = tree.taxonCount + 1; i < tree.slotCount; ++i) visit(tree.nodes[i]);
}

template <typename Visit>
void ForEachNonRootInternal(const Tree& tree, Visit visit) {
  for (int i = tree.taxonCount + 1; i < tree.slotCount; ++i) visit(tree.nodes[i]);
}

}  // namespace

// Old handles are overwritten without being released, so the tree must not own holders yet.
void ConditionalLikelihoodPool::AssignTreeHolders(Tree& tree) {
  const Lock lock = Guard();
  ForEachInternal(tree, [&](TreeNode* n) {
    n->arrayBelow = ClaimHolder();
    n->arrayTowardFirst = ClaimHolder();
    n->arrayTowardLast = ClaimHolder();
  });
}

void ConditionalLikelihoodPool::CopyTreeHolders(Tree& tree, const Tree& source, bool releaseOld) {
  const Lock lock = Guard();
  int32_t TreeNode::*const fields[3] = {&TreeNode::arrayBelow, &TreeNode::arrayTowardFirst,
                                        &TreeNode::arrayTowardLast};
  for (int32_t TreeNode::*field : fields) {
    ForEachInternal(tree, [&](TreeNode* n) {
      // Releasing before adding the new reference works even if both trees already share this
      // holder: the source's own reference keeps it alive.
      if (releaseOld && n->*field >= 0) ReleaseHolder(n->*field);
      const int shared = source.nodes[n->number]->*field;
      n->*field = shared;
      if (shared >= 0) holders_[shared].refCount += 1;
    });
  }
}

void ConditionalLikelihoodPool::ReleaseTreeHolders(Tree& tree) {
  const Lock lock = Guard();
  ForEachInternal(tree, [&](TreeNode* n) {
    for (int32_t* handle : {&n->arrayBelow, &n->arrayTowardFirst, &n->arrayTowardLast}) {
      // The handle becomes -1 afterwards, so a second call releases nothing.
      if (*handle >= 0) ReleaseHolder(*handle);
      *handle = -1;
    }
  });
}

void ConditionalLikelihoodPool::MakeTreeDirty(Tree& tree) {
  const Lock lock = Guard();
  ForEachInternal(tree, [&](TreeNode* n) {
    for (int32_t* handle : {&n->arrayBelow, &n->arrayTowardFirst, &n->arrayTowardLast}) {
      if (*handle >= 0) *handle = MakeHolderDirty(*handle);
    }
  });
  tree.logLikelihood = -1.0;
}

void ConditionalLikelihoodPool::ReserveBestArrays(const Tree& tree) {
  const Lock lock = Guard();
  ForEachNonRootInternal(tree, [&](const TreeNode* n) {
    if (n->arrayBelow < 0) return;
    // At the tightest level only the arrays that are expensive to rebuild (two internal
    // children) are kept for the best tree.
    const bool twoInternal = n->firstChild != nullptr && n->firstChild->IsInternal() &&
                             n->lastChild != nullptr && n->lastChild->IsInternal();
    if (memLevel_ == 3 && !twoInternal) return;
    // The flag sits in the holder, so it protects the array for every tree sharing it, and one
    // UnreserveArrays call lifts it for them all.
    holders_[n->arrayBelow].reserved = 1;
  });
}

void ConditionalLikelihoodPool::UnreserveArrays(const Tree& tree) {
  const Lock lock = Guard();
  ForEachNonRootInternal(tree, [&](const TreeNode* n) {
    if (n->arrayBelow < 0) return;
    ConditionalLikelihoodHolder& h = holders_[n->arrayBelow];
    h.reserved = 0;
    // Puts the array within reach of the second scan of ReclaimArrays, whatever level it had
    // before.
    if (memLevel_ > 1) h.reclaimLevel = kReclaimBelow;
  });
}

void ConditionalLikelihoodPool::DropUnsharedArrays(const Tree& tree) {
  const Lock lock = Guard();
  ForEachNonRootInternal(tree, [&](const TreeNode* n) {
    for (int handle : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
      if (handle < 0) continue;
      ConditionalLikelihoodHolder& h = holders_[handle];
      // A shared array stays because another holder of the reference can still use it.
      if (h.refCount == 1 && h.array != nullptr) DropArray(h);
    }
  });
}

void ConditionalLikelihoodPool::ClearTempReservations(const Tree& tree) {
  const Lock lock = Guard();
  ForEachNonRootInternal(tree, [&](const TreeNode* n) {
    // At levels 0 and 1 the reservations on these arrays stay in place.
    if (memLevel_ > 1 && n->arrayBelow >= 0) holders_[n->arrayBelow].tempReserved = 0;
    if (n->arrayTowardLast >= 0) holders_[n->arrayTowardLast].tempReserved = 0;
    if (n->arrayTowardFirst >= 0) holders_[n->arrayTowardFirst].tempReserved = 0;
  });
}

void ConditionalLikelihoodPool::UnshareDirtyHolders(Tree& tree) {
  const Lock lock = Guard();
  ForEachInternal(tree, [&](TreeNode* n) {
    for (int32_t* handle : {&n->arrayBelow, &n->arrayTowardFirst, &n->arrayTowardLast}) {
      if (*handle < 0) continue;
      const ConditionalLikelihoodHolder& h = holders_[*handle];
      // Gives this tree its own holder to fill. If two trees share an empty one, the first call
      // moves one tree away and the other is left as sole owner, so its call changes nothing.
      if (h.array == nullptr && h.refCount > 1) *handle = MakeHolderDirty(*handle);
    }
  });
}

}  // namespace tovek
