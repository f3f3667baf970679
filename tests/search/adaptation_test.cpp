/*
 * Checks how the shares of the mutation types are set from the VornConfig weights, relearned from
 * recorded gains, and saved and read back as a byte image; two further tests cover atomic file
 * replacement. In a generation BeginGeneration comes first and may shift the histories, offspring
 * are then recorded in slot 0, the newest interval, and FinishGeneration closes intervals and may
 * relearn the shares. Many expected numbers depend on the values in Settings(). Filled() builds
 * the record whose bytes the image tests read by offset.
 */
#include "search/adaptation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/settings.h"
#include "data/data_test_util.h"

namespace tovek {
namespace {

// These weights give topology, model and branch lengths 0.5, 0.25 and 0.25, and NNI, random SPR
// and limited SPR 0.25, 0.25 and 0.5. The factor of -1 has no effect while the number of
// reductions is positive: the step is then (0.5 - 0.01) / 4 = 0.1225.
VornConfig Settings() {
  VornConfig s;
  s.intervallength = 10;
  s.intervalstostore = 4;
  s.startoptprec = 0.5;
  s.minoptprec = 0.01;
  s.numberofprecreductions = 4;
  s.precreductionfactor = -1.0;
  s.topoweight = 1.0;
  s.modweight = 0.5;
  s.brlenweight = 0.5;
  s.randnniweight = 1.0;
  s.randsprweight = 1.0;
  s.limsprweight = 2.0;
  s.limsprrange = 6;
  return s;
}

TEST(AdaptationSetup, EveryFieldFromTheSettings) {
  VornConfig s = Settings();
  s.topoweight = 2.0;
  s.modweight = 1.0;
  s.brlenweight = 1.0;
  s.randnniweight = 0.1;
  s.randsprweight = 0.3;
  s.limsprweight = 0.6;
  // The two groups of weights are normalised separately: 2, 1 and 1 over their sum of 4, and 0.1,
  // 0.3 and 0.6, which already add up to 1.
  const Adaptation a(s);
  EXPECT_EQ(a.intervalLength, 10);
  EXPECT_EQ(a.intervalsToStore, 4);
  EXPECT_EQ(a.lastGenerationScore, 0.0);
  EXPECT_EQ(a.intervalStartScore, 0.0);
  EXPECT_EQ(a.recentImprovement, 0.0);
  EXPECT_FALSE(a.spareFlag);
  EXPECT_EQ(a.startPrecision, 0.5);
  EXPECT_EQ(a.precision, 0.5);
  EXPECT_EQ(a.minPrecision, 0.01);
  EXPECT_DOUBLE_EQ(a.precisionStep, 0.49 / 4);
  EXPECT_EQ(a.precisionReductions, 4);
  EXPECT_EQ(a.topoWeight, 2.0);
  EXPECT_EQ(a.modelWeight, 1.0);
  EXPECT_EQ(a.brlenWeight, 1.0);
  EXPECT_EQ(a.nniWeight, 0.1);
  EXPECT_EQ(a.nniWeightCopy, 0.1);
  EXPECT_EQ(a.sprWeight, 0.3);
  EXPECT_EQ(a.limSprWeight, 0.6);
  EXPECT_EQ(a.spare1, 1.0);
  EXPECT_EQ(a.spare2, 0.0);
  EXPECT_EQ(a.spare3, 0.0);
  EXPECT_DOUBLE_EQ(a.topoProb, 0.5);
  EXPECT_DOUBLE_EQ(a.modelProb, 0.25);
  EXPECT_DOUBLE_EQ(a.BranchLengthProb(), 0.25);
  EXPECT_DOUBLE_EQ(a.nniProb, 0.1);
  EXPECT_DOUBLE_EQ(a.sprProb, 0.3);
  EXPECT_DOUBLE_EQ(a.limSprProb, 0.6);
  EXPECT_EQ(a.limSprRange, 6);
  EXPECT_EQ(a.improvementHistory, std::vector<double>(4, 0.0));
  for (const ClassHistory& c : a.classes) {
    EXPECT_EQ(c.improvement, std::vector<double>(4, 0.0));
    EXPECT_EQ(c.count, std::vector<int32_t>(4, 0));
  }
}

TEST(AdaptationSetup, PrecisionStepFromTheFactorWithoutReductions) {
  VornConfig s = Settings();
  s.numberofprecreductions = -1;
  s.precreductionfactor = 0.2;
  EXPECT_EQ(Adaptation(s).precisionStep, 0.2);
  s.numberofprecreductions = 0;
  EXPECT_EQ(Adaptation(s).precisionStep, 0.2);
}

// Each share is a weight over the sum of its group, so a sum of zero needs separate handling: 0 /
// 0 would give NaN, which fails these comparisons.
TEST(AdaptationSetup, ZeroWeightsGiveZeroProbabilitiesNotNaN) {
  VornConfig s = Settings();
  s.topoweight = s.modweight = s.brlenweight = 0.0;
  s.randnniweight = s.randsprweight = s.limsprweight = 0.0;
  const Adaptation a(s);
  EXPECT_EQ(a.topoProb, 0.0);
  EXPECT_EQ(a.modelProb, 0.0);
  EXPECT_EQ(a.nniProb + a.sprProb + a.limSprProb, 0.0);
}

TEST(AdaptationSetup, RejectsIntervalsBelowOne) {
  for (const auto& lengths : {std::pair<int, int>{0, 5}, {10, 0}, {-1, 5}}) {
    VornConfig s = Settings();
    s.intervallength = lengths.first;
    s.intervalstostore = lengths.second;
    EXPECT_THROW(Adaptation a(s), ErrorException) << lengths.first << " " << lengths.second;
  }
}

TEST(AdaptationClasses, MembershipByMutationTypeBits) {
  // A type can belong to several classes: 0x5 is both NNI and random SPR. Bit 0x80 gives way to
  // the others, so 0x81 is NNI and 0x180 is model. Five different bits, 0x100 to 0x800 and
  // 0x10000, mean model, and all five together (0x10f00) still give that one class. 0x2, 0x10,
  // 0x1000 and 0x2000 belong to none.
  const unsigned nni = 1u << kNniClass, spr = 1u << kRandomSprClass,
                 lim = 1u << kLimitedSprClass, bit32 = 1u << kBit32Class,
                 bit64 = 1u << kRecombinationClass, brlen = 1u << kBranchLengthClass,
                 model = 1u << kModelClass;
  const struct {
    uint32_t type;
    unsigned classes;
  } cases[] = {
      {0x0, 0},           {0x1, nni},          {0x2, 0},           {0x4, spr},
      {0x8, lim},         {0x10, 0},           {0x20, bit32},      {0x40, bit64},
      {0x80, brlen},      {0x81, nni},         {0x100, model},     {0x200, model},
      {0x400, model},     {0x800, model},      {0x10000, model},   {0x1000, 0},
      {0x2000, 0},        {0x180, model},      {0x5, nni | spr},   {0x12, 0},
      {0x18, lim},        {0x10f00, model},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MutationClassesOf(c.type), c.classes) << std::hex << c.type;
  }
}

TEST(AdaptationClasses, EveryOffspringCountedOnlyGainsAdded) {
  Adaptation a(Settings());
  a.RecordOffspring(0x1, 0.75);
  a.RecordOffspring(0x1, -2.0);
  a.RecordOffspring(0x1, 0.0);
  a.RecordOffspring(0x5, 0.25);
  a.RecordOffspring(0x2, 5.0);
  // Three offspring of type 0x1 and the one of type 0x5 make four. Only gains add up, 0.75 + 0.25
  // = 1.0; the loss and the zero still raise the count. The gain of 0x5 is credited in full to
  // both of its classes.
  EXPECT_EQ(a.classes[kNniClass].count[0], 4);
  EXPECT_DOUBLE_EQ(a.classes[kNniClass].improvement[0], 1.0);
  EXPECT_EQ(a.classes[kRandomSprClass].count[0], 1);
  EXPECT_DOUBLE_EQ(a.classes[kRandomSprClass].improvement[0], 0.25);
  for (int k : {kSpareClassA, kSpareClassB, kLimitedSprClass, kModelClass}) {
    EXPECT_EQ(a.classes[k].count[0], 0) << k;
  }
}

// intervallength 100 and intervalstostore 5, one improving NNI offspring and a best score that
// rises by 0.01 per generation from a starting score of -1000.
TEST(AdaptationCycle, ShiftsAtIntervalStartsAndRelearnsFromGeneration300) {
  VornConfig s = Settings();
  s.intervallength = 100;
  s.intervalstostore = 5;
  Adaptation a(s);
  std::ostringstream probLog;
  std::vector<int> relearned;
  auto best = [](int g) { return -1000.0 + 0.01 * g; };
  for (int g = 1; g <= 400; ++g) {
    // The shift comes at the first generation of an interval, not the last. At 100 slot 0 still
    // holds the 99 offspring recorded so far; at 101 the finished 100 have moved to slot 1.
    a.BeginGeneration(g, -1000.0, best(g));
    if (g == 101) {
      EXPECT_EQ(a.classes[kNniClass].count[0], 0);
      EXPECT_EQ(a.classes[kNniClass].count[1], 100);
    }
    if (g == 100) {
      EXPECT_EQ(a.classes[kNniClass].count[0], 99) << "shifted at 100";
    }
    // The gain is measured from the score the previous generation finished with, or from -1000 at
    // the start, so it must be taken before FinishGeneration moves that score on.
    EXPECT_NEAR(a.Improvement(best(g)), 0.01, 1e-9);
    a.RecordOffspring(0x1, a.Improvement(best(g)));
    if (a.FinishGeneration(g, best(g), &probLog)) relearned.push_back(g);
    if (g == 100) {
      EXPECT_NEAR(a.recentImprovement, 1.0, 1e-9);
    }
    if (g == 200) {
      EXPECT_NEAR(a.recentImprovement, 2.0, 1e-9);
    }
    if (g == 150) {
      EXPECT_NEAR(a.recentImprovement, 1.0, 1e-9) << "only updated at interval ends";
    }
  }
  // Generations 100 and 200 end an interval without relearning. The next shift would come at 401,
  // so four slots are full and the fifth is still zero. Each interval gained 100 * 0.01 = 1, hence
  // a recent improvement of 4.
  EXPECT_EQ(relearned, (std::vector<int>{300, 400}));
  EXPECT_EQ(a.classes[kNniClass].count, (std::vector<int32_t>{100, 100, 100, 100, 0}));
  EXPECT_NEAR(a.recentImprovement, 4.0, 1e-9);
  std::istringstream lines(probLog.str());
  std::string line;
  std::vector<std::string> firstColumns;
  while (std::getline(lines, line)) firstColumns.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(firstColumns, (std::vector<std::string>{"300", "400"}));
}

TEST(AdaptationCycle, RecentImprovementNeverNegative) {
  Adaptation a(Settings());
  // The slots sum to -1.5, which is reported as 0. With -1.0 in front the sum is 0.5 and is kept.
  a.improvementHistory = {-3.0, 1.0, 0.5, 0.0};
  a.UpdateRecentImprovement();
  EXPECT_EQ(a.recentImprovement, 0.0);
  a.improvementHistory = {-1.0, 1.0, 0.5, 0.0};
  a.UpdateRecentImprovement();
  EXPECT_DOUBLE_EQ(a.recentImprovement, 0.5);
}

TEST(AdaptationCycle, ShiftMovesEveryHistoryBackOneInterval) {
  Adaptation a(Settings());
  a.improvementHistory = {1, 2, 3, 4};
  for (int k = 0; k < kMutationClassCount; ++k) {
    // The k in the newest slot tells the classes apart, so history moved into the wrong class
    // would show. The oldest entry drops off and the length stays at four.
    a.classes[k].improvement = {10.0 + k, 20, 30, 40};
    a.classes[k].count = {k, 2, 3, 4};
  }
  a.ShiftHistory();
  EXPECT_EQ(a.improvementHistory, (std::vector<double>{0, 1, 2, 3}));
  for (int k = 0; k < kMutationClassCount; ++k) {
    EXPECT_EQ(a.classes[k].improvement, (std::vector<double>{0, 10.0 + k, 20, 30}));
    EXPECT_EQ(a.classes[k].count, (std::vector<int32_t>{0, k, 2, 3}));
  }
}

// One history entry: class, interval, summed improvement and count.
struct Entry {
  int mutationClass;
  int interval;
  double improvement;
  int count;
};

// Weights for the first choice, the history entries to plant, and the probabilities expected after
// relearning. The NNI and SPR weights stay as in Settings().
struct ProbabilityCase {
  const char* label;
  double topo, model, brlen;
  std::vector<Entry> entries;
  double topoProb, modelProb, nniProb, sprProb, limSprProb;
};

// Expected values worked out by hand from the weights (nni 1, spr 1, limited spr 2) and entries.
TEST(AdaptationProbabilities, RelearnedFromWeightsAndHistories) {
  // A score is the weight plus the gain per offspring over the stored intervals. In the first case
  // topology pools its three classes, (2 + 1 + 0) / (4 + 2 + 2) = 3/8, and model gets 0.5 + 0.5 /
  // 1 = 1; the scores are then divided by their sum, 2.975. In the floor cases a share below 0.02
  // is raised to it: topology at 1 / 1101 is about 0.0009, and the 0.0191 it lacks comes off the
  // model.
  const ProbabilityCase cases[] = {
      // T = 3/8, M = 0.5, L = 0.1: t = 1.375, m = 1, b = 0.6; n = 1.5, l = 2, s = 1.5.
      {"relearned",
       1.0, 0.5, 0.5,
       {{kNniClass, 0, 2.0, 4}, {kRandomSprClass, 1, 1.0, 2}, {kLimitedSprClass, 0, 0.0, 2},
        {kModelClass, 0, 0.5, 1}, {kBranchLengthClass, 2, 0.3, 3}},
       1.375 / 2.975, 1.0 / 2.975, 0.3, 0.3, 0.4},
      // The same, but no model offspring in the interval just completed: the split is kept.
      {"split kept without model offspring now",
       1.0, 0.5, 0.5,
       {{kNniClass, 0, 2.0, 4}, {kRandomSprClass, 1, 1.0, 2}, {kLimitedSprClass, 0, 0.0, 2},
        {kModelClass, 1, 0.5, 1}, {kBranchLengthClass, 2, 0.3, 3}},
       0.5, 0.25, 0.3, 0.3, 0.4},
      // No model weight: relearned anyway, no floors. t = 4, m = 0, b = 1; n = 4, l = 2, s = 1.
      {"model weight zero", 1.0, 0.0, 1.0, {{kNniClass, 3, 3.0, 1}}, 0.8, 0.0, 4.0 / 7, 1.0 / 7,
       2.0 / 7},
      // Topology below the floor takes its shortfall from the model.
      {"topology floor", 0.001, 1.0, 0.1, {{kModelClass, 0, 0.0, 1}}, 0.02, 1.001 / 1.101 - 0.02,
       0.25, 0.25, 0.5},
      {"model floor", 1.0, 0.001, 0.1, {{kModelClass, 0, 0.0, 1}}, 1.001 / 1.101 - 0.02, 0.02,
       0.25, 0.25, 0.5},
      // Branch lengths below the floor: both others give half.
      {"branch-length floor split", 1.0, 1.0, 0.001, {{kModelClass, 0, 0.0, 1}}, 0.49, 0.49, 0.25,
       0.25, 0.5},
      // Model already at its floor: topology gives it all.
      {"branch-length floor from topology", 1.0, 0.001, 0.001, {{kModelClass, 0, 0.0, 1}}, 0.96,
       0.02, 0.25, 0.25, 0.5},
      {"branch-length floor from model", 0.001, 1.0, 0.001, {{kModelClass, 0, 0.0, 1}}, 0.02,
       0.96, 0.25, 0.25, 0.5},
  };
  for (const ProbabilityCase& c : cases) {
    VornConfig s = Settings();
    s.topoweight = c.topo;
    s.modweight = c.model;
    s.brlenweight = c.brlen;
    Adaptation a(s);
    // Entries go straight into the histories, bypassing the generation cycle. Slots not listed
    // keep a count of zero, and a class with no offspring at all must not cause a division by
    // zero.
    for (const Entry& e : c.entries) {
      a.classes[e.mutationClass].improvement[e.interval] = e.improvement;
      a.classes[e.mutationClass].count[e.interval] = e.count;
    }
    a.UpdateProbabilities();
    EXPECT_NEAR(a.topoProb, c.topoProb, 1e-12) << c.label;
    EXPECT_NEAR(a.modelProb, c.modelProb, 1e-12) << c.label;
    EXPECT_NEAR(a.nniProb, c.nniProb, 1e-12) << c.label;
    EXPECT_NEAR(a.sprProb, c.sprProb, 1e-12) << c.label;
    EXPECT_NEAR(a.limSprProb, c.limSprProb, 1e-12) << c.label;
  }
}

TEST(AdaptationProbabilities, ModelWeightZeroGivesNoModelMutations) {
  Adaptation a(Settings());
  a.SetModelWeightZero();
  EXPECT_EQ(a.modelWeight, 0.0);
  EXPECT_EQ(a.modelProb, 0.0);
  EXPECT_DOUBLE_EQ(a.topoProb, 1.0 / 1.5);
}

TEST(AdaptationProbabilities, TopologyWeightZeroKeepsTopologyOff) {
  VornConfig s = Settings();
  s.topoweight = 0.0;
  Adaptation a(s);
  a.classes[kModelClass].count[0] = 2;
  a.classes[kModelClass].improvement[0] = 0.01;
  // A topology weight of zero means off, so the 0.02 floor must not bring it back. The model score
  // is 0.5 + 0.01 / 2 = 0.505 and branch lengths keep 0.5, a sum of 1.005.
  a.UpdateProbabilities();
  EXPECT_EQ(a.topoProb, 0.0);
  EXPECT_DOUBLE_EQ(a.modelProb, 0.505 / 1.005);
}

TEST(AdaptationProbabilities, ProbLogLineColumns) {
  Adaptation a(Settings());
  std::ostringstream out;
  a.WriteProbLogLine(0, out);
  EXPECT_EQ(out.str(), "0\t0.25\t0.5\t0.25\t0.25\t0.25\t0.5\n");
}

TEST(AdaptationPrecision, FourReductionsEndExactlyAtTheMinimum) {
  Adaptation a(Settings());
  const double step = (0.5 - 0.01) / 4;
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(a.ReducePrecision());
    EXPECT_NEAR(a.precision, 0.5 - k * step, 1e-12);
  }
  ASSERT_TRUE(a.ReducePrecision());
  // After 0.3775, 0.255 and 0.1325 the last step must land on the minimum itself, not a rounding
  // error away from it. A further call returns false and changes nothing.
  EXPECT_EQ(a.precision, 0.01);
  EXPECT_FALSE(a.ReducePrecision());
  EXPECT_EQ(a.precision, 0.01);
}

