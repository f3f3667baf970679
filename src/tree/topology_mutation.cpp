#include "tree/topology_mutation.h"

#include <algorithm>
#include <cmath>

#include "tree/likelihood_service.h"
#include "tree/swap_history.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// Appends target at distance unless it is listed already; pathLength continues from base.
void AddCandidate(Tree& tree, const TreeNode* target, int distance, double base, bool inSubtree) {
  const uint16_t number = static_cast<uint16_t>(target->number);
  for (const ReattachCandidate& e : tree.candidates) {
    if (e.target == number) return;
  }
  ReattachCandidate entry;
  entry.target = number;
  entry.distance = static_cast<uint16_t>(distance);
  entry.pathLength = static_cast<float>(base + target->branchLength);
  entry.inSubtree = inSubtree;
  tree.candidates.push_back(entry);
  ++tree.candidateCount;
}

// Index of the first entry of distance d (and of the side asked for) from `from` on, or the
// list's size. Entries are appended in order of distance, side by side.
size_t FirstAtDistance(const Tree& tree, size_t from, int d, bool inSubtree) {
  size_t i = from;
  while (i < tree.candidates.size() &&
         (tree.candidates[i].distance != d || tree.candidates[i].inSubtree != inSubtree)) {
    ++i;
  }
  return i;
}

// Takes node out of its parent's children, keeping lastChild empty when one child is left.
void UnlinkChild(TreeNode* node) {
  TreeNode* parent = node->parent;
  TreeNode* prev = node->prevSibling;
  TreeNode* next = node->nextSibling;
  if (prev != nullptr) {
    prev->nextSibling = next;
  } else {
    parent->firstChild = next;
  }
  if (next != nullptr) {
    next->prevSibling = prev;
  } else {
    parent->lastChild = prev;
  }
  if (parent->lastChild == parent->firstChild) parent->lastChild = nullptr;
  node->parent = nullptr;
  node->prevSibling = nullptr;
  node->nextSibling = nullptr;
}

void DirtyAllHandles(LikelihoodService& likelihood, TreeNode* node) {
  node->arrayBelow = DirtiedHandle(&likelihood, node->arrayBelow);
  node->arrayTowardFirst = DirtiedHandle(&likelihood, node->arrayTowardFirst);
  node->arrayTowardLast = DirtiedHandle(&likelihood, node->arrayTowardLast);
}

// The internal node an ordinary move of cut reuses as the joint at its target, or null.
TreeNode* Connector(const Tree& tree, const TreeNode* cut) {
  TreeNode* parent = cut->parent;
  if (parent != tree.root) return parent;
  TreeNode* first = tree.root->firstChild;
  TreeNode* const order[3] = {first, first->nextSibling, tree.root->lastChild};
  for (TreeNode* child : order) {
    if (child != cut && child->IsInternal()) return child;
  }
  return nullptr;
}

// Some gathered candidate of cut can really be moved to.
bool CutHasMove(const Tree& tree, int cutNumber) {
  if (tree.candidateCount == 0) return false;
  if (Connector(tree, tree.nodes[cutNumber]) != nullptr) return true;
  for (const ReattachCandidate& e : tree.candidates) {
    if (e.inSubtree) return true;
  }
  return false;
}

bool AnyCutHasMove(Tree& tree, int range, CandidateFilter* filter) {
  for (int c = 1; c < tree.slotCount; ++c) {
    GatherCandidates(tree, range, c, filter);
    if (CutHasMove(tree, c)) return true;
  }
  return false;
}

// floor(u * count), redrawn in the rare case that rounding gives count.
int UniformIndex(int count, RandomGenerator& random) {
  while (true) {
    const int i = static_cast<int>(random.Next() * count);
    if (i < count) return i;
  }
}

// The first entry whose cumulative weight exceeds a fresh uniform draw, else the last.
int WeightedIndex(const Tree& tree, RandomGenerator& random) {
  const double u = random.Next();
  const int m = static_cast<int>(tree.candidates.size());
  for (int i = 0; i < m; ++i) {
    if (tree.candidates[i].cumulative > u) return i;
  }
  return m - 1;
}

}  // namespace

