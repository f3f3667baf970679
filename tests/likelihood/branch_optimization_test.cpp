// The Newton iteration and the spreading walks, driven by a source of known derivatives, and the
// engine's sum-table derivatives against the direct kernels.
#include "likelihood/branch_optimization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "likelihood/engine.h"
#include "likelihood/engine_test_util.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {
namespace {

using engine_test::ApplyKind;

// Derivatives from a function of the node and its length; records what the optimizer asks for.
class KnownDerivatives final : public BranchDerivativeSource {
 public:
  using Function = std::function<BranchDerivatives(const TreeNode*, double)>;
  explicit KnownDerivatives(Function f) : f_(std::move(f)) {}

  BranchDerivatives Derivatives(Tree&, TreeNode* node, bool fresh) override {
    ++requests;
    if (fresh) freshNodes.push_back(node->number);
    if (failures.count(requests) != 0) throw EngineFailure(failures[requests]);
    return f_(node, node->branchLength);
  }
  void SweepDirtyFrom(Tree& tree, TreeNode* node) override {
    tree.logLikelihood = -1.0;
    sweeps.push_back(node->number);
    lengths.push_back(node->branchLength);
  }
  void MakeTreeDirty(Tree& tree) override {
    tree.logLikelihood = -1.0;
    ++treeDirty;
  }
  int MemoryLevel() const override { return memLevel; }
  int LowerRescaleThreshold() override { return tovek::LowerRescaleThreshold(threshold); }
  void ClearTempReservations(Tree&) override { ++clears; }
  double Score(Tree& tree, int nodeNumber) override {
    scoredAt.push_back(nodeNumber);
    tree.logLikelihood = score;
    return score;
  }

  int requests = 0;
  std::map<int, EngineFailure::Cause> failures;  // request number -> failure raised on it
  std::vector<int> freshNodes, sweeps, scoredAt;
  std::vector<double> lengths;
  int treeDirty = 0, clears = 0, memLevel = 0;
  // The rescaling threshold the optimizer lowers after a rescaling failure.
  int threshold = kInitialRescaleThreshold;
  double score = -100.0;

