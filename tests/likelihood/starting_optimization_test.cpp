// Starting optimization passes, and branch-length optimization to convergence on real alignments
// against IQ-TREE's optimum for the same tree and fixed model.
#include "likelihood/starting_optimization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/engine.h"
#include "likelihood/engine_test_util.h"
#include "model/model_settings.h"
#include "support/text_util.h"
#include "tree/individual.h"

namespace tovek {
namespace {

using testing::Lines;

const std::string kRefDir = std::string(TOVEK_TEST_DATA_DIR) + "/ref/";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A model fixed at the values IQ-TREE estimated for the alignment under GTR+F+I+G4 on the
// reference tree, rounded as IQ-TREE reports them.
struct Reference {
  const char* alignment;
  double rates[5];  // AC AG AT CG CT (GT 1)
  double freqs[3];  // A C G (T the rest)
  double pinv;
  double alpha;
  // IQ-TREE 2.0.7, from the reference tree with every branch at 0.1, -nt 1:
  //   iqtree2 -s FILE.phy -te START -m 'GTR{rates,1}+F{freqs}+I{pinv}+G4{alpha}'
  double branchesOnly;
  //   the same with '+G4' (the shape estimated too)
  double withShape;
};

const Reference kReferences[] = {
    {"vertebrates17",
     {3.8819, 5.3907, 4.0051, 0.4288, 15.9806},
     {0.3547, 0.2282, 0.1919},
     0.1548,
     0.7318,
     -21148.9214,
     -21148.9213},
    {"plants22",
     {1.5484, 4.6394, 0.8368, 0.9540, 8.1889},
     {0.2674, 0.2060, 0.2537},
     0.4627,
     0.6356,
     -23823.8781,
     -23823.8764},
    {"phyml54",
     {0.6288, 2.8510, 1.3769, 0.8375, 8.0519},
     {0.2523, 0.2115, 0.3069},
     0.4338,
     0.5525,
     -5363.0129,
     -5363.0140},
};

// One individual on a real alignment, with an engine of its own.
struct Scene {
  explicit Scene(const Reference& ref, const engine_test::Kind& kind = engine_test::kGtrIG4) {
    engine_test::ApplyKind(kind);
    {
      engine_test::CapturedScreen quiet;
      data = ReadWhole(ref.alignment);
    }
    individual = std::make_unique<Individual>();
    Model& model = *individual->model;
    model.SetRates(ref.rates);
    model.SetFrequencies(ref.freqs);
    if (model.kind().invariantSites) model.SetInvariantProportion(ref.pinv);
    if (model.numratecats() > 1) model.SetAlpha(ref.alpha);
    individual->tree =
        std::make_unique<Tree>(*data, ReadText(kRefDir + ref.alignment + ".tree"), false, false);
    Tree& tree = *individual->tree;
    for (int k = 1; k < tree.slotCount; ++k) tree.nodes[k]->branchLength = 0.1;
    tree.model = &model;
    engine = engine_test::RoomyEngine(*data, 1);
    engine->AssignTreeHolders(tree);
  }
  ~Scene() {
    engine->ReleaseTreeHolders(*individual->tree);
    ResetModelSettings();
  }

  static std::unique_ptr<HKYData> ReadWhole(const std::string& name) {
    auto d = std::make_unique<HKYData>();
    if (!d->ReadDataFile(kRefDir + name + ".phy")) return nullptr;
    engine_test::Finish(*d);
    return d;
  }
  Tree& tree() { return *individual->tree; }
  double ScoreNow() { return engine->Score(tree(), 0); }
  bool AllArraysDirty() {
    Tree& t = tree();
    for (int k = 0; k < t.slotCount; ++k) {
      const TreeNode* n = t.nodes[k];
      if (n->IsTip()) continue;
      for (int handle : {n->arrayBelow, n->arrayTowardFirst, n->arrayTowardLast}) {
        if (engine->HolderArray(handle) != nullptr) return false;
      }
    }
    return true;
  }

  std::unique_ptr<HKYData> data;
  std::unique_ptr<Individual> individual;
  std::unique_ptr<LikelihoodEngine> engine;
};

using StartingOptimization = engine_test::VariantTest;

// The comparison lines are printed once, for the first variant.
bool FirstVariant(KernelVariant variant) { return variant == AvailableKernelVariants().front(); }

TEST_P(StartingOptimization, BranchLengthsConvergeToIqtreesOptimum) {
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.alignment);
    Scene s(ref);
    ASSERT_NE(s.data, nullptr);
    double score = s.ScoreNow();
    for (int pass = 0; pass < 100; ++pass) {
      s.engine->optimizer().OptimizeAllBranches(s.tree(), 1e-6);
      const double now = s.ScoreNow();
      const bool settled = now - score <= 0.0;
      score = now > score ? now : score;
      if (settled) break;
    }
    if (FirstVariant(GetParam())) {
      std::printf("[ iqtree   ] %-14s branch lengths: ours %.4f  iqtree %.4f  difference %+.4f\n",
                  ref.alignment, score, ref.branchesOnly, score - ref.branchesOnly);
    }
    EXPECT_GE(score, ref.branchesOnly - 0.01);
    EXPECT_LE(score, ref.branchesOnly + 0.2);
  }
}