TEST(AdaptationPrecision, ReductionFactorSteps) {
  VornConfig s = Settings();
  s.numberofprecreductions = -1;
  s.precreductionfactor = 0.2;
  Adaptation a(s);
  std::vector<double> seen;
  while (a.ReducePrecision() && seen.size() < 10) seen.push_back(a.precision);
  // From 0.1 another step of 0.2 would give -0.1, so the third reduction stops at 0.01 and the
  // fourth is refused. The size limit in the loop only guards against a reduction that never ends.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NEAR(seen[0], 0.3, 1e-12);
  EXPECT_NEAR(seen[1], 0.1, 1e-12);
  EXPECT_EQ(seen[2], 0.01);
}

TEST(AdaptationPrecision, RefusedWhenOffOrTopologyAlmostStopped) {
  VornConfig s = Settings();
  s.numberofprecreductions = 0;
  s.precreductionfactor = 0.1;
  Adaptation off(s);
  EXPECT_FALSE(off.ReducePrecision());
  EXPECT_EQ(off.precision, 0.5);

  Adaptation low(Settings());
  // The limit itself is included: a topology share of 0.01 refuses the reduction, and 0.0101
  // allows it.
  low.topoProb = 0.01;
  EXPECT_FALSE(low.ReducePrecision());
  low.topoProb = 0.0101;
  EXPECT_TRUE(low.ReducePrecision());

  VornConfig noTopology = Settings();
  noTopology.topoweight = 0.0;
  Adaptation none(noTopology);
  // A share of exactly zero comes from a zero weight, not from topology fading out, so it does not
  // block the reduction.
  ASSERT_EQ(none.topoProb, 0.0);
  EXPECT_TRUE(none.ReducePrecision());

  VornConfig negative = Settings();
  negative.numberofprecreductions = -1;
  negative.precreductionfactor = -0.5;
  // A step of -0.5 would raise the precision value from 0.5 to 1.0, so it is refused.
  Adaptation growing(negative);
  EXPECT_FALSE(growing.ReducePrecision());
  EXPECT_EQ(growing.precision, 0.5);
}