 private:
  Function f_;
};

// Derivatives of a concave quadratic lnL with its maximum at `optimum` and curvature -k.
BranchDerivatives Quadratic(double t, double optimum, double k) { return {-k * (t - optimum), -k}; }

struct SmallTree {
  SmallTree() {
    ApplyKind(engine_test::kGtr1);
    data = engine_test::DataFromRows({"ACGTA", "ACGTC", "AGGTA", "ACTTA", "CCGTA", "ACGAA"});
    tree = engine_test::ReadTree(*data, "((1:0.1,2:0.1):0.1,(3:0.1,4:0.1):0.1,(5:0.1,6:0.1):0.1);");
  }
  TreeNode* node(int k) { return tree->nodes[k]; }
  std::unique_ptr<HKYData> data;
  std::unique_ptr<Tree> tree;
};

// One call of OptimizeBranchLength on a branch whose derivatives are given for some lengths
// (exactly) and by a default elsewhere.
struct NewtonCase {
  const char* label;
  double start;
  double precision;
  std::vector<std::pair<double, BranchDerivatives>> at;
  BranchDerivatives elsewhere;
  std::vector<double> accepted;  // lengths after each accepted step
  double gain;
};

const NewtonCase kNewtonCases[] = {
    {"at the optimum nothing moves", 0.1, 1e-4, {}, {1e-9, -100.0}, {}, 0.0},
    {"convex, shorter: a tenth", 0.03, 1e-4, {{0.03, {-3.0, 2.0}}}, {0.0, -1.0}, {0.003}, 1e-4},
    {"convex, longer: doubled", 0.2, 1e-4, {{0.2, {5.0, 1.0}}}, {0.0, -1.0}, {0.4}, 1e-4},
    {"convex, longer: ten times", 0.02, 1e-4, {{0.02, {5.0, 1.0}}}, {0.0, -1.0}, {0.2}, 1e-4},
    {"convex with a slope below 1 stops", 0.2, 1e-4, {}, {0.5, 1.0}, {}, 0.0},
    {"convex at a tiny length: the minimum pays", 5e-5, 1e-4, {}, {-3.0, 1.0}, {1e-8}, 1e-4},
    {"convex at a tiny length: the minimum does not pay", 5e-5, 1e-3, {}, {-3.0, 1.0}, {}, 0.0},
    {"concave: the Newton step inside the bracket", 0.1, 1e-4, {}, {50.0, -1000.0}, {0.15}, 1.25},
    {"target below the bracket: a quarter, then the minimum",
     0.3,
     1e-4,
     {},
     {-100.0, -1.0},
     {0.075, 1e-8},
     (22.5 - 0.5 * 0.225 * 0.225) +
         (100.0 * (0.075 - 1e-8) - 0.5 * (0.075 - 1e-8) * (0.075 - 1e-8))},
    {"target below the bracket from a short branch",
     0.003,
     1e-4,
     {},
     {-100.0, -1.0},
     {0.0001, 1e-8},
     (0.29 - 0.5 * 0.0029 * 0.0029) +
         (100.0 * (1e-4 - 1e-8) - 0.5 * (1e-4 - 1e-8) * (1e-4 - 1e-8))},
    {"target above the bracket: the maximum", 1.0, 1e-4, {}, {100.0, -1.0}, {10.0}, 859.5},
    {"target above an upper bracket: halfway",
     2.0,
     1e-4,
     {{2.0, {-10.0, -100.0}}, {1.9, {50.0, -1.0}}},
     {0.0, -1.0},
     {1.9, 1.95},
     0.5 + (50.0 * 0.05 - 0.5 * 0.05 * 0.05)},
    // A first step sets one end of the bracket; the second step falls outside it and halves the
    // way to that end.
    {"target below a lower bracket: halfway",
     0.125,
     1e-4,
     {{0.125, {50.0, -400.0}}, {0.25, {-100.0, -10.0}}},
     {0.0, -1.0},
     {0.25, 0.1875},
     3.125 + (100.0 * 0.0625 - 0.5 * 10.0 * 0.0625 * 0.0625)},
    {"convex, shorter, with a lower bracket: halfway",
     0.125,
     1e-4,
     {{0.125, {50.0, -400.0}}, {0.25, {-3.0, 2.0}}},
     {0.0, -1.0},
     {0.25, 0.1875},
     3.125 + 1e-4},
    {"convex, longer, with an upper bracket: halfway",
     0.25,
     1e-4,
     {{0.25, {-100.0, -800.0}}, {0.125, {5.0, 1.0}}},
     {0.0, -1.0},
     {0.125, 0.1875},
     6.25 + 1e-4},
    {"convex growth stops at the maximum",
     0.05,
     1e-4,
     {},
     {50.0, 1.0},
     {0.5, 1.0, 2.0, 4.0, 8.0, 10.0},
     6e-4},
    {"convex shrinking stops at the minimum",
     5.0,
     1e-4,
     {},
     {-50.0, 1.0},
     {1.25, 0.3125, 0.078125, 0.01953125, 0.001953125, 0.0001, 1e-8},
     7e-4},
    {"derivatives that are not numbers leave the branch", 0.1, 1e-4, {}, {NAN, -1.0}, {}, 0.0},
};

TEST(OptimizeBranchLength, StepsOfTheSafeguardedNewtonIteration) {
  for (const NewtonCase& c : kNewtonCases) {
    SCOPED_TRACE(c.label);
    SmallTree t;
    TreeNode* n = t.node(3);
    n->branchLength = c.start;
    // The quadratic-lnL case has its optimum at 0.15 with curvature -1000.
    const bool quadratic = c.elsewhere.first == 50.0 && c.elsewhere.second == -1000.0;
    KnownDerivatives source([&c, quadratic](const TreeNode*, double length) {
      if (quadratic) return Quadratic(length, 0.15, 1000.0);
      for (const auto& entry : c.at) {
        if (entry.first == length) return entry.second;
      }
      return c.elsewhere;
    });
    BranchOptimizer optimizer(source);
    const double gain = optimizer.OptimizeBranchLength(*t.tree, n, c.precision);
    ASSERT_EQ(source.lengths.size(), c.accepted.size());
    for (std::size_t k = 0; k < c.accepted.size(); ++k) {
      EXPECT_NEAR(source.lengths[k], c.accepted[k], 1e-12 * c.accepted[k]) << "step " << k;
      EXPECT_GE(source.lengths[k], minBranchLength);
      EXPECT_LE(source.lengths[k], maxBranchLength);
    }
    EXPECT_NEAR(gain, c.gain, 1e-9 * (1.0 + c.gain));
    EXPECT_EQ(n->branchLength, c.accepted.empty() ? c.start : source.lengths.back());
    // Every accepted step sweeps the branch's dependants dirty; the table is built once.
    for (int swept : source.sweeps) EXPECT_EQ(swept, 3);
    EXPECT_EQ(source.freshNodes, std::vector<int>{3});
  }
}

TEST(OptimizeBranchLength, TheFiftyFirstStepIsAFailure) {
  SmallTree t;
  TreeNode* n = t.node(5);
  n->branchLength = 0.1;
  // A Newton target that jumps between 0.1 and 0.2 for ever.
  KnownDerivatives source([](const TreeNode*, double length) {
    return length < 0.15 ? BranchDerivatives{1.0, -10.0} : BranchDerivatives{-1.0, -10.0};
  });
  BranchOptimizer optimizer(source);
  try {
    optimizer.OptimizeBranchLength(*t.tree, n, 1e-4);
    FAIL() << "no failure raised";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), std::string("Problem with branchlength optimization.  Please report "
                                       "this error to ") +
                               kReportContact +
                               ".\nDetails: nd=5 init=0.100000 cur=0.200000 prev=0.200000 "
                               "d1=1.000000 d2=-10.000000 neg=0");
  }
  EXPECT_EQ(source.lengths.size(), 51u);
}

