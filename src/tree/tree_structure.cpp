#include <algorithm>
#include <utility>
#include <vector>

#include "tree/likelihood_service.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// Takes node out of its parent's child list; a parent left with one child has no lastChild.
void Unlink(TreeNode* node) {
  TreeNode* parent = node->parent;
  if (node->prevSibling != nullptr) {
    node->prevSibling->nextSibling = node->nextSibling;
  } else if (parent != nullptr) {
    parent->firstChild = node->nextSibling;
  }
  if (node->nextSibling != nullptr) node->nextSibling->prevSibling = node->prevSibling;
  if (parent != nullptr) {
    if (parent->lastChild == node) parent->lastChild = node->prevSibling;
    if (parent->lastChild == parent->firstChild) parent->lastChild = nullptr;
  }
  node->parent = nullptr;
  node->nextSibling = nullptr;
  node->prevSibling = nullptr;
}

void ClearLinks(TreeNode* node) {
  node->firstChild = nullptr;
  node->lastChild = nullptr;
  node->nextSibling = nullptr;
  node->prevSibling = nullptr;
  node->parent = nullptr;
}

}  // namespace

void Tree::CollapseTwoChildRoot() {
  TreeNode* first = root->firstChild;
  TreeNode* last = root->lastChild;
  if (first == nullptr || last == nullptr || first->nextSibling != last) return;
  TreeNode* removed;
  if (first->IsInternal()) {
    removed = first;
    last->branchLength = std::min(last->branchLength + first->branchLength, maxBranchLength);
    // The first child's children take its place, in order, before the last child.
    std::vector<TreeNode*> children;
    for (TreeNode* c = first->firstChild; c != nullptr; c = c->nextSibling) children.push_back(c);
    root->firstChild = nullptr;
    root->lastChild = nullptr;
    last->prevSibling = nullptr;
    for (TreeNode* c : children) AddChild(c, root);
    AddChild(last, root);
  } else if (last->IsInternal()) {
    removed = last;
    first->branchLength = std::min(first->branchLength + last->branchLength, maxBranchLength);
    std::vector<TreeNode*> children;
    for (TreeNode* c = last->firstChild; c != nullptr; c = c->nextSibling) children.push_back(c);
    first->nextSibling = nullptr;
    root->lastChild = nullptr;
    for (TreeNode* c : children) AddChild(c, root);
  } else {
    return;  // two tips: nothing to collapse
  }
  ClearLinks(removed);
  removed->inTree = false;
  SortNodeSlots();
  RemoveNodeSlot(removed->number);
  --branchesPlaced;
}

void Tree::RemoveNodeSlot(int k) {
  if (k <= 0 || k >= slotCount) return;
  TreeNode* gone = nodes[k];
  ClearLinks(gone);
  gone->inTree = false;
  nodes.erase(nodes.begin() + k);
  for (int i = k; i < static_cast<int>(nodes.size()); ++i) nodes[i]->number = i;
  --slotCount;
  --nodesPlaced;
}

void Tree::SortNodeSlots() {
  for (int i = taxonCount + 1; i < slotCount; ++i) {
    while (nodes[i]->number != i) {
      const int j = nodes[i]->number;
      // A number that no slot can take, or one held twice, would never settle.
      if (j <= taxonCount || j >= slotCount || nodes[j]->number == j) break;
      std::swap(nodes[i], nodes[j]);
    }
  }
}

void Tree::RerootAtChild(TreeNode* child, LikelihoodService* likelihood) {
  if (child == nullptr || child->parent != root || child->firstChild == nullptr ||
      child->lastChild == nullptr) {
    return;
  }
  TreeNode* old = root;
  const int childNumber = child->number;
  const double childLength = child->branchLength;
  Unlink(child);

  // The old root goes between the child's two children.
  TreeNode* first = child->firstChild;
  TreeNode* last = child->lastChild;
  first->nextSibling = old;
  old->prevSibling = first;
  old->nextSibling = last;
  last->prevSibling = old;
  old->parent = child;
  old->branchLength = childLength;
  child->branchLength = -1.0;

  std::swap(old->arrayBelow, child->arrayBelow);
  std::swap(old->arrayTowardFirst, child->arrayTowardFirst);
  std::swap(old->arrayTowardLast, child->arrayTowardLast);
  // Standardized sets name splits, and the split on the moved branch is unchanged; the new root
  // takes the full set.
  std::swap(old->bipartition.words, child->bipartition.words);
  child->number = 0;
  old->number = childNumber;
  nodes[0] = child;
  nodes[childNumber] = old;
  root = child;

  child->arrayBelow = DirtiedHandle(likelihood, child->arrayBelow);
  old->arrayBelow = DirtiedHandle(likelihood, old->arrayBelow);
}

void Tree::BalanceRoot(LikelihoodService* likelihood) {
  // Nodes in each subtree, the node itself included, indexed by number.
  std::vector<int> size(slotCount, 1);
  ForEachPostorder(root, [&size](TreeNode* v) {
    int total = 1;
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
      total += size[c->number];
    }
    size[v->number] = total;
  });
  // Each step strictly shrinks the largest root subtree; the cap only guards a damaged tree.
  for (int step = 0; step < slotCount; ++step) {
    TreeNode* child[3];
    child[0] = root->firstChild;
    child[1] = child[0] != nullptr ? child[0]->nextSibling : nullptr;
    child[2] = root->lastChild;
    if (child[1] == nullptr || child[2] == nullptr || child[1]->nextSibling != child[2]) return;
    int below[3];
    for (int i = 0; i < 3; ++i) below[i] = size[child[i]->number] - 1;
    int cost[3];
    for (int i = 0; i < 3; ++i) {
      cost[i] = (below[0] + below[1] + below[2] - below[i]) - below[i] + 2;
    }
    if (cost[0] >= 0 && cost[1] >= 0 && cost[2] >= 0) return;
    int move = 2;
    if (cost[0] < cost[1] && cost[0] < cost[2]) {
      move = 0;
    } else if (cost[1] < cost[0] && cost[1] < cost[2]) {
      move = 1;
    }
    TreeNode* target = child[move];
    if (target->IsTip()) return;
    TreeNode* old = root;
    RerootAtChild(target, likelihood);
    int total = 1;
    for (const TreeNode* c = old->firstChild; c != nullptr; c = c->nextSibling) {
      total += size[c->number];
    }
    size[old->number] = total;
    size[0] = slotCount;
  }
}

}  // namespace tovek
