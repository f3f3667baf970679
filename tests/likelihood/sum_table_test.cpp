// The branch sum table against the direct derivative kernels, which work through the transition
// matrices and their derivatives instead of the eigenbasis.
#include "likelihood/sum_table.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "likelihood/kernels.h"
#include "model/model.h"
#include "model/model_settings.h"

namespace tovek {
namespace {

// The kind of branch one check runs on. tipFarSide does not change the fixture's data, which holds
// both an internal array and tip bytes for the far side; it only picks which of the two the
// kernels are given.
struct Case {
  const char* label;
  int categories;
  bool invariable;
  bool tipFarSide;
};

// Everything one branch needs: a GTR model, both sides' arrays and the pattern data.
class BranchFixture {
 public:
  // All random data comes from one seeded generator, so the order of the draws matters: adding or
  // moving a draw changes the values drawn after it. The settings are global and have to be parsed
  // before the Model is constructed, since it takes its kind from them.
  BranchFixture(const Case& c, int patterns, unsigned seed)
      : near_(patterns, c.categories), far_(patterns, c.categories), rng_(seed) {
    ResetModelSettings();
    ModelSettings& s = modelSettings();
    s.ParseStateFrequencies("estimate");
    s.ParseRateMatrix("6rate");
    s.ParseInvariantSites(c.invariable ? "estimate" : "none");
    s.ParseRateHetModel(c.categories > 1 ? "gamma" : "none");
    s.SetCategoryCount(c.categories);
    model_ = std::make_unique<Model>();
    const double rates[5] = {1.3, 4.2, 0.7, 1.1, 5.0};
    const double freqs[3] = {0.31, 0.19, 0.22};
    model_->SetRates(rates);
    model_->SetFrequencies(freqs);
    if (c.categories > 1) model_->SetAlpha(0.45);
    if (c.invariable) model_->SetInvariantProportion(0.23);

    std::uniform_real_distribution<double> value(0.001, 1.0);
    std::uniform_int_distribution<int> underflow(0, 40);
    for (std::size_t k = 0; k < near_.ValueCount(); ++k) {
      near_.values[k] = value(rng_);
      far_.values[k] = value(rng_);
    }
    counts_.resize(patterns);
    constantStates_.resize(patterns);
    // 1003 patterns give 200 constant ones, at indices 0 to 199. patterns_ receives the index of
    // the last one, 199, not the count.
    const int constantPatterns = patterns / 5;
    for (int i = 0; i < patterns; ++i) {
      // The periods 7 and 11 differ so that both sides can carry a multiplier alone or together:
      // pattern 7 draws one for the near side, 11 for the far side, 0 and 77 for both. A draw may
      // itself be 0.
      near_.underflowMult[i] = i % 7 == 0 ? underflow(rng_) : 0;
      far_.underflowMult[i] = i % 11 == 0 ? underflow(rng_) : 0;
      // Every ninth pattern is absent from the (resampled) data.
      counts_[i] = i % 9 == 4 ? 0 : 1 + static_cast<int>(rng_() % 6);
      constantStates_[i] = i < constantPatterns ? static_cast<int>(1 + rng_() % 15) : 0;
    }
    patterns_ = PatternInfo{counts_.data(), constantPatterns - 1, constantStates_.data()};
    // Tip entries cycle through every kind of byte: known states, two- and three-state
    // ambiguities and the any-state byte.
    for (int i = 0; i < patterns; ++i) {
      // The offset is taken before the bytes are appended because entries differ in length. Six
      // patterns take 1+1+1+3+4+1 = 11 bytes, so the offsets run 0, 1, 2, 3, 6, 10 and the seventh
      // pattern starts at 11.
      offsets_.push_back(static_cast<int>(encoding_.size()));
      switch (i % 6) {
        case 0:
        case 1:
        case 2:
          encoding_.push_back(static_cast<unsigned char>(rng_() % 4));
          break;
        case 3:
          encoding_.insert(encoding_.end(), {254, 1, 3});
          break;
        case 4:
          encoding_.insert(encoding_.end(), {253, 0, 2, 3});
          break;
        default:
          encoding_.push_back(252);
          break;
      }
    }
  }

  // Gives the reference answer: the matrices and both derivatives are computed afresh for each t,
  // and nothing is taken from a sum table.
  BranchDerivatives Direct(bool tipFarSide, double t) {
    const TransitionDerivatives d = model_->ComputeTransitionDerivatives(t);
    const SiteModel site{model_->frequencies(), model_->categoryProportions(),
                         model_->proportionInvariant(), model_->kind().invariantSites};
    if (tipFarSide)
      return BranchDerivativesTip(near_, Tip(), d.p, d.first, d.second, site, patterns_);
    return BranchDerivativesInternal(near_, far_, d.p, d.first, d.second, site, patterns_);
  }

  // No branch length enters here, so a table built once can answer Derivatives for many values of
  // t.
  void Build(BranchSumTable& table, bool tipFarSide) {
    const EigenModel eigen = EigenModel::Of(*model_);
    if (tipFarSide) {
      table.BuildTip(near_, Tip(), eigen, patterns_);
    } else {
      table.BuildInternal(near_, far_, eigen, patterns_);
    }
  }

  // Points into the fixture's vectors, so the result must not outlive the fixture.
  TipData Tip() const { return TipData{encoding_.data(), offsets_.data()}; }
  int TotalCount() const {
    int total = 0;
    for (int c : counts_) total += c;
    return total;
  }
  ConditionalLikelihoodArray& nearSide() { return near_; }
  int nonZeroPatterns() const {
    int n = 0;
    for (int c : counts_) n += c != 0;
    return n;
  }

