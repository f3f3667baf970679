#ifndef TOVEK_TREE_TREE_H
#define TOVEK_TREE_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tree/bipartition.h"
#include "tree/likelihood_service.h"
#include "tree/tree_tuning.h"

namespace tovek {

class HKYData;
class Model;

// One node slot of a tree. Links are pointers to nodes of the same tree; a node with one child has
// only firstChild set (lastChild stays null until the second child arrives).
struct TreeNode {
  TreeNode* firstChild = nullptr;
  TreeNode* lastChild = nullptr;
  TreeNode* nextSibling = nullptr;
  TreeNode* prevSibling = nullptr;
  TreeNode* parent = nullptr;
  int32_t number = 0;
  // Handles of the conditional likelihood arrays (indices into the pool's holders), -1 for none.
  int32_t arrayBelow = -1;
  int32_t arrayTowardFirst = -1;
  int32_t arrayTowardLast = -1;
  // Length of the branch to the parent; meaningless for the root.
  double branchLength = 0.0;
  bool inTree = false;
  // Owned by branch-length optimization; the structural code leaves it alone.
  bool lengthOptimized = false;
  // Taxa below the node, standardized outside the topology operations.
  Bipartition bipartition;
  // Tips only: the taxon's tip encoding and offsets in the data matrix (borrowed).
  const unsigned char* tipEncoding = nullptr;
  const int* tipEncodingOffsets = nullptr;

  bool IsTip() const { return firstChild == nullptr; }
  bool IsInternal() const { return firstChild != nullptr; }
  int ChildCount() const;
};

// One reattachment point gathered by the topology mutations.
struct ReattachCandidate {
  uint16_t target = 0;
  uint16_t distance = 0;
  float pathLength = 0.0f;
  double weight = 0.0;
  float cumulative = 0.0f;
  bool inSubtree = false;
};

// An unrooted binary tree over the n taxa of the data matrix, stored rooted at slot 0 (three
// children) in 2n-2 fixed node slots: tips 1..n, other internal nodes n+1..2n-3. A node's number is
// its slot. Nodes are preallocated once; topology changes only relink them, and moving a node to
// another slot moves the slot pointer, so node pointers stay valid for the life of the tree.
class Tree {
 public:
  // 2n-2 empty slots; tips get the data matrix's tip encodings; the root is attached. Sets the
  // bipartition layout for n unless it is already set for n. ErrorException for fewer than 3 taxa.
  explicit Tree(const HKYData& data);
  // Reads a tree description (numbers or names); see tree_reader.cpp for the grammar.
  // ErrorException on text the reader cannot use.
  Tree(const HKYData& data, const std::string& description, bool numberMode,
       bool skipPolytomyCheck);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // Array handles are not released here; their owner releases them first.
  ~Tree();

  // Links, branch lengths and attachment of every slot, and the builder counters, from a tree over
  // the same taxa. Bipartitions, handles, score and model are left to the caller.
  void CopyTopology(const Tree& source);
  // Branch lengths of slots 1..slotCount-1 from a tree of the same topology.
  void CopyBranchLengths(const Tree& source);
  // Multiplies every branch length by factor, clamps to [minBranchLength, maxBranchLength] and
  // invalidates the score; the caller makes the arrays dirty.
  void ScaleAllBranchLengths(double factor);

  // Link helpers; none touches lengths, handles or bipartitions.
  static void AddChild(TreeNode* node, TreeNode* parent);
  static TreeNode* ReplaceNode(TreeNode* old, TreeNode* replacement);
  // The node at zero-based preorder position k from start along start's sibling chain; null when
  // there are fewer nodes.
  static TreeNode* NodeAtPreorderIndex(TreeNode* start, int k);

  void ComputeBipartitions();
  void StandardizeBipartitions();
  // The non-tip, non-root node whose standardized bipartition equals set, or null.
  TreeNode* FindNodeWithBipartition(const Bipartition& set) const;
  // Every internal non-root split of other is a split of this tree.
  bool ContainsSplitsOf(const Tree& other) const;

  void CollapseTwoChildRoot();
  void RemoveNodeSlot(int k);
  void SortNodeSlots();
  // The root moves to one of its internal children; the two nodes' below arrays are made dirty
  // through likelihood (null: handles are left alone).
  void RerootAtChild(TreeNode* child, LikelihoodService* likelihood);
  void BalanceRoot(LikelihoodService* likelihood);
  // "Input tree has polytomies!!  See FAQ for suggestions on avoiding this."
  void CheckPolytomies() const;
  // ErrorException unless this is a complete binary tree: every taxon attached exactly once, a
  // root of three children, every other internal node with two, every slot in use. Callers that
  // need a full tree (starting trees, checkpoints) run it after reading.
  void RequireCompleteTree() const;

  // Appends the description of node's subtree (numbers only, lengths "%.8lf"); without ';'.
  void WriteDescription(const TreeNode* node, std::string& out, bool withNodeNumbers,
                        bool withBranchLengths) const;
  std::string Description(bool withNodeNumbers, bool withBranchLengths) const;

  int32_t taxonCount = 0;
  int32_t tipsPlaced = 0;
  int32_t nodesPlaced = 0;
  int32_t branchesPlaced = 0;
  int32_t slotCount = 0;
  // Exactly -1 while unscored since the last change.
  double logLikelihood = 0.0;
  Model* model = nullptr;
  TreeNode* root = nullptr;
  // The slots, indexed by node number.
  std::vector<TreeNode*> nodes;
  std::vector<ReattachCandidate> candidates;
  int32_t candidateCount = 0;

 private:
  Tree(const HKYData& data, int slots);
  void ReadDescription(const HKYData& data, const std::string& text, bool numberMode);
  // Counts the attached tips, nodes and branches afresh.
  void RecountPlaced();

  // The node objects; `nodes` points into it. Never resized after construction.
  std::vector<TreeNode> storage_;
};

// Stackless walks over the attached subtree of start (start's siblings excluded).
template <typename Visit>
void ForEachPreorder(TreeNode* start, Visit visit) {
  TreeNode* v = start;
  while (true) {
    visit(v);
    if (v->firstChild != nullptr) {
      v = v->firstChild;
      continue;
    }
    while (v != start && v->nextSibling == nullptr) v = v->parent;
    if (v == start) return;
    v = v->nextSibling;
  }
}

// Children before their parent; the visit may not relink the nodes of the walk.
template <typename Visit>
void ForEachPostorder(TreeNode* start, Visit visit) {
  TreeNode* v = start;
  while (v->firstChild != nullptr) v = v->firstChild;
  while (true) {
    visit(v);
    if (v == start) return;
    if (v->nextSibling != nullptr) {
      v = v->nextSibling;
      while (v->firstChild != nullptr) v = v->firstChild;
    } else {
      v = v->parent;
    }
  }
}

}  // namespace tovek

#endif