// Little-endian fields read back from the image bytes by offset.
int32_t IntAt(const std::string& image, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned char matters where char is signed: byte 0xfd would otherwise widen to
    // 0xfffffffd and spoil the higher bytes. The negative counts from Filled() contain such bytes.
    v |= static_cast<uint32_t>(static_cast<unsigned char>(image[offset + i])) << (8 * i);
  }
  return static_cast<int32_t>(v);
}
double DoubleAt(const std::string& image, size_t offset) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(image[offset + i])) << (8 * i);
  }
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

Adaptation Filled() {
  VornConfig s = Settings();
  s.intervalstostore = 5;
  s.limsprrange = 0x1234;
  Adaptation a(s);
  a.lastGenerationScore = -1234.5;
  a.intervalStartScore = -1240.25;
  a.recentImprovement = 5.75;
  a.spareFlag = true;
  a.precision = 0.3775;
  a.topoProb = 0.6;
  a.modelProb = 0.15;
  a.nniProb = 0.2;
  a.sprProb = 0.3;
  a.limSprProb = 0.5;
  a.spare2 = 7.0;
  for (int i = 0; i < 5; ++i) a.improvementHistory[i] = 0.5 * (i + 1);
  for (int k = 0; k < kMutationClassCount; ++k) {
    for (int i = 0; i < 5; ++i) {
      a.classes[k].improvement[i] = k + 0.125 * i;
      // The first class gets -3, -2 and -1 in its newest slots, which checks that the sign
      // survives.
      a.classes[k].count[i] = 100 * k + i - 3;
    }
  }
  return a;
}

