/*
 * Default behaviour for callers without conditional likelihood arrays: handles are plain integers
 * that are copied or reset to -1, the protection and optimization hooks do nothing, and scoring
 * throws. An engine overrides whatever needs real arrays.
 */
#include "tree/likelihood_service.h"

#include <stdexcept>

#include "tree/tree.h"

namespace tovek {

namespace {

// Slot 0 is the root and slots 1 to taxonCount are tips, so with 10 taxa the internal slots are 0
// and 11 upward.
bool IsInternalSlot(const Tree& tree, int i) { return i == 0 || i > tree.taxonCount; }

}  // namespace

LikelihoodService::~LikelihoodService() = default;

int LikelihoodService::MemoryLevel() const { return 0; }

void LikelihoodService::AssignTreeHolders(Tree&) {}

void LikelihoodService::CopyTreeHolders(Tree& tree, const Tree& source, bool) {
  CopyHandleNumbers(tree, source);
}

void LikelihoodService::CopyHandleNumbers(Tree& tree, const Tree& source) {
  // The trees may differ in slot count, so only the slots both have are visited.
  const int count = tree.slotCount < source.slotCount ? tree.slotCount : source.slotCount;
  for (int i = 0; i < count; ++i) {
    if (!IsInternalSlot(tree, i)) continue;
    tree.nodes[i]->arrayBelow = source.nodes[i]->arrayBelow;
    tree.nodes[i]->arrayTowardFirst = source.nodes[i]->arrayTowardFirst;
    tree.nodes[i]->arrayTowardLast = source.nodes[i]->arrayTowardLast;
  }
}

void LikelihoodService::ReleaseTreeHolders(Tree& tree) {
  for (int i = 0; i < tree.slotCount; ++i) {
    if (!IsInternalSlot(tree, i)) continue;
    tree.nodes[i]->arrayBelow = -1;
    tree.nodes[i]->arrayTowardFirst = -1;
    tree.nodes[i]->arrayTowardLast = -1;
  }
}

void LikelihoodService::ReserveBestArrays(const Tree&) {}

void LikelihoodService::UnreserveArrays(const Tree&) {}

void LikelihoodService::DropUnsharedArrays(const Tree&) {}

void LikelihoodService::ClearTempReservations(const Tree&) {}

double LikelihoodService::Score(Tree&, int) {
  throw std::logic_error("Score: no likelihood engine to score with");
}

void LikelihoodService::SweepDirtyFrom(Tree& tree, TreeNode*, TreeNode*) {
  // A logLikelihood of -1 marks the tree as unscored.
  tree.logLikelihood = -1.0;
}

void LikelihoodService::OptimizeAroundChange(Tree&, TreeNode*, TreeNode*, double) {}

}  // namespace tovek