void GatherCandidates(Tree& tree, int range, int cutNumber, CandidateFilter* filter) {
  tree.candidates.clear();
  tree.candidateCount = 0;
  TreeNode* const c = tree.nodes[cutNumber];
  TreeNode* const parent = c->parent;

  // The branches next to the pruning point, distance 0; they only seed the search.
  for (TreeNode* x = parent->firstChild; x != nullptr; x = x->nextSibling) {
    if (x != c) AddCandidate(tree, x, 0, 0.0, false);
  }
  if (parent != tree.root) AddCandidate(tree, parent, 0, 0.0, false);

  // Rest of the tree, one ring of neighbouring branches per distance.
  size_t layer = 0;
  for (int d = 0; range < 0 || d < range; ++d) {
    layer = FirstAtDistance(tree, layer, d, false);
    if (layer == tree.candidates.size()) break;
    for (size_t i = layer; i < tree.candidates.size() && tree.candidates[i].distance == d; ++i) {
      const TreeNode* t = tree.nodes[tree.candidates[i].target];
      const double base = tree.candidates[i].pathLength;
      auto add = [&](const TreeNode* x) {
        if (x != nullptr && x != c) AddCandidate(tree, x, d + 1, base, false);
      };
      add(t->firstChild);
      add(t->lastChild);
      if (const TreeNode* s = t->nextSibling) {
        add(s);
        add(s->nextSibling);
      }
      if (const TreeNode* s = t->prevSibling) {
        add(s);
        add(s->prevSibling);
      }
      if (t->parent != tree.root) add(t->parent);
    }
  }

  // Inside the cut subtree: where c itself can move to (never for an NNI).
  if (range != 1 && c->IsInternal()) {
    size_t sub = tree.candidates.size();
    AddCandidate(tree, c->firstChild, 0, 0.0, true);
    AddCandidate(tree, c->lastChild, 0, 0.0, true);
    for (int d = 0; range < 0 || d < range; ++d) {
      sub = FirstAtDistance(tree, sub, d, true);
      if (sub == tree.candidates.size()) break;
      for (size_t i = sub; i < tree.candidates.size() && tree.candidates[i].distance == d; ++i) {
        const TreeNode* t = tree.nodes[tree.candidates[i].target];
        const double base = tree.candidates[i].pathLength;
        for (const TreeNode* x : {t->firstChild, t->lastChild, t->nextSibling}) {
          if (x != nullptr) AddCandidate(tree, x, d + 1, base, true);
        }
      }
    }
  }

  // Moving onto a branch next to the pruning point changes nothing.
  const auto kept = std::remove_if(tree.candidates.begin(), tree.candidates.end(),
                                   [](const ReattachCandidate& e) { return e.distance == 0; });
  tree.candidateCount -= static_cast<int32_t>(tree.candidates.end() - kept);
  tree.candidates.erase(kept, tree.candidates.end());

  tree.ComputeBipartitions();
  tree.StandardizeBipartitions();

  if (filter != nullptr && tree.candidateCount > 0) filter->FilterCandidates(tree, cutNumber);
}

void WeighCandidates(Tree& tree, int cutNumber, const SwapBias& bias, const SwapHistory* history) {
  const TreeNode* c = tree.nodes[cutNumber];
  Bipartition split;
  double sum = 0.0;
  for (ReattachCandidate& e : tree.candidates) {
    split.SetMoveSplit(tree.nodes[e.target]->bipartition, c->bipartition);
    const int seen =
        history != nullptr ? history->CountOf(split, cutNumber, e.target, e.distance) : 0;
    double weight = std::pow(bias.unique, seen);
    // A distance bias of 0 would give every move beyond distance 1 an infinite weight.
    if (bias.distance != 0.0) weight *= std::pow(bias.distance, 1 - static_cast<int>(e.distance));
    e.weight = weight;
    sum += weight;
  }
  // Weights that do not add up to a usable total (overflow, all zero) count as equal weights.
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    for (ReattachCandidate& e : tree.candidates) e.weight = 1.0;
    sum = static_cast<double>(tree.candidates.size());
  }
  double running = 0.0;
  for (ReattachCandidate& e : tree.candidates) {
    running += e.weight / sum;
    e.cumulative = static_cast<float>(running);
  }
}

int MutateTopology(Tree& tree, int range, const TopologyMoveContext& context,
                   RandomGenerator& random) {
  const int branches = tree.slotCount - 1;
  if (branches < 1) return 0;
  if (context.filter != nullptr && context.filter->FixesEveryBranch()) {
    tree.candidates.clear();
    tree.candidateCount = 0;
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
    return 0;
  }
  const bool uniform =
      range < 0 || (context.bias.unique == 1.0 && context.bias.distance == 0.0);
  // Cut nodes are redrawn until one can move. After this many failures every cut node is tried
  // once; when none can move the tree is left alone. (If one can, the full-period generator is
  // bound to draw it.)
  const long checkAfter = static_cast<long>(kTopologyCutDrawsPerBranch) * branches;
  long failures = 0;
  bool movePossible = false;
  Bipartition split;
  while (true) {
    if (!movePossible && failures >= checkAfter) {
      if (!AnyCutHasMove(tree, range, context.filter)) {
        tree.candidates.clear();
        tree.candidateCount = 0;
        return 0;
      }
      movePossible = true;
    }
    const int cut = 1 + UniformIndex(branches, random);
    GatherCandidates(tree, range, cut, context.filter);
    if (tree.candidateCount == 0) {
      ++failures;
      continue;
    }
    int chosen;
    if (uniform) {
      chosen = UniformIndex(static_cast<int>(tree.candidates.size()), random);
    } else {
      WeighCandidates(tree, cut, context.bias, context.history);
      chosen = WeightedIndex(tree, random);
    }
    const ReattachCandidate move = tree.candidates[chosen];
    if (!uniform && context.history != nullptr) {
      split.SetMoveSplit(tree.nodes[move.target]->bipartition, tree.nodes[cut]->bipartition);
      context.history->Record(split, cut, move.target, move.distance);
    }
    int result;
    if (move.inSubtree) {
      RerootSubtree(tree, cut, move, context);
      result = -static_cast<int>(move.distance);
    } else {
      if (MoveSubtree(tree, cut, move, context) == -1) {
        ++failures;
        continue;
      }
      result = move.distance;
    }
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
    return result;
  }
}

int MoveSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate,
                const TopologyMoveContext& context) {
  TreeNode* const root = tree.root;
  TreeNode* const c = tree.nodes[cutNumber];
  TreeNode* const target = tree.nodes[candidate.target];
  TreeNode* const parent = c->parent;
  TreeNode* sibling = c->nextSibling != nullptr ? c->nextSibling : c->prevSibling;
  TreeNode* const joint = Connector(tree, c);
  if (joint == nullptr) return -1;
  LikelihoodService* const engine = context.likelihood;
  tree.logLikelihood = -1.0;
  if (engine) engine->SweepDirtyFrom(tree, c, nullptr);

  // Prune: the joint leaves the tree and the two branches it joined become one (no longer than a
  // branch may be: beyond it the branch optimizer could not find its way back).
  if (parent != root) {
    sibling->branchLength = std::min(sibling->branchLength + parent->branchLength, maxBranchLength);
    Tree::ReplaceNode(parent, sibling);
  } else {
    if (engine) DirtyAllHandles(*engine, root);
    UnlinkChild(c);
    // The root's other child takes the joint's branch; the joint's children take its place.
    sibling = joint != root->lastChild ? root->lastChild : root->firstChild;
    sibling->branchLength = std::min(sibling->branchLength + joint->branchLength, maxBranchLength);
    TreeNode* const kept = joint->lastChild;
    Tree::ReplaceNode(joint, joint->firstChild);
    Tree::AddChild(kept, root);
  }
  if (engine) DirtyAllHandles(*engine, joint);

  // Regraft: the joint splits the target's branch, with c and the target below it.
  joint->firstChild = c;
  joint->lastChild = nullptr;
  c->parent = joint;
  c->nextSibling = nullptr;
  c->prevSibling = nullptr;
  Tree::ReplaceNode(target, joint);
  Tree::AddChild(target, joint);
  const double half = target->branchLength * 0.5;
  if (half > minBranchLength) {
    joint->branchLength = half;
    target->branchLength -= half;
  } else {
    joint->branchLength = minBranchLength;
    target->branchLength = minBranchLength;
  }

  if (engine) {
    engine->SweepDirtyFrom(tree, joint, c);
    engine->OptimizeAroundChange(tree, joint, candidate.distance > 1 ? sibling : nullptr,
                                 context.optPrecision);
  }
  return 1;
}

void RerootSubtree(Tree& tree, int cutNumber, const ReattachCandidate& candidate,
                   const TopologyMoveContext& context) {
  TreeNode* const c = tree.nodes[cutNumber];
  TreeNode* const first = c->firstChild;
  TreeNode* const last = c->lastChild;
  TreeNode* const target = tree.nodes[candidate.target];
  const double joined = std::min(first->branchLength + last->branchLength, maxBranchLength);
  double half = target->branchLength * 0.5;
  if (half < minBranchLength) half = minBranchLength;
  LikelihoodService* const engine = context.likelihood;
  tree.logLikelihood = -1.0;
  if (engine) {
    engine->SweepDirtyFrom(tree, first, nullptr);
    engine->SweepDirtyFrom(tree, last, nullptr);
  }

  // c leaves the subtree: its internal child d takes the other child e as a third child, on the
  // branch the two made through c.
  TreeNode* const d = first->IsInternal() ? first : last;
  TreeNode* const e = d == first ? last : first;
  d->parent = nullptr;
  d->prevSibling = nullptr;
  d->nextSibling = nullptr;
  Tree::AddChild(e, d);
  e->branchLength = joined;
  if (engine) DirtyAllHandles(*engine, d);

  // Turn the path from d down to the target's parent upside down, so that the parent becomes the
  // top of the subtree. Walked from the bottom: each node is detached from its parent before that
  // parent is hung below it, taking over the node's old branch length.
  TreeNode* const top = target->parent;
  TreeNode* child = top;
  TreeNode* above = top->parent;
  double childLength = top->branchLength;
  if (top != d) UnlinkChild(top);
  while (child != d) {
    TreeNode* const next = above->parent;
    if (above != d) UnlinkChild(above);
    const double aboveLength = above->branchLength;
    above->branchLength = childLength;
    Tree::AddChild(above, child);
    child = above;
    above = next;
    childLength = aboveLength;
  }

  // c joins the target's branch: the old parent side first, the target last, halves of the branch.
  UnlinkChild(target);
  c->firstChild = nullptr;
  c->lastChild = nullptr;
  Tree::AddChild(top, c);
  Tree::AddChild(target, c);
  top->branchLength = half;
  target->branchLength = half;

  if (engine) {
    for (TreeNode* x : {target, c, d, e}) engine->SweepDirtyFrom(tree, x, nullptr);
    engine->OptimizeAroundChange(tree, c, candidate.distance > 1 ? e : nullptr,
                                 context.optPrecision);
  }
}

}  // namespace tovek