TEST(OptimizeBranchLength, RecoversFromEngineFailures) {
  engine_test::TempWorkingDir dir;
  SmallTree t;
  TreeNode* n = t.node(4);
  n->branchLength = 0.1;
  KnownDerivatives source(
      [](const TreeNode*, double length) { return Quadratic(length, 0.2, 100.0); });
  // A rescaling failure, then twice an exhausted pool.
  source.failures = {
      {1, EngineFailure::Cause::kUnderflow},
      {2, EngineFailure::Cause::kPoolExhausted},
      {3, EngineFailure::Cause::kPoolExhausted}};
  BranchOptimizer optimizer(source);
  const double gain = optimizer.OptimizeBranchLength(*t.tree, n, 1e-4);
  EXPECT_NEAR(n->branchLength, 0.2, 1e-12);
  EXPECT_NEAR(gain, 0.5, 1e-9);
  EXPECT_EQ(source.threshold, 14);
  EXPECT_EQ(dir.Read("rescale.log"), "");
  // The first exhausted pool frees the arrays around the branch, the second all of the tree's.
  EXPECT_EQ(source.treeDirty, 2);
  ASSERT_GE(source.sweeps.size(), 2u);
  EXPECT_EQ(source.sweeps[0], 4);
  EXPECT_EQ(source.lengths[0], 0.1);
  // The table is rebuilt after every failure.
  EXPECT_EQ(source.freshNodes, (std::vector<int>{4, 4, 4, 4}));

  // A third exhausted pool in a row is passed on.
  source.failures = {{6, EngineFailure::Cause::kPoolExhausted},
                     {7, EngineFailure::Cause::kPoolExhausted},
                     {8, EngineFailure::Cause::kPoolExhausted}};
  EXPECT_THROW(optimizer.OptimizeBranchLength(*t.tree, n, 1e-4), EngineFailure);
}

TEST(OptimizeBranchLength, RescalingThatCannotWorkEndsTheRun) {
  engine_test::TempWorkingDir dir;
  SmallTree t;
  TreeNode* n = t.node(4);
  n->branchLength = 0.25;
  KnownDerivatives source([](const TreeNode*, double) { return BranchDerivatives{0.0, -1.0}; });
  source.failures = {{1, EngineFailure::Cause::kUnderflow}};
  source.threshold = 2;
  BranchOptimizer optimizer(source);
  try {
    optimizer.OptimizeBranchLength(*t.tree, n, 1e-4);
    FAIL() << "no failure raised";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), std::string("Problem with rescaling in branchlength optimization.  "
                                       "Please report this error to ") +
                               kReportContact +
                               ".\nDetails: nd=4 init=0.250000 cur=0.250000 prev=0.250000 iter=0 "
                               "neg=0");
  }
  EXPECT_EQ(source.threshold, 0);
  EXPECT_EQ(dir.Read("rescale.log"), "");
}