TEST(AdaptationImage, LayoutByOffset) {
  const Adaptation a = Filled();
  std::ostringstream out;
  a.Write(out);
  const std::string image = out.str();
  // The fixed fields take 201 bytes and each stored interval 116: 8 for the overall history and 12
  // for each of nine classes. Five intervals give 201 + 580 = 781.
  ASSERT_EQ(image.size(), 781u);
  EXPECT_EQ(IntAt(image, 0), 10);
  EXPECT_EQ(IntAt(image, 4), 5);
  EXPECT_EQ(DoubleAt(image, 8), -1234.5);
  EXPECT_EQ(DoubleAt(image, 16), -1240.25);
  EXPECT_EQ(DoubleAt(image, 24), 5.75);
  EXPECT_EQ(image[32], 1);
  // Seven zero bytes after the one-byte flag put the next double at offset 40. The four after the
  // integer at 72 do the same for offset 80.
  EXPECT_EQ(image.substr(33, 7), std::string(7, '\0'));
  EXPECT_EQ(DoubleAt(image, 40), 0.5);
  EXPECT_EQ(DoubleAt(image, 48), 0.3775);
  EXPECT_EQ(DoubleAt(image, 56), 0.01);
  EXPECT_EQ(DoubleAt(image, 64), a.precisionStep);
  EXPECT_EQ(IntAt(image, 72), 4);
  EXPECT_EQ(image.substr(76, 4), std::string(4, '\0'));
  const double fixed[] = {1.0, 0.5, 0.5, 1.0, 1.0, 1.0, 2.0, 1.0,
                          7.0, 0.0, 0.6, 0.2, 0.3, 0.5, 0.15};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(DoubleAt(image, 80 + 8 * i), fixed[i]) << 80 + 8 * i;
  // The range takes one byte with no padding after it, so the histories start at the odd offset
  // 201.
  EXPECT_EQ(static_cast<unsigned char>(image[200]), 0x34);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DoubleAt(image, 201 + 8 * i), 0.5 * (i + 1));
  for (int k = 0; k < kMutationClassCount; ++k) {
    // A class block is five doubles and five integers, 40 + 20 = 60 bytes. The last class starts
    // at 721 and ends at 781.
    const size_t base = 201 + 40 + 60 * k;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(DoubleAt(image, base + 8 * i), k + 0.125 * i) << k;
      EXPECT_EQ(IntAt(image, base + 40 + 4 * i), 100 * k + i - 3) << k;
    }
  }
}

