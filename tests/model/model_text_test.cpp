// The model string and the PAUP* block, byte for byte.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "model/model.h"
#include "model/model_text.h"
#include "model_test_support.h"

namespace tovek {
namespace {

using testing_support::ApplyKind;

// ApplyKind changes settings that outlive a test, so each test hands them back reset and cannot
// influence the next one.
class ModelTextTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetModelSettings(); }
};

// A fresh stream has the default format of six significant digits, which is why the expected
// strings show 0.25 and not a fixed number of decimals.
std::string ModelString(const Model& model) {
  std::ostringstream out;
  WriteModelString(model, out);
  return out.str();
}

std::string PaupBlock(const Model& model) {
  std::ostringstream out;
  WritePaupBlock("run.best.tre", model, out);
  return out.str();
}

// Both texts list five rates, since the sixth is the reference of 1. The model string gives all
// four frequencies, but the block gives three because the last follows from their sum.
TEST_F(ModelTextTest, StartingGtrGammaInvariantModel) {
  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  EXPECT_EQ(ModelString(model), " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 0.5 p 0.2 ");
  EXPECT_EQ(PaupBlock(model),
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=6 rmat=(1 4 1 "
            "1 4) base=(0.25 0.25 0.25) rates=gamma shape= 0.5 ncat=4 pinv= 0.2;\nend;\n");
}

TEST_F(ModelTextTest, JukesCantorHasNoInvariantPiece) {
  ApplyKind({"", "equal", "1rate", "none", "none", 1});
  Model model;
  EXPECT_EQ(ModelString(model), " r 1 1 1 1 1 b 0.25 0.25 0.25 0.25 ");
  EXPECT_EQ(PaupBlock(model),
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=1  base=eq  "
            "rates=equal pinv= 0;\nend;\n");
}

TEST_F(ModelTextTest, TwoRateModelWritesTheTransitionTransversionRatio) {
  ApplyKind({"", "empirical", "2rate", "fixed", "gammafixed", 3});
  Model model;
  // Equal frequencies give 4 (0.0625 + 0.0625) / (0.5 * 0.5) = 2 for a transition rate of 4.
  EXPECT_DOUBLE_EQ(TransitionTransversionRatio(model), 2.0);
  // Three frequencies are passed and the fourth becomes 1 - 0.6 = 0.4.
  const double f[3] = {0.1, 0.2, 0.3};
  model.SetFrequencies(f);
  // 4 (0.1 * 0.3 + 0.2 * 0.4) / (0.4 * 0.6)
  EXPECT_DOUBLE_EQ(TransitionTransversionRatio(model), 4 * 0.11 / 0.24);
  // The ratio 0.44 / 0.24 appears with six significant digits. The block says base=emp without
  // values, while the model string below still lists them.
  EXPECT_EQ(PaupBlock(model),
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=2 trat= "
            "1.83333 base=emp  rates=gamma shape= 0.5 ncat=3 pinv= 0.2;\nend;\n");
  EXPECT_EQ(ModelString(model), " r 1 4 1 1 4 b 0.1 0.2 0.3 0.4 a 0.5 p 0.2 ");
}

TEST_F(ModelTextTest, FlexModelListsRateAndProportionPerCategory) {
  ApplyKind({"", "fixed", "6rate", "none", "flex", 2});
  Model model;
  // The setter takes proportions before rates, but both texts write the rate first in each pair.
  // The mean rate is already 0.5 * 0.5 + 0.5 * 1.5 = 1.
  const double props[2] = {0.5, 0.5};
  const double rates[2] = {0.5, 1.5};
  model.SetFlexCategories(props, rates);
  EXPECT_EQ(ModelString(model), " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 f  0.5\t0.5\t 1.5\t0.5\t ");
  EXPECT_EQ(PaupBlock(model),
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=6 rmat=(1 4 1 "
            "1 4) base=(0.25 0.25 0.25) pinv= 0 [FLEX RATES:\t0.5\t0.5\t1.5\t0.5\t];\nend;\n"
            "[!THIS TREE INFERRED UNDER FLEX RATE MODEL WITH TOVEK.\nNO COMPARABLE MODEL IS "
            "AVAILABLE IN PAUP!]\n");
}

TEST_F(ModelTextTest, NumbersFollowTheStreamFormat) {
  ApplyKind({"", "estimate", "6rate", "estimate", "gamma", 4});
  Model model;
  const double r[5] = {1.23456789, 2, 3, 4, 5};
  model.SetRates(r);
  // The writer must keep the caller's stream flags: 1.23456789 becomes 1.235 here and survives in
  // full at nine significant digits below.
  std::ostringstream fixed;
  fixed << std::fixed << std::setprecision(3);
  WriteModelString(model, fixed);
  EXPECT_EQ(fixed.str(),
            " r 1.235 2.000 3.000 4.000 5.000 b 0.250 0.250 0.250 0.250 a 0.500 p 0.200 ");
  std::ostringstream precise;
  precise << std::setprecision(9);
  WriteModelString(model, precise);
  EXPECT_EQ(precise.str(), " r 1.23456789 2 3 4 5 b 0.25 0.25 0.25 0.25 a 0.5 p 0.2 ");
}

}  // namespace
}  // namespace tovek