// Branches listed in `gaining` have their optimum at 0.3; every other one is at its optimum.
KnownDerivatives::Function GainingBranches(std::vector<int> gaining) {
  return [gaining](const TreeNode* node, double length) {
    for (int g : gaining) {
      if (g == node->number) return Quadratic(length, 0.3, 100.0);
    }
    return BranchDerivatives{0.0, -100.0};
  };
}

std::vector<int> Preorder(TreeNode* start) {
  std::vector<int> order;
  ForEachPreorder(start, [&](TreeNode* v) { order.push_back(v->number); });
  return order;
}

TEST(BranchWalks, AllBranchesAreOptimizedOnceInPreorder) {
  SmallTree t;
  KnownDerivatives source(GainingBranches({1, 8}));
  source.memLevel = 2;
  BranchOptimizer optimizer(source);
  const double gain = optimizer.OptimizeAllBranches(*t.tree, 1e-4);
  std::vector<int> expected;
  for (TreeNode* c = t.tree->root->firstChild; c != nullptr; c = c->nextSibling) {
    for (int k : Preorder(c)) expected.push_back(k);
  }
  EXPECT_EQ(source.freshNodes, expected);
  EXPECT_EQ(source.freshNodes.size(), 9u);
  EXPECT_NEAR(gain, 2 * 0.5 * 100.0 * 0.2 * 0.2, 1e-9);
  // The two gaining branches wait for a second look, in the order they were optimized.
  std::vector<int> listed;
  for (const TreeNode* v : optimizer.reoptimizationList()) listed.push_back(v->number);
  std::vector<int> expectedListed;
  for (int k : expected) {
    if (k == 1 || k == 8) expectedListed.push_back(k);
  }
  EXPECT_EQ(listed, expectedListed);
  // Temporary protections are cleared after every walk step at memory level 2.
  EXPECT_EQ(source.clears, 9);
}

TEST(BranchWalks, WithoutForceASubtreeBehindANonGainingBranchIsNotEntered) {
  for (bool gains : {false, true}) {
    SCOPED_TRACE(gains ? "the branch gains" : "the branch does not gain");
    SmallTree t;
    TreeNode* q = t.tree->root->firstChild;
    ASSERT_TRUE(q->IsInternal());
    KnownDerivatives source(
        GainingBranches(gains ? std::vector<int>{q->number} : std::vector<int>{}));
    BranchOptimizer optimizer(source);
    optimizer.ClearOptimizedFlags(*t.tree);
    optimizer.OptimizeDown(*t.tree, q, 0, 10, true, false, 1e-4);
    if (gains) {
      EXPECT_EQ(source.freshNodes, Preorder(q));
    } else {
      EXPECT_EQ(source.freshNodes, std::vector<int>{q->number});
    }
  }
}

TEST(BranchWalks, UpwardWalkTurnsAtTheRootToTheOtherChildren) {
  SmallTree t;
  TreeNode* root = t.tree->root;
  TreeNode* middle = root->firstChild->nextSibling;
  TreeNode* from = middle->firstChild;
  KnownDerivatives source(GainingBranches({middle->number}));
  BranchOptimizer optimizer(source);
  optimizer.ClearOptimizedFlags(*t.tree);
  from->lengthOptimized = true;
  optimizer.OptimizeUp(*t.tree, middle, from, 0, 10, 1e-4);
  // The middle child, its other child, then the root's last child and first child (the one
  // after, then the one before), neither entered because they gain nothing.
  EXPECT_EQ(source.freshNodes,
            (std::vector<int>{middle->number, middle->lastChild->number, root->lastChild->number,
                              root->firstChild->number}));
}

TEST(BranchWalks, AroundAChangeATreeFarBelowTheBestIsLeftEarly) {
  SmallTree t;
  TreeNode* p = t.tree->root->lastChild;
  KnownDerivatives source(GainingBranches({}));
  source.score = -200.0;
  BranchOptimizer optimizer(source);
  optimizer.SetRejectionScore(-150.0);
  optimizer.OptimizeAroundChange(*t.tree, p, nullptr, 1e-4);
  EXPECT_EQ(source.freshNodes,
            (std::vector<int>{p->firstChild->number, p->number, p->lastChild->number}));
  EXPECT_EQ(source.scoredAt, std::vector<int>{p->number});
  EXPECT_EQ(optimizer.reoptimizationList().size(), 3u);
}