TEST(AdaptationImage, ReadRestoresTheRecordAndOnlyTheLowByteOfTheRange) {
  const Adaptation written = Filled();
  VornConfig s = Settings();
  s.intervalstostore = 5;
  // Reading replaces the low byte with 0x34 and leaves 0x56 in place, so the high part of the
  // range has to come from the settings.
  s.limsprrange = 0x5600;
  Adaptation restored(s);
  std::istringstream in(written.Image());
  restored.Read(in, "run.adap.check");
  EXPECT_EQ(restored.limSprRange, 0x5634);
  restored.limSprRange = written.limSprRange;
  EXPECT_EQ(restored.Image(), written.Image());
  EXPECT_TRUE(restored.spareFlag);
  EXPECT_EQ(restored.classes[kModelClass].count[4], 801);
}

TEST(AdaptationImage, MismatchesAreRefusedAndLeaveTheRecordAlone) {
  const std::string image = Filled().Image();
  std::string otherLength = image;
  // Only the low byte of a leading integer changes, so the size still fits and the refusal must
  // come from comparing the value with the record's own.
  otherLength[0] = 20;
  std::string otherStore = image;
  otherStore[4] = 4;
  const struct {
    const char* label;
    std::string bytes;
    const char* mention;
  } cases[] = {
      {"truncated", image.substr(0, 780), "780 bytes"},
      {"one byte too many", image + "x", "782 bytes"},
      {"empty", "", "0 bytes"},
      {"written for four intervals", image.substr(0, 201 + 116 * 4), "665 bytes"},
      {"other interval length", otherLength, "intervallength = 20"},
      {"other interval count", otherStore, "intervalstostore = 4"},
  };
  for (const auto& c : cases) {
    VornConfig s = Settings();
    s.intervalstostore = 5;
    Adaptation a(s);
    // The whole image is compared afterwards, because a Read that throws must not have filled in
    // part of the record first.
    const std::string before = a.Image();
    std::istringstream in(c.bytes);
    try {
      a.Read(in, "out/run.adap.check");
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const ErrorException& e) {
      EXPECT_NE(e.message().find("out/run.adap.check"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.mention), std::string::npos) << c.label << ": " << e.message();
    }
    EXPECT_EQ(a.Image(), before) << c.label;
  }
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.Write("run.adap.check", "old contents that are longer");
  const std::string image = Filled().Image();
  WriteFileAtomically(path, image);
  EXPECT_EQ(testing::ReadFile(path), image);
  // Going from 781 bytes to 3 would leave a tail of old bytes if the file were overwritten in
  // place without being truncated.
  WriteFileAtomically(path, "new");
  EXPECT_EQ(testing::ReadFile(path), "new");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureNamesTheFile) {
  testing::TempDir dir;
  // The parent directory does not exist, so the write fails. The message must contain the path the
  // caller passed, not only the name of a temporary.
  const std::string path = dir.Path("missing/run.pop.check");
  try {
    WriteFileAtomically(path, "x");
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tovek
