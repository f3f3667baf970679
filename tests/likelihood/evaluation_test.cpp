/*
 * Checks tree scoring end to end: likelihoods and derivatives are compared with brute force and
 * finite differences, and the bookkeeping of cached arrays with sets worked out separately from
 * the tree's graph. Build ties data, model, tree and engine together, and the tests then drive the
 * engine through Score, SweepDirtyFrom and GetBranchDerivatives. The state they share is the
 * engine's pool, whose holders the tree's nodes name by index; a holder without an array counts as
 * dirty. After a branch length changes, SweepDirtyFrom has to run before the next Score, or arrays
 * made with the old length would be reused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "likelihood/engine.h"
#include "likelihood/engine_test_util.h"
#include "tree/likelihood_service.h"

namespace tovek {
namespace {

using engine_test::ApplyKind;
using engine_test::Kind;
using engine_test::VariantTest;

// Six taxa with partial ambiguities (R, W, M, K), N, gaps and several constant columns, among
// them one constant only through an ambiguity (A A R A A A) and one with a gap.
const std::vector<std::string> kSixTaxa = {
    "AAACCGTTRYA-GTACGTNNACGTACGGATC", "AAACCGTAACAAGTCCGAGTACTTACGGTTC",
    "AARCCGTAGCATGTACGTTAACGTGCAGATT", "AAACNGTTACATGGACGTCAAAGTACGCATC",
    "AAACCGTTA-ATGTTCGWAGMCGTACGGAAC", "A-ACCGTCACCTGTACGKACACGCACTGATC",
};
// The root has three children and the other inner nodes two, so six tips give four inner nodes:
// slot 0 is the root, 1 to 6 are the tips and 7 to 9 the rest.
const char* const kSixTaxaTree = "(1:0.11,2:0.23,((3:0.05,4:0.31):0.17,(5:0.4,6:0.09):0.21):0.13);";

// Members are destroyed in reverse order, the engine first and the data last, so the order of the
// fields matters. The tree also holds a raw pointer to the model; moving the struct moves only the
// owning pointers, so that address stays valid.
struct ScoredTree {
  std::unique_ptr<HKYData> data;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
  std::unique_ptr<LikelihoodEngine> engine;
};

// The kind is applied before the model is constructed, and the tree gets its model and its holders
// before it is returned, so callers can score at once. The data is moved in and owned by the
// result.
ScoredTree Build(const Kind& kind, std::unique_ptr<HKYData> data, const std::string& text) {
  ApplyKind(kind);
  ScoredTree s;
  s.data = std::move(data);
  s.model = std::make_unique<Model>();
  engine_test::SetTestValues(*s.model);
  s.tree = engine_test::ReadTree(*s.data, text);
  s.tree->model = s.model.get();
  s.engine = engine_test::RoomyEngine(*s.data);
  s.engine->AssignTreeHolders(*s.tree);
  return s;
}

// The allowed error grows with the expected value: -200 at 1e-9 allows 2e-7. An expected value of
// 0 would demand exact equality.
void ExpectRelativelyNear(double actual, double expected, double relative) {
  EXPECT_NEAR(actual, expected, relative * std::fabs(expected));
}

// Leaves out the sums, which are counted separately: a repeated score still costs one sum but
// should compute no array.
long long ArraysComputed(const EvaluationCounts& c) {
  return c.below + c.towardFirst + c.towardLast + c.fullArrays;
}

using BruteForce = VariantTest;

// Under a reversible model the likelihood does not depend on where the tree is rooted, so one
// brute-force value serves for the score at each inner node.
TEST_P(BruteForce, ScoreAtEveryInternalNodeEqualsTheSumOverAllAssignments) {
  for (const Kind& kind : {engine_test::kGtrIG4, engine_test::kGtr1}) {
    SCOPED_TRACE(std::to_string(kind.categories) + " categories");
    ScoredTree s = Build(kind, engine_test::DataFromRows(kSixTaxa), kSixTaxaTree);
    // Constant patterns come first in the data, so an index of at least 3 means four or more of
    // them feed the invariable-sites term.
    ASSERT_GE(s.data->LastConstantPattern(), 3);
    const double expected = engine_test::BruteForceLogLikelihood(*s.tree, *s.model, *s.data);
    for (int node : {0, 7, 8, 9}) {
      ExpectRelativelyNear(s.engine->Score(*s.tree, node), expected, 1e-9);
      // Exact equality is intended: the second call repeats the same sum over arrays already in
      // place, and the value stored in the tree has to be that very double.
      EXPECT_EQ(s.tree->logLikelihood, s.engine->Score(*s.tree, node));
    }
    // A tip is scored at its parent.
    ExpectRelativelyNear(s.engine->Score(*s.tree, 4), expected, 1e-9);
  }
}

// A full array holds the data from all sides of a node, so weighting it by category and state
// frequency gives the site likelihood with no further matrix. The loop does this by hand and
// compares the total with the engine's own score.
TEST_P(BruteForce, FullArrayAtANodeGivesTheSameLikelihood) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::DataFromRows(kSixTaxa), kSixTaxaTree);
  const double expected = s.engine->Score(*s.tree, 0);
  const HKYData& data = *s.data;
  for (int node : {0, 7, 9}) {
    const int holder = s.engine->BuildFullArray(*s.tree, s.tree->nodes[node]);
    // The returned holder stays reserved for the caller until ReleaseHolder, which is why the
    // array can be read below without being reclaimed.
    EXPECT_EQ(s.engine->pool().holder(holder).reclaimLevel, kReclaimFull);
    EXPECT_EQ(s.engine->pool().holder(holder).tempReserved, 1);
    const ConditionalLikelihoodArray& full = *s.engine->HolderArray(holder);
    const double* pi = s.model->frequencies();
    const double* w = s.model->categoryProportions();
    double lnL = 0;
    for (int i = 0; i < data.ColumnCount(); ++i) {
      double site = 0;
      for (int r = 0; r < s.model->numratecats(); ++r) {
        for (int st = 0; st < 4; ++st) site += w[r] * pi[st] * full.Pattern(i)[r * 4 + st];
      }
      // Stored values are e^U times too large, U being the pattern's underflowMult. The invariable
      // term is multiplied by the same factor before the two are added. With U = 20 both parts
      // carry e^20, and subtracting 20 from the logarithm removes it once for the whole site.
      const double scale = std::exp(static_cast<double>(full.underflowMult[i]));
      if (i <= data.LastConstantPattern()) {
        for (int st = 0; st < 4; ++st) {
          if (data.ConstantStates()[i] & (1 << st))
            site += s.model->proportionInvariant() * pi[st] * scale;
        }
      }
      lnL += (std::log(site) - full.underflowMult[i]) * data.Count(i);
    }
    ExpectRelativelyNear(lnL, expected, 1e-9);
    s.engine->ReleaseHolder(holder);
  }
  EXPECT_EQ(s.engine->counts().fullArrays, 3);
}

// --- What gets computed -------------------------------------------------------------------------

using Recompute = VariantTest;

// Twelve tips give ten inner nodes with the root included, hence ten Below arrays. The second
// score has to find them all in place: the same double, no array computed, and one more sum.
TEST_P(Recompute, FreshTreeAtTheRootComputesEveryBelowOnceAndNoTowardArray) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::RandomData(12, 80, 5),
                       engine_test::RandomTreeText(12, 7));
  const double first = s.engine->Score(*s.tree, 0);
  const EvaluationCounts c = s.engine->counts();
  EXPECT_EQ(c.below, 10);
  EXPECT_EQ(c.towardFirst + c.towardLast, 0);
  EXPECT_EQ(c.sums, 1);
  s.engine->ResetCounts();
  EXPECT_EQ(s.engine->Score(*s.tree, 0), first);
  EXPECT_EQ(ArraysComputed(s.engine->counts()), 0);
  EXPECT_EQ(s.engine->counts().sums, 1);
}

// One engine serves the whole loop, so arrays filled for earlier nodes are still there. The test
// therefore compares what is newly filled with the part of the path that was missing beforehand,
// not with the whole path.
TEST_P(Recompute, ScoringAtADeepNodeFillsOnlyTheTowardArraysOnItsPath) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::RandomData(12, 80, 5),
                       engine_test::RandomTreeText(12, 11));
  const double atRoot = s.engine->Score(*s.tree, 0);
  for (int n = s.tree->taxonCount + 1; n < s.tree->slotCount; ++n) {
    TreeNode* node = s.tree->nodes[n];
    // The toward array of every ancestor that looks down the path to the node, except at the
    // root when the path enters through its middle child (the root's Below serves there).
    std::set<int> expected;
    // Climbs from the node to the root. A parent's toward array is named after the child it looks
    // at and holds everything except that child's side, which is what scoring at that child needs
    // from above.
    for (TreeNode* v = node; v->parent != nullptr; v = v->parent) {
      TreeNode* p = v->parent;
      if (v == p->firstChild) expected.insert(p->arrayTowardFirst);
      if (v == p->lastChild) expected.insert(p->arrayTowardLast);
    }
    std::set<int> before;
    for (int h = 0; h < s.engine->pool().holderCount(); ++h) {
      if (s.engine->pool().holder(h).array != nullptr) before.insert(h);
    }
    s.engine->ResetCounts();
    ExpectRelativelyNear(s.engine->Score(*s.tree, n), atRoot, 1e-10);
    // Scoring at the root has already filled every Below, and going deeper does not invalidate
    // them.
    EXPECT_EQ(s.engine->counts().below, 0);
    std::set<int> filled;
    for (int h = 0; h < s.engine->pool().holderCount(); ++h) {
      if (s.engine->pool().holder(h).array != nullptr && before.count(h) == 0) filled.insert(h);
    }
    std::set<int> missing;
    for (int h : expected) {
      if (before.count(h) == 0) missing.insert(h);
    }
    EXPECT_EQ(filled, missing) << "node " << n;
    EXPECT_EQ(s.engine->counts().towardFirst + s.engine->counts().towardLast,
              static_cast<long long>(missing.size()));
  }
}

// The arrays of the tree by (node, direction), and the branches (named by their lower node) whose
// data each covers, from the unrooted graph: everything reachable from the node without crossing
// the excluded neighbour(s).
using ArrayKey = std::pair<int, Direction>;

// Below leaves out the parent. The root has none, so there it leaves out the middle child and
// covers the first and last child's sides. TowardFirst and TowardLast leave out the child they
// look at and so include the parent's side.
std::set<int> CoveredBranches(const TreeNode* n, Direction d) {
  std::set<const TreeNode*> excluded;
  if (d == Direction::Below) {
    if (n->parent != nullptr)
      excluded.insert(n->parent);
    else
      excluded.insert(n->firstChild->nextSibling);
  }
  if (d == Direction::TowardFirst) excluded.insert(n->firstChild);
  if (d == Direction::TowardLast) excluded.insert(n->lastChild);
  std::set<int> branches;
  // Each entry pairs a node with the neighbour it was reached from. A tree has no cycles, so
  // refusing to step back is enough and no visited set is needed.
  std::vector<std::pair<const TreeNode*, const TreeNode*>> todo{{n, nullptr}};
  while (!todo.empty()) {
    auto [v, from] = todo.back();
    todo.pop_back();
    std::vector<const TreeNode*> neighbours;
    if (v->parent != nullptr) neighbours.push_back(v->parent);
    for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling)
      neighbours.push_back(c);
    for (const TreeNode* u : neighbours) {
      // The exclusion holds only at the starting node; further out, just the way back is barred.
      if (u == from || (v == n && excluded.count(u) > 0)) continue;
      // A branch carries the number of its child end, so going down records the neighbour and
      // going up records the current node.
      branches.insert(u->parent == v ? u->number : v->number);
      todo.push_back({u, v});
    }
  }
  return branches;
}

// Maps to the addresses of the index fields, not to copies, so a reader sees the new holder after
// a sweep has replaced one. The pointers are good only while the tree's nodes live. Tips have no
// entry.
std::map<ArrayKey, int*> AllArrays(Tree& tree) {
  std::map<ArrayKey, int*> arrays;
  for (int i = 0; i < tree.slotCount; ++i) {
    TreeNode* n = tree.nodes[i];
    if (n->IsTip()) continue;
    arrays[{i, Direction::Below}] = &n->arrayBelow;
    arrays[{i, Direction::TowardFirst}] = &n->arrayTowardFirst;
    arrays[{i, Direction::TowardLast}] = &n->arrayTowardLast;
  }
  return arrays;
}

// Scores at the root and takes the derivatives of every branch, which leaves every array filled.
void FillEverything(LikelihoodEngine& engine, Tree& tree) {
  // The root score fills the Below arrays. A branch's derivatives need the arrays on both sides of
  // it, so asking for every branch brings in the toward arrays too.
  engine.Score(tree, 0);
  for (int i = 1; i < tree.slotCount; ++i) engine.GetBranchDerivatives(tree, tree.nodes[i]);
  for (const auto& entry : AllArrays(tree)) {
    ASSERT_NE(engine.pool().holder(*entry.second).array, nullptr);
  }
}

std::set<ArrayKey> DirtyArrays(LikelihoodEngine& engine, Tree& tree) {
  std::set<ArrayKey> dirty;
  for (const auto& entry : AllArrays(tree)) {
    if (engine.pool().holder(*entry.second).array == nullptr) dirty.insert(entry.first);
  }
  return dirty;
}

// The same tree and model scored from scratch by a separate engine.
double FreshScore(const HKYData& data, Model& model, const Tree& source) {
  // A separate engine has its own pool, so no stale array of the tested engine can slip into the
  // reference value.
  Tree copy(data);
  copy.CopyTopology(source);
  copy.model = &model;
  auto engine = engine_test::RoomyEngine(data, 1);
  engine->AssignTreeHolders(copy);
  return engine->Score(copy, 0);
}

using DirtySweep = VariantTest;

// Compares sets in both directions. An array missing from the dirty set would keep the old branch
// length and give a wrong score; an extra one would cost needless work that a comparison of scores
// could not reveal.
TEST_P(DirtySweep, ABranchChangeDirtiesExactlyTheArraysThatCoverIt) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::RandomData(11, 60, 9),
                       engine_test::RandomTreeText(11, 13));
  Tree& tree = *s.tree;
  for (int m = 1; m < tree.slotCount; ++m) {
    SCOPED_TRACE("branch above node " + std::to_string(m));
    FillEverything(*s.engine, tree);
    TreeNode* changed = tree.nodes[m];
    changed->branchLength *= 1.5;
    s.engine->SweepDirtyFrom(tree, changed, nullptr);
    // -1.0 marks the tree as having no valid score until the next Score call.
    EXPECT_EQ(tree.logLikelihood, -1.0);
    std::set<ArrayKey> expected;
    for (const auto& entry : AllArrays(tree)) {
      const TreeNode* n = tree.nodes[entry.first.first];
      if (CoveredBranches(n, entry.first.second).count(m) > 0) expected.insert(entry.first);
    }
    EXPECT_EQ(DirtyArrays(*s.engine, tree), expected);
    ExpectRelativelyNear(s.engine->Score(tree, 0), FreshScore(*s.data, *s.model, tree), 1e-10);
  }
}

// With a neighbour given, the sweep starts at n and moves away from that neighbour. Arrays on the
// neighbour's side stay filled even where they cover the joining branch.
TEST_P(DirtySweep, ASweepFromANeighbourDirtiesOnlyItsSide) {
  ScoredTree s = Build(engine_test::kGtr1, engine_test::RandomData(10, 40, 2),
                       engine_test::RandomTreeText(10, 17));
  Tree& tree = *s.tree;
  for (int i = 0; i < tree.slotCount; ++i) {
    TreeNode* n = tree.nodes[i];
    if (n->IsTip()) continue;
    std::vector<TreeNode*> neighbours;
    if (n->parent != nullptr) neighbours.push_back(n->parent);
    for (TreeNode* c = n->firstChild; c != nullptr; c = c->nextSibling) neighbours.push_back(c);
    for (TreeNode* from : neighbours) {
      SCOPED_TRACE("node " + std::to_string(i) + " from " + std::to_string(from->number));
      // Each sweep leaves arrays dirty, so all are refilled first; otherwise leftovers of the
      // previous pair would show up in this one's set.
      FillEverything(*s.engine, tree);
      s.engine->SweepDirtyFrom(tree, n, from);
      const int edge = from->parent == n ? from->number : n->number;
      // Nodes on n's side of the edge to `from`.
      std::set<int> side;
      std::vector<std::pair<const TreeNode*, const TreeNode*>> todo{{n, from}};
      while (!todo.empty()) {
        auto [v, came] = todo.back();
        todo.pop_back();
        side.insert(v->number);
        if (v->parent != nullptr && v->parent != came) todo.push_back({v->parent, v});
        for (const TreeNode* c = v->firstChild; c != nullptr; c = c->nextSibling) {
          if (c != came) todo.push_back({c, v});
        }
      }
      std::set<ArrayKey> expected;
      // Two conditions select an array: its node lies on n's side, and it looks across the branch
      // to the neighbour.
      for (const auto& entry : AllArrays(tree)) {
        const TreeNode* x = tree.nodes[entry.first.first];
        if (side.count(x->number) > 0 && CoveredBranches(x, entry.first.second).count(edge) > 0) {
          expected.insert(entry.first);
        }
      }
      EXPECT_EQ(DirtyArrays(*s.engine, tree), expected);
    }
  }
}

TEST_P(DirtySweep, OffspringSharingHoldersGetsFreshOnesOnlyAlongTheDirtyPath) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::RandomData(10, 50, 4),
                       engine_test::RandomTreeText(10, 19));
  Tree& parent = *s.tree;
  FillEverything(*s.engine, parent);
  const double parentScore = s.engine->Score(parent, 0);

  Tree offspring(*s.data);
  offspring.CopyTopology(parent);
  offspring.model = s.model.get();
  s.engine->CopyTreeHolders(offspring, parent, false);
  // Holder numbers are copied by value here because the sweep below rewrites the offspring's index
  // fields.
  std::map<ArrayKey, int> shared;
  for (const auto& entry : AllArrays(parent)) {
    shared[entry.first] = *entry.second;
    EXPECT_EQ(s.engine->pool().holder(*entry.second).refCount, 2);
  }

  TreeNode* changed = offspring.nodes[offspring.taxonCount + 3];
  changed->branchLength *= 0.5;
  s.engine->SweepDirtyFrom(offspring, changed, nullptr);
  const std::set<ArrayKey> dirty = DirtyArrays(*s.engine, offspring);
  EXPECT_FALSE(dirty.empty());
  // A dirty array must have moved to a new holder, leaving the old one filled and owned by the
  // parent alone, so its count drops from 2 to 1. A clean one is still shared.
  for (const auto& entry : AllArrays(offspring)) {
    const int old = shared[entry.first];
    if (dirty.count(entry.first) > 0) {
      EXPECT_NE(*entry.second, old);
      EXPECT_EQ(s.engine->pool().holder(old).refCount, 1);
      EXPECT_NE(s.engine->pool().holder(old).array, nullptr);
    } else {
      EXPECT_EQ(*entry.second, old);
      EXPECT_EQ(s.engine->pool().holder(old).refCount, 2);
    }
  }

  s.engine->ResetCounts();
  EXPECT_EQ(s.engine->Score(parent, 0), parentScore);
  EXPECT_EQ(ArraysComputed(s.engine->counts()), 0);
  const double offspringScore = s.engine->Score(offspring, 0);
  EXPECT_GT(ArraysComputed(s.engine->counts()), 0);
  // An upper bound, not an equality: scoring at the root needs no toward array, so dirty ones of
  // that kind stay empty.
  EXPECT_LE(ArraysComputed(s.engine->counts()), static_cast<long long>(dirty.size()));
  ExpectRelativelyNear(offspringScore, FreshScore(*s.data, *s.model, offspring), 1e-10);
  s.engine->ReleaseTreeHolders(offspring);
}

// --- Branch derivatives -------------------------------------------------------------------------

using Derivatives = VariantTest;

// The score is differentiated numerically through the whole engine, sweeps included, so a mistake
// in either the derivative code or the choice of arrays would show.
TEST_P(Derivatives, MatchCentralDifferencesOfTheScore) {
  ScoredTree s = Build(engine_test::kGtrIG4, engine_test::RandomData(9, 150, 8),
                       engine_test::RandomTreeText(9, 23));
  Tree& tree = *s.tree;
  for (int m = 1; m < tree.slotCount; ++m) {
    SCOPED_TRACE("branch above node " + std::to_string(m));
    TreeNode* node = tree.nodes[m];
    const double t = node->branchLength;
    const double h = 1e-4 * t;
    auto scoreAt = [&](double length) {
      node->branchLength = length;
      s.engine->SweepDirtyFrom(tree, node, nullptr);
      return s.engine->Score(tree, 0);
    };
    const double plus = scoreAt(t + h);
    const double minus = scoreAt(t - h);
    // The middle score is taken last so that the branch is back at t, with its arrays swept, when
    // the derivatives are requested.
    const double mid = scoreAt(t);
    const BranchDerivatives d = s.engine->GetBranchDerivatives(tree, node);
    const double d1 = (plus - minus) / (2 * h);
    const double d2 = (plus - 2 * mid + minus) / (h * h);
    EXPECT_NEAR(d.first, d1, 1e-5 * std::fmax(1.0, std::fabs(d1)));
    // Looser than the first derivative because errors are divided by h squared. With t = 0.1, h is
    // 1e-5, and an error of 1e-12 in a score becomes 0.01 in the quotient.
    EXPECT_NEAR(d.second, d2, 2e-3 * std::fmax(1.0, std::fabs(d2)));
  }
}

// The four suite names are aliases of one fixture, so each needs its own instantiation to run on
// the available kernel variants.
INSTANTIATE_TEST_SUITE_P(Kernels, BruteForce, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, Recompute, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, DirtySweep, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);
INSTANTIATE_TEST_SUITE_P(Kernels, Derivatives, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);

}  // namespace
}  // namespace tovek