TEST(BranchWalks, AroundAChangeGainsSpreadAndSettle) {
  SmallTree t;
  TreeNode* root = t.tree->root;
  TreeNode* p = root->lastChild;
  TreeNode* second = root->firstChild->firstChild;  // a tip below the root's first child
  KnownDerivatives source(GainingBranches({p->number, second->number}));
  BranchOptimizer optimizer(source);
  optimizer.OptimizeAroundChange(*t.tree, p, second, 1e-4);
  // p's children, p, then second; scored at second's parent; then the other root children (p's
  // parent is the root) and, around second, the upward walk from its parent; finally the list
  // is worked off.
  const std::vector<int> expectedStart{p->firstChild->number, p->number, p->lastChild->number,
                                       second->number};
  ASSERT_GE(source.freshNodes.size(), expectedStart.size());
  EXPECT_EQ(std::vector<int>(source.freshNodes.begin(), source.freshNodes.begin() + 4),
            expectedStart);
  EXPECT_EQ(source.scoredAt.front(), second->parent->number);
  EXPECT_TRUE(optimizer.reoptimizationList().empty());
  // Every branch but the middle child's subtree was reached; each gaining branch ended at 0.3.
  EXPECT_NEAR(p->branchLength, 0.3, 1e-12);
  EXPECT_NEAR(second->branchLength, 0.3, 1e-12);
  ASSERT_EQ(source.scoredAt.size(), 2u);
}

// A random tree over random data, scored by an engine of its own.
struct EngineTree {
  EngineTree(const engine_test::Kind& kind, int taxa, int sites, unsigned seed,
             bool tightPool = false) {
    ApplyKind(kind);
    data = engine_test::RandomData(taxa, sites, seed);
    model = std::make_unique<Model>();
    engine_test::SetTestValues(*model);
    tree = engine_test::ReadTree(*data, engine_test::RandomTreeText(taxa, seed + 1));
    tree->model = model.get();
    if (tightPool) {
      // Fewer arrays than internal nodes and a few more: every walk has to reclaim.
      const int internal = taxa - 2;
      engine = std::make_unique<LikelihoodEngine>(
          *data, engine_test::Plan(*data, 3, internal + 2, 3 * internal + 4));
    } else {
      engine = engine_test::RoomyEngine(*data);
    }
    engine->AssignTreeHolders(*tree);
    source = std::make_unique<EngineBranchSource>(*engine);
  }
  std::unique_ptr<HKYData> data;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
  std::unique_ptr<LikelihoodEngine> engine;
  std::unique_ptr<EngineBranchSource> source;
};

using EngineBranches = engine_test::VariantTest;

TEST_P(EngineBranches, SumTableDerivativesEqualTheDirectKernelsOnEveryBranch) {
  for (const engine_test::Kind& kind : {engine_test::kGtrIG4, engine_test::kGtr1}) {
    SCOPED_TRACE(std::to_string(kind.categories) + " categories");
    // Sixty taxa: the deeper arrays are rescaled, so the underflow multipliers take part.
    EngineTree e(kind, 60, 150, 3);
    Tree& tree = *e.tree;
    for (int k = 1; k < tree.slotCount; ++k) {
      TreeNode* n = tree.nodes[k];
      SCOPED_TRACE("branch above node " + std::to_string(k));
      const BranchDerivatives table = e.source->Derivatives(tree, n, true);
      const BranchDerivatives direct = e.engine->GetBranchDerivatives(tree, n);
      EXPECT_NEAR(table.first, direct.first, 1e-9 * (std::fabs(direct.first) + 150.0));
      EXPECT_NEAR(table.second, direct.second, 1e-9 * (std::fabs(direct.second) + 150.0));
      // The same table serves another length of the same branch.
      n->branchLength *= 1.7;
      e.engine->SweepDirtyFrom(tree, n, nullptr);
      const BranchDerivatives moved = e.source->Derivatives(tree, n, false);
      const BranchDerivatives movedDirect = e.engine->GetBranchDerivatives(tree, n);
      EXPECT_NEAR(moved.first, movedDirect.first, 1e-9 * (std::fabs(movedDirect.first) + 150.0));
      EXPECT_NEAR(moved.second, movedDirect.second, 1e-9 * (std::fabs(movedDirect.second) + 150.0));
    }
    EXPECT_EQ(e.source->tablesBuilt(), tree.slotCount - 1);
  }
}

