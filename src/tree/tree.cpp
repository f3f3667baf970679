/*
 * Sets up the node slots of a tree and provides the relinking, taxon-set and checking steps that
 * topology changes rest on. The constructors allocate the nodes once, and AddChild and ReplaceNode
 * then only rewire pointers between them. Rewiring leaves the taxon sets stale, so
 * ComputeBipartitions has to run after it, followed by StandardizeBipartitions, before splits are
 * looked up or compared. The checks walk the attached nodes from the root and throw ErrorException
 * instead of repairing anything.
 */
#include "tree/tree.h"

#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "data/data_matrix.h"
#include "model/deviates.h"
#include "tree/likelihood_service.h"
#include "tree/tree_tuning.h"

namespace tovek {

int TreeNode::ChildCount() const {
  int count = 0;
  for (const TreeNode* c = firstChild; c != nullptr; c = c->nextSibling) ++count;
  return count;
}

// Shared by the public constructors, which differ in how many slots they ask for. The root counts
// as placed from the start, hence one node and no branches.
Tree::Tree(const HKYData& data, int slots) : taxonCount(data.TaxonCount()) {
  if (taxonCount < 3) {
    throw ErrorException("A tree needs at least 3 taxa, but the data matrix has %d!", taxonCount);
  }
  Bipartition::EnsureLayout(taxonCount);
  // Sized before any address is taken: nodes points into storage_, and growing it later would
  // leave every link dangling.
  storage_.resize(slots);
  nodes.resize(slots);
  for (int i = 0; i < slots; ++i) {
    nodes[i] = &storage_[i];
    nodes[i]->number = i;
  }
  // Taxa are numbered from 1 because slot 0 is the root; the matrix rows start at 0.
  for (int t = 1; t <= taxonCount; ++t) {
    nodes[t]->tipEncoding = data.TipEncoding(t - 1);
    nodes[t]->tipEncodingOffsets = data.TipEncodingOffsets(t - 1);
  }
  root = nodes[0];
  tipsPlaced = 0;
  nodesPlaced = 1;
  branchesPlaced = 0;
  slotCount = slots;
  logLikelihood = 0.0;
}

Tree::Tree(const HKYData& data) : Tree(data, 2 * data.TaxonCount() - 2) { root->inTree = true; }

// Asks for one slot more than an unrooted tree needs, since a rooted binary description has n tips
// and n-1 internal nodes: 7 for 4 taxa, against 6 unrooted.
Tree::Tree(const HKYData& data, const std::string& description, bool numberMode,
           bool skipPolytomyCheck)
    : Tree(data, 2 * data.TaxonCount() - 1) {
  ReadDescription(data, description, numberMode);
  if (skipPolytomyCheck) return;
  CheckPolytomies();
  // Unrooted, a base of four or more subtrees is a polytomy too (a rooted description whose
  // collapsed child had three children ends up here).
  if (root->ChildCount() > 3) {
    throw ErrorException(
        "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  }
}

Tree::~Tree() = default;

// Links are translated by node number, so the copy points at this tree's own nodes and never into
// the source. The source's slot count must match the length of nodes, which those numbers index.
void Tree::CopyTopology(const Tree& source) {
  if (source.taxonCount != taxonCount || source.slotCount != static_cast<int>(nodes.size())) {
    throw ErrorException(
        "Cannot copy a tree of %d taxa and %d nodes into one of %d taxa and %d nodes!",
        source.taxonCount, source.slotCount, taxonCount, static_cast<int>(nodes.size()));
  }
  auto mirror = [this](const TreeNode* s) { return s == nullptr ? nullptr : nodes[s->number]; };
  for (int i = 0; i < source.slotCount; ++i) {
    const TreeNode* s = source.nodes[i];
    TreeNode* d = nodes[i];
    d->number = i;
    d->parent = mirror(s->parent);
    d->firstChild = mirror(s->firstChild);
    d->lastChild = mirror(s->lastChild);
    d->nextSibling = mirror(s->nextSibling);
    d->prevSibling = mirror(s->prevSibling);
    d->branchLength = s->branchLength;
    d->inTree = s->inTree;
  }
  root = nodes[0];
  slotCount = source.slotCount;
  nodesPlaced = source.nodesPlaced;
  tipsPlaced = source.tipsPlaced;
  branchesPlaced = source.branchesPlaced;
}

void Tree::CopyBranchLengths(const Tree& source) {
  const int count = source.slotCount < slotCount ? source.slotCount : slotCount;
  // Slot 0 is skipped because the root has no branch.
  for (int i = 1; i < count; ++i) nodes[i]->branchLength = source.nodes[i]->branchLength;
}

void Tree::ScaleAllBranchLengths(double factor) {
  for (int i = 1; i < slotCount; ++i) {
    double length = nodes[i]->branchLength * factor;
    if (length <= minBranchLength) length = minBranchLength;
    if (length >= maxBranchLength) length = maxBranchLength;
    nodes[i]->branchLength = length;
  }
  logLikelihood = -1.0;
}

// Appends node as the last child, bringing its own subtree along. The links of its former parent
// and siblings are not repaired, so an attached node must be unlinked first.
void Tree::AddChild(TreeNode* node, TreeNode* parent) {
  node->parent = parent;
  node->nextSibling = nullptr;
  if (parent->firstChild == nullptr) {
    parent->firstChild = node;
    node->prevSibling = nullptr;
  } else {
    // With a single child lastChild is still null, so the new node is chained behind firstChild.
    TreeNode* previous = parent->lastChild != nullptr ? parent->lastChild : parent->firstChild;
    previous->nextSibling = node;
    node->prevSibling = previous;
    parent->lastChild = node;
  }
  node->inTree = true;
}

// Puts replacement, with whatever hangs below it, in old's position among its siblings. The old
// node keeps its child pointers, even when replacement was one of those children, so a caller that
// reuses it must reset them.
TreeNode* Tree::ReplaceNode(TreeNode* old, TreeNode* replacement) {
  TreeNode* parent = old->parent;
  replacement->parent = parent;
  replacement->nextSibling = old->nextSibling;
  replacement->prevSibling = old->prevSibling;
  if (parent != nullptr) {
    if (parent->firstChild == old) parent->firstChild = replacement;
    if (parent->lastChild == old) parent->lastChild = replacement;
  }
  if (replacement->nextSibling != nullptr) replacement->nextSibling->prevSibling = replacement;
  if (replacement->prevSibling != nullptr) replacement->prevSibling->nextSibling = replacement;
  replacement->inTree = true;
  old->inTree = false;
  old->parent = nullptr;
  old->nextSibling = nullptr;
  old->prevSibling = nullptr;
  return old;
}

// Unlike ForEachPreorder, the walk goes on into the siblings after start and ends on climbing back
// to start's parent. If start is a tip with a next sibling, k = 1 gives that sibling.
TreeNode* Tree::NodeAtPreorderIndex(TreeNode* start, int k) {
  if (start == nullptr || k < 0) return nullptr;
  TreeNode* const stop = start->parent;
  TreeNode* v = start;
  for (int position = 0;; ++position) {
    if (position == k) return v;
    if (v->firstChild != nullptr) {
      v = v->firstChild;
      continue;
    }
    while (v->nextSibling == nullptr) {
      v = v->parent;
      if (v == stop || v == nullptr) return nullptr;
    }
    v = v->nextSibling;
  }
}

// Postorder guarantees that the children's sets are fresh when they are merged. The result is the
// raw set below each node; merging relies on that, so standardizing has to wait until the whole
// pass is done.
void Tree::ComputeBipartitions() {
  ForEachPostorder(root, [](TreeNode* v) {
    if (v->firstChild == nullptr) {
      v->bipartition.SetSingle(v->number);
      return;
    }
    v->bipartition.Clear();
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
      v->bipartition.UnionInto(c->bipartition);
    }
  });
}

void Tree::StandardizeBipartitions() {
  ForEachPostorder(root, [](TreeNode* v) { v->bipartition.Standardize(); });
}

// Climbs from at most two tips instead of scanning all nodes. Both climbs start at a tip's parent
// and stop short of the root, so neither a tip nor the root is returned. Both set and the stored
// bipartitions must be standardized.
TreeNode* Tree::FindNodeWithBipartition(const Bipartition& set) const {
  // Nodes on the path from a taxon of the set hold the raw set below them, which grows upward; off
  // that path (seen from a taxon outside the set) the stored complement shrinks upward.
  const int inside = set.LowestTaxon();
  if (inside != 0) {
    for (TreeNode* v = nodes[inside]->parent; v != nullptr && v->parent != nullptr; v = v->parent) {
      // Sets only grow on the way up, so once one holds a taxon outside the wanted set, no higher
      // node can match.
      if (!set.Contains(v->bipartition)) break;
      if (v->bipartition.Equals(set)) return v;
    }
  }
  const int outside = set.LowestTaxonNotIn();
  if (outside != 0) {
    for (TreeNode* v = nodes[outside]->parent; v != nullptr && v->parent != nullptr;
         v = v->parent) {
      if (!v->bipartition.Contains(set)) break;
      if (v->bipartition.Equals(set)) return v;
    }
  }
  return nullptr;
}

// The test runs one way: this tree may have further splits. Between two complete binary trees of
// the same taxa, which have equally many splits, true means the same topology. Both need
// standardized bipartitions.
bool Tree::ContainsSplitsOf(const Tree& other) const {
  bool all = true;
  TreeNode* otherRoot = other.root;
  for (TreeNode* c = otherRoot->firstChild; c != nullptr && all; c = c->nextSibling) {
    ForEachPreorder(c, [&](TreeNode* v) {
      // The walk cannot be cut short, so after the first miss the remaining visits skip the
      // lookup.
      if (all && v->IsInternal() && FindNodeWithBipartition(v->bipartition) == nullptr) {
        all = false;
      }
    });
  }
  return all;
}

void Tree::CheckPolytomies() const {
  ForEachPreorder(root, [this](TreeNode* v) {
    // With two children the first one's next sibling is lastChild; with one child both are null,
    // so that passes too. A third child breaks the equality. The root is exempt, as it normally
    // has three.
    if (v != root && v->firstChild != nullptr && v->firstChild->nextSibling != v->lastChild) {
      throw ErrorException(
          "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
    }
  });
}

void Tree::RequireCompleteTree() const {
  std::vector<int> seen(slotCount, 0);
  int attached = 0;
  ForEachPreorder(root, [&](TreeNode* v) {
    if (v->number >= 0 && v->number < slotCount) ++seen[v->number];
    ++attached;
    if (v == root) return;
    const int children = v->ChildCount();
    if (children > 2) {
      throw ErrorException(
          "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
    }
    if (children == 1) {
      throw ErrorException("Tree description has a subtree of a single element (node %d)!",
                           v->number);
    }
  });
  for (int t = 1; t <= taxonCount; ++t) {
    if (seen[t] != 1) throw ErrorException("Tree description does not contain taxon %d!", t);
  }
  const int rootChildren = root->ChildCount();
  if (rootChildren != 3) {
    throw ErrorException(
        "Tree description has %d subtrees at its base; an unrooted binary tree has 3!",
        rootChildren);
  }
  // Catches what the earlier checks let through, such as a childless node whose number is not a
  // taxon, or a slot left unattached.
  if (attached != slotCount) {
    throw ErrorException("Tree description has %d nodes; a binary tree of %d taxa has %d!",
                         attached, taxonCount, slotCount);
  }
}

void Tree::RecountPlaced() {
  nodesPlaced = 0;
  tipsPlaced = 0;
  ForEachPreorder(root, [this](TreeNode* v) {
    ++nodesPlaced;
    if (v->number >= 1 && v->number <= taxonCount) ++tipsPlaced;
  });
  // Each attached node except the root carries one branch: a complete tree of 4 taxa has 6 nodes
  // and 5 branches.
  branchesPlaced = nodesPlaced - 1;
}

}  // namespace tovek