TEST_P(StartingOptimization, PassesWithTheShapeReachIqtreesOptimum) {
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.alignment);
    Scene s(ref);
    ASSERT_NE(s.data, nullptr);
    engine_test::CapturedScreen screen;
    OptimizeStartingSolution(*s.engine, *s.individual, true, 1e-4);
    EXPECT_TRUE(s.individual->dirty);
    EXPECT_EQ(s.tree().logLikelihood, -1.0);
    EXPECT_TRUE(s.AllArraysDirty());
    EXPECT_TRUE(s.engine->optimizer().reoptimizationList().empty());
    const double score = s.ScoreNow();
    if (FirstVariant(GetParam())) {
      std::printf(
          "[ iqtree   ] %-14s with the shape: ours %.4f  iqtree %.4f  difference %+.4f "
          "(alpha %.4f)\n",
          ref.alignment, score, ref.withShape, score - ref.withShape, s.individual->model->alpha());
    }
    EXPECT_GE(score, ref.withShape - 0.05);
    // Every pass but the last gained more than the precision; the last one is reported too.
    const std::vector<std::string> lines = Lines(screen.text());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "optimizing starting branch lengths and rate heterogeneity parameters...");
    const std::regex pass(
        R"(pass (\d+) *: \+ *(-?\d+\.\d{4}) \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d)"
        R"( alpha= *-?\d+\.\d\d\))");
    for (std::size_t k = 1; k < lines.size(); ++k) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[k], m, pass)) << lines[k];
      EXPECT_EQ(std::stoi(m[1]), static_cast<int>(k));
      // Printed to four decimals, a gain just above the precision shows as 0.0001.
      if (k + 1 < lines.size()) {
        EXPECT_GE(std::stod(m[2]), 1e-4);
      }
    }
  }
}

// From the shape a run starts with (0.5) the shape search ends where the slope of the score in
// the shape is below 50, which on these alignments is a few tenths of a unit short of IQ-TREE's
// optimum; the test above starts at IQ-TREE's shape, where that stop cannot cost anything.
TEST_P(StartingOptimization, FromTheStartingShapeTheShapeSearchEndsWhereTheSlopeIsFlat) {
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.alignment);
    Scene s(ref);
    Model& model = *s.individual->model;
    model.SetAlpha(0.5);
    const double before = s.ScoreNow();
    {
      engine_test::CapturedScreen quiet;
      OptimizeStartingSolution(*s.engine, *s.individual, true, 1e-4);
    }
    const double score = s.ScoreNow();
    const double a = model.alpha();
    auto scoreAt = [&](double shape) {
      model.SetAlpha(shape);
      s.engine->MakeTreeDirty(s.tree());
      return s.ScoreNow();
    };
    const double up = scoreAt(a + 0.001), down = scoreAt(a - 0.001);
    const double slope = (up - down) / 0.002;
    const double curvature = (up + down - 2.0 * score) / 1e-6;
    if (FirstVariant(GetParam())) {
      std::printf(
          "[ iqtree   ] %-14s from alpha 0.5: ours %.4f  iqtree %.4f  difference %+.4f "
          "(alpha %.4f, slope %.1f)\n",
          ref.alignment, score, ref.withShape, score - ref.withShape, a, slope);
    }
    EXPECT_GT(score, before + 1.0);
    EXPECT_TRUE(std::fabs(slope) < 50.0 || (curvature < 0.0 && std::fabs(slope / curvature) < 1e-3))
        << "slope " << slope << " curvature " << curvature;
    EXPECT_LT(score, ref.withShape + 0.1);
  }
}

TEST_P(StartingOptimization, APrecisionOf999Point9SkipsThePasses) {
  Scene s(kReferences[2]);
  engine_test::CapturedScreen screen;
  OptimizeStartingSolution(*s.engine, *s.individual, true, 999.9);
  EXPECT_EQ(screen.text(),
            "optimizing starting branch lengths and rate heterogeneity parameters...\n");
  EXPECT_TRUE(s.individual->dirty);
  EXPECT_TRUE(s.AllArraysDirty());
  for (int k = 1; k < s.tree().slotCount; ++k) EXPECT_EQ(s.tree().nodes[k]->branchLength, 0.1);
}

// Which pass lines a model gets, and whether its shape may change.
struct LineCase {
  const char* label;
  engine_test::Kind kind;
  bool optimizeModel;
  const char* opening;
  const char* pattern;  // of every pass line
  bool shapeChanges;
  bool flexGiven = false;  // flex rates read from a starting condition file
};