// The length that maximizes the score along one branch, by golden-section search on the score
// itself (no derivatives), over [minBranchLength, maxBranchLength] in the logarithm of the length.
double GoldenSectionMaximum(LikelihoodEngine& engine, Tree& tree, TreeNode* n) {
  const double phi = (std::sqrt(5.0) - 1.0) / 2.0;
  auto score = [&](double logLength) {
    n->branchLength = std::exp(logLength);
    engine.SweepDirtyFrom(tree, n, nullptr);
    return engine.Score(tree, n->parent->number);
  };
  double a = std::log(minBranchLength), b = std::log(maxBranchLength);
  double c = b - phi * (b - a), d = a + phi * (b - a);
  double fc = score(c), fd = score(d);
  while (b - a > 1e-9) {
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - phi * (b - a);
      fc = score(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + phi * (b - a);
      fd = score(d);
    }
  }
  return std::exp((a + b) / 2.0);
}

TEST_P(EngineBranches, OneBranchEndsAtTheMaximumOfTheScore) {
  // The closed-form matrices of the simpler models score the tree; the eigensystem gives the
  // derivatives, so the two must describe the same model.
  const engine_test::Kind kinds[] = {engine_test::kGtrIG4,
                                     {"estimate", "2rate", "estimate", "gamma", 4},
                                     {"equal", "1rate", "none", "none", 1}};
  for (const engine_test::Kind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.matrix) + " " + std::to_string(kind.categories));
    EngineTree e(kind, 12, 300, 11);
    Tree& tree = *e.tree;
    BranchOptimizer optimizer(*e.source);
    for (int k : {1, 5, 13, 17, 21}) {
      TreeNode* n = tree.nodes[k];
      SCOPED_TRACE("branch above node " + std::to_string(k));
      const double start = n->branchLength;
      const double before = e.engine->Score(tree, n->parent->number);
      const double gain = optimizer.OptimizeBranchLength(tree, n, 1e-9);
      const double optimized = n->branchLength;
      const double after = e.engine->Score(tree, n->parent->number);
      EXPECT_GE(after, before - 1e-9);
      // The gain is the quadratic model's estimate: of the right sign, not of the right size.
      EXPECT_GT(gain, 0.0);
      const double best = GoldenSectionMaximum(*e.engine, tree, n);
      const double bestScore = e.engine->Score(tree, n->parent->number);
      EXPECT_NEAR(optimized, best, 1e-5 * best + 1e-7);
      EXPECT_GE(after, bestScore - 1e-7);
      // Leave the branch as the optimizer left it, and check that the tree really changed it.
      n->branchLength = optimized;
      e.engine->SweepDirtyFrom(tree, n, nullptr);
      EXPECT_NE(optimized, start);
    }
  }
}

TEST_P(EngineBranches, ATightPoolGivesTheSameBranchLengthsAsARoomyOne) {
  EngineTree roomy(engine_test::kGtrIG4, 20, 200, 23);
  EngineTree tight(engine_test::kGtrIG4, 20, 200, 23, true);
  ASSERT_EQ(tight.engine->pool().memLevel(), 3);
  BranchOptimizer a(*roomy.source), b(*tight.source);
  for (int pass = 0; pass < 2; ++pass) {
    const double gainA = a.OptimizeAllBranches(*roomy.tree, 1e-5);
    const double gainB = b.OptimizeAllBranches(*tight.tree, 1e-5);
    EXPECT_EQ(gainA, gainB);
  }
  for (int k = 1; k < roomy.tree->slotCount; ++k) {
    EXPECT_EQ(roomy.tree->nodes[k]->branchLength, tight.tree->nodes[k]->branchLength) << k;
  }
  EXPECT_GT(tight.engine->pool().reclaimCount(), 0);
  EXPECT_EQ(roomy.engine->Score(*roomy.tree, 0), tight.engine->Score(*tight.tree, 0));
}

INSTANTIATE_TEST_SUITE_P(Variants, EngineBranches, ::testing::ValuesIn(AvailableKernelVariants()),
                         engine_test::VariantName);

}  // namespace
}  // namespace tovek
