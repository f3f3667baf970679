#ifndef TOVEK_TESTS_TREE_SPR_MODEL_H
#define TOVEK_TESTS_TREE_SPR_MODEL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tree/tree.h"
#include "tree/tree_test_util.h"
#include "tree/tree_tuning.h"

namespace tovek {
namespace testing {

// An unrooted tree as a list of edges between node numbers, with lengths: an independent model of
// what pruning and regrafting does to the tree.
struct EdgeModel {
  struct Edge {
    int a;
    int b;
    double length;
  };
  int taxa = 0;
  int vertices = 0;
  std::vector<Edge> edges;

  explicit EdgeModel(const Tree& tree) : taxa(tree.taxonCount), vertices(tree.slotCount) {
    for (int i = 1; i < tree.slotCount; ++i) {
      const TreeNode* v = tree.nodes[i];
      edges.push_back({i, v->parent->number, v->branchLength});
    }
  }
  int Find(int a, int b) const {
    for (size_t i = 0; i < edges.size(); ++i) {
      if ((edges[i].a == a && edges[i].b == b) || (edges[i].a == b && edges[i].b == a)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  double Remove(int a, int b) {
    const int i = Find(a, b);
    EXPECT_GE(i, 0) << "no edge " << a << "-" << b;
    if (i < 0) return 0.0;
    const double length = edges[i].length;
    edges.erase(edges.begin() + i);
    return length;
  }
  void Add(int a, int b, double length) { edges.push_back({a, b, length}); }
  std::vector<int> Neighbours(int v) const {
    std::vector<int> out;
    for (const Edge& e : edges) {
      if (e.a == v) out.push_back(e.b);
      if (e.b == v) out.push_back(e.a);
    }
    return out;
  }
  // Takes out the edge a-v and the vertex v, joining v's two other edges into one.
  void Suppress(int v, int a, int* x, int* y) {
    Remove(a, v);
    const std::vector<int> rest = Neighbours(v);
    ASSERT_EQ(rest.size(), 2u);
    const double first = Remove(v, rest[0]);
    const double second = Remove(v, rest[1]);
    Add(rest[0], rest[1], std::min(first + second, maxBranchLength));
    *x = rest[0];
    *y = rest[1];
  }
  // Every edge's split (the side holding taxon 1, as text) with its length.
  std::map<std::string, double> Splits() const {
    std::vector<std::vector<int>> adjacent(vertices);
    for (const Edge& e : edges) {
      adjacent[e.a].push_back(e.b);
      adjacent[e.b].push_back(e.a);
    }
    std::map<std::string, double> out;
    for (const Edge& e : edges) {
      std::set<int> side;
      std::vector<int> stack{e.a};
      std::vector<bool> seen(vertices, false);
      seen[e.a] = seen[e.b] = true;
      while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (v >= 1 && v <= taxa) side.insert(v);
        for (int w : adjacent[v]) {
          if (!seen[w]) {
            seen[w] = true;
            stack.push_back(w);
          }
        }
      }
      out[SplitText(side, taxa)] = e.length;
    }
    return out;
  }
};

// Prune the subtree below cut and regraft it on the target's branch, split in halves.
inline std::map<std::string, double> ModelOrdinaryMove(const Tree& tree, int cut, int target) {
  EdgeModel m(tree);
  const TreeNode* c = tree.nodes[cut];
  const int joint = c->parent->number;
  const double cutLength = m.edges[m.Find(cut, joint)].length;
  int x, y;
  m.Suppress(joint, cut, &x, &y);
  const int above = tree.nodes[target]->parent->number;
  const double length = m.Remove(target, above);
  const double half = length * 0.5;
  const bool tiny = !(half > 1e-8);
  m.Add(above, joint, tiny ? 1e-8 : half);
  m.Add(joint, target, tiny ? 1e-8 : length - half);
  m.Add(joint, cut, cutLength);
  return m.Splits();
}

// The rest of the tree regrafted on a branch inside the subtree: cut leaves its two children
// (joined into one branch) and splits the target's branch instead.
inline std::map<std::string, double> ModelRerootingMove(const Tree& tree, int cut, int target) {
  EdgeModel m(tree);
  const TreeNode* c = tree.nodes[cut];
  const int first = c->firstChild->number;
  const int last = c->lastChild->number;
  const double joined = std::min(m.Remove(cut, first) + m.Remove(cut, last), maxBranchLength);
  m.Add(first, last, joined);
  const int above = tree.nodes[target]->parent->number;
  const double length = m.Remove(target, above);
  const double half = std::max(length * 0.5, 1e-8);
  m.Add(cut, above, half);
  m.Add(cut, target, half);
  return m.Splits();
}

inline std::map<std::string, double> SplitLengths(const Tree& tree) {
  std::map<std::string, double> out;
  for (const auto& entry : Branches(tree)) out[entry.first] = entry.second.length;
  return out;
}

// Where the subtree below cut may go and how far that is, from the edge model: on the rest side
// the number of edge-to-edge steps from the branch left where cut was pruned; inside the subtree
// the steps from the branch that joins cut's two children (one per level below them).
struct Expected {
  int distance;
  bool inSubtree;
};
inline std::map<int, Expected> ExpectedCandidates(const Tree& tree, int cut, int range) {
  const TreeNode* c = tree.nodes[cut];
  std::set<int> inside;
  ForEachPreorder(const_cast<TreeNode*>(c), [&](TreeNode* v) { inside.insert(v->number); });

  EdgeModel m(tree);
  int x, y;
  m.Suppress(c->parent->number, cut, &x, &y);
  std::vector<int> distance(m.edges.size(), -1);
  std::deque<int> queue;
  const int start = m.Find(x, y);
  distance[start] = 0;
  queue.push_back(start);
  while (!queue.empty()) {
    const int e = queue.front();
    queue.pop_front();
    for (size_t f = 0; f < m.edges.size(); ++f) {
      if (distance[f] >= 0) continue;
      const auto& a = m.edges[e];
      const auto& b = m.edges[f];
      if (a.a == b.a || a.a == b.b || a.b == b.a || a.b == b.b) {
        distance[f] = distance[e] + 1;
        queue.push_back(static_cast<int>(f));
      }
    }
  }
  std::map<int, Expected> out;
  auto within = [range](int d) { return d >= 1 && (range < 0 || d <= range); };
  for (int i = 1; i < tree.slotCount; ++i) {
    if (inside.count(i) > 0) continue;
    const int e = m.Find(i, tree.nodes[i]->parent->number);
    if (e >= 0 && distance[e] >= 0 && within(distance[e])) out[i] = {distance[e], false};
  }
  if (range != 1) {
    for (int i : inside) {
      int depth = 0;
      for (const TreeNode* v = tree.nodes[i]; v != c; v = v->parent) ++depth;
      if (within(depth - 1)) out[i] = {depth - 1, true};
    }
  }
  return out;
}

}  // namespace testing
}  // namespace tovek

#endif