 private:
  ConditionalLikelihoodArray near_, far_;
  std::mt19937 rng_;
  std::unique_ptr<Model> model_;
  std::vector<int> counts_, constantStates_, offsets_;
  std::vector<unsigned char> encoding_;
  PatternInfo patterns_{};
};

// The kernel variant and the thread threshold outlive a test, so TearDown puts them back. It also
// runs when an ASSERT leaves the test body early.
class SumTableTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ActiveKernelVariant(); }
  void TearDown() override {
    SelectKernelVariant(saved_);
    SetSumTableMinPatternsPerThread(0);
    ResetModelSettings();
  }
  KernelVariant saved_ = KernelVariant::kPortable;
};

// Category counts 4, 5 and 1 each meet both an internal and a tip far side. The runs with 5
// categories and with 1 leave out invariable sites on the internal side.
const Case kCases[] = {
    {"gamma4+I internal", 4, true, false},  {"gamma4+I tip", 4, true, true},
    {"gamma5 internal", 5, false, false},   {"gamma5+I tip", 5, true, true},
    {"one rate internal", 1, false, false}, {"one rate+I tip", 1, true, true},
};

TEST_F(SumTableTest, AgreesWithTheDirectKernelsInEveryVariant) {
  for (KernelVariant variant : AvailableKernelVariants()) {
    ASSERT_TRUE(SelectKernelVariant(variant));
    for (const Case& c : kCases) {
      // 1003 patterns: the last group and the last block are partly filled.
      BranchFixture f(c, 1003, 17);
      BranchSumTable table;
      f.Build(table, c.tipFarSide);
      // The table keeps only patterns that occur in the data. Of 1003 patterns, 111 (4, 13, ...
      // 994) have count 0, which leaves 892.
      EXPECT_EQ(table.patternCount(), f.nonZeroPatterns());
      for (double t : {1e-8, 0.004, 0.1, 0.73, 4.0, 10.0}) {
        const BranchDerivatives want = f.Direct(c.tipFarSide, t);
        const BranchDerivatives got = table.Derivatives(t);
        const double scale = f.TotalCount();
        SCOPED_TRACE(KernelVariantName(variant) + " " + c.label + " t=" + std::to_string(t));
        // The tolerance has a relative part and a part that grows with the total count. The second
        // keeps the check meaningful near an optimum, where the first derivative approaches 0
        // although its per-pattern terms do not.
        EXPECT_NEAR(got.first, want.first, 1e-10 * (std::fabs(want.first) + scale));
        EXPECT_NEAR(got.second, want.second, 1e-10 * (std::fabs(want.second) + scale));
      }
    }
  }
}

TEST_F(SumTableTest, PatternsOfCountZeroAreNeverRead) {
  const Case c{"gamma4+I internal", 4, true, false};
  BranchFixture f(c, 300, 5);
  // Pattern 4 has count 0; poisoning its values must not reach either derivative.
  double* x = f.nearSide().Pattern(4);
  // Four categories of four states make 16 values. A NaN spreads through any sum it enters, so
  // finite results show that the pattern was skipped. Direct works on the same poisoned array and
  // has to skip it too.
  for (int k = 0; k < 16; ++k) x[k] = std::numeric_limits<double>::quiet_NaN();
  for (KernelVariant variant : AvailableKernelVariants()) {
    ASSERT_TRUE(SelectKernelVariant(variant));
    BranchSumTable table;
    f.Build(table, false);
    const BranchDerivatives want = f.Direct(false, 0.2);
    const BranchDerivatives got = table.Derivatives(0.2);
    ASSERT_TRUE(std::isfinite(got.first) && std::isfinite(got.second));
    EXPECT_NEAR(got.first, want.first, 1e-10 * f.TotalCount());
    EXPECT_NEAR(got.second, want.second, 1e-10 * f.TotalCount());
  }
}

TEST_F(SumTableTest, SumsDoNotDependOnTheNumberOfThreads) {
  const Case c{"gamma4+I internal", 4, true, false};
  BranchFixture f(c, 5000, 9);
  for (KernelVariant variant : AvailableKernelVariants()) {
    ASSERT_TRUE(SelectKernelVariant(variant));
    BranchSumTable serial, parallel;
    // A threshold far above 5000 patterns keeps this build and its first query on one thread.
    SetSumTableMinPatternsPerThread(1 << 30);
    f.Build(serial, false);
    const BranchDerivatives one = serial.Derivatives(0.05);
    SetSumTableMinPatternsPerThread(16);
    const int saved = omp_get_max_threads();
    // Asks for at least three threads even on a smaller machine, so that the parallel path is
    // exercised there as well.
    omp_set_num_threads(saved < 3 ? 3 : saved);
    f.Build(parallel, false);
    const BranchDerivatives many = parallel.Derivatives(0.05);
    // Queries the table built serially under the parallel settings, which separates the effect of
    // threads on the query from their effect on the build.
    const BranchDerivatives again = serial.Derivatives(0.05);
    omp_set_num_threads(saved);
    // The comparison is exact, not within a tolerance. Floating-point addition depends on order,
    // so partial sums have to be combined in an order that does not follow the number of threads.
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(one.second, many.second);
    EXPECT_EQ(one.first, again.first);
    EXPECT_EQ(one.second, again.second);
  }
}

// Asking for derivatives before any Build must throw instead of returning numbers from an empty
// table.
TEST_F(SumTableTest, AnUnbuiltTableRefusesToAnswer) {
  BranchSumTable table;
  EXPECT_FALSE(table.built());
  EXPECT_THROW(table.Derivatives(0.1), std::logic_error);
}

}  // namespace
}  // namespace tovek