const LineCase kLineCases[] = {
    {"one category",
     {"estimate", "6rate", "estimate", "none", 1},
     true,
     "optimizing starting branch lengths...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d\))",
     false},
    {"model not optimized", engine_test::kGtrIG4, false, "optimizing starting branch lengths...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d\))", false},
    {"fixed shape",
     {"estimate", "6rate", "estimate", "gammafixed", 4},
     true,
     "optimizing starting branch lengths and rate heterogeneity parameters...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d)"
     R"( alpha=    0\.00\))",
     false},
    {"free shape", engine_test::kGtrIG4, true,
     "optimizing starting branch lengths and rate heterogeneity parameters...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d)"
     R"( alpha= *-?\d+\.\d\d\))",
     true},
    // Flex rates not read from a starting file: the shape search gives them gamma shapes.
    {"flex rates",
     {"estimate", "6rate", "none", "flex", 4},
     true,
     "optimizing starting branch lengths and rate heterogeneity parameters...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d)"
     R"( flex rates= *-?\d+\.\d\d\))",
     true},
    {"flex rates given",
     {"estimate", "6rate", "none", "flex", 4},
     true,
     "optimizing starting branch lengths...",
     R"(pass \d+ *: \+ *-?\d+\.\d{4} \(branch= *-?\d+\.\d\d scale= *-?\d+\.\d\d\))",
     false,
     true},
};

TEST_P(StartingOptimization, PassLinesFollowTheModel) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.label);
    Scene s(kReferences[2], c.kind);
    // A shape far from the best one, so that a free shape has to move.
    if (s.individual->model->numratecats() > 1) s.individual->model->SetAlpha(0.1);
    const double alpha = s.individual->model->alpha();
    modelSettings().flexGiven = c.flexGiven;
    engine_test::CapturedScreen screen;
    OptimizeStartingSolution(*s.engine, *s.individual, c.optimizeModel, 0.5);
    const std::vector<std::string> lines = Lines(screen.text());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.opening);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      EXPECT_TRUE(std::regex_match(lines[k], std::regex(c.pattern))) << lines[k];
    }
    EXPECT_EQ(s.individual->model->alpha() != alpha, c.shapeChanges);
  }
}

TEST_P(StartingOptimization, ABranchPassThatLowersTheScoreCountsNothing) {
  Scene s(kReferences[2], {"estimate", "6rate", "estimate", "none", 1});
  // A stale score far above the tree's: the first branch pass seems to lose.
  s.individual->score = 0.0;
  s.individual->dirty = false;
  engine_test::CapturedScreen screen;
  OptimizeStartingSolution(*s.engine, *s.individual, false, 0.01);
  const std::vector<std::string> lines = Lines(screen.text());
  ASSERT_GE(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m,
      std::regex(R"(pass 1 : \+ *(-?\d+\.\d+) \(branch=    0\.00 scale= *(-?\d+\.\d+)\))")))
      << lines[1];
  EXPECT_NEAR(std::stod(m[1]), std::stod(m[2]), 0.01);
}

// With a huge precision the scale search stops at the first concave point, so a tree that
// starts far too long (where the score is convex in the scale) ends shrunk by a whole number of the
// fixed steps for convex slopes.
TEST_P(StartingOptimization, ConvexScaleStepsDependOnTheInformativeCharacters) {
  struct Case {
    const Reference& ref;
    double step;
  };
  for (const Case& c : {Case{kReferences[2], 0.95}, Case{kReferences[0], 0.99}}) {
    SCOPED_TRACE(c.ref.alignment);
    Scene s(c.ref);
    EXPECT_EQ(s.data->InformativeCount() > 500, c.step == 0.99);
    for (int k = 1; k < s.tree().slotCount; ++k) s.tree().nodes[k]->branchLength = 8.0;
    const double before = s.ScoreNow();
    const double gain = OptimizeTreeScale(*s.engine, s.tree(), 1e9);
    const double ratio = s.tree().nodes[1]->branchLength / 8.0;
    const double steps = std::log(ratio) / std::log(c.step);
    EXPECT_GE(steps, 0.5);
    EXPECT_NEAR(steps, std::round(steps), 1e-6) << "ratio " << ratio;
    EXPECT_NEAR(gain, s.ScoreNow() - before, 1e-6);
    EXPECT_GT(gain, 0.0);
  }
}

TEST_P(StartingOptimization, AlphaMovesTowardAHigherScore) {
  Scene s(kReferences[0]);
  s.individual->model->SetAlpha(3.0);
  s.engine->MakeTreeDirty(s.tree());
  s.engine->optimizer().OptimizeAllBranches(s.tree(), 1e-4);
  const double before = s.ScoreNow();
  const double gain = OptimizeAlpha(*s.engine, s.tree());
  const double after = s.ScoreNow();
  EXPECT_NEAR(gain, after - before, 1e-6);
  EXPECT_GT(gain, 1.0);
  EXPECT_LT(s.individual->model->alpha(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Kernels, StartingOptimization,
                         ::testing::ValuesIn(AvailableKernelVariants()), engine_test::VariantName);

}  // namespace
}  // namespace tovek
