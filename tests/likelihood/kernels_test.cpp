// The likelihood kernels against plain loops written from the formulas, on every kernel variant
// the processor can run.
#include "likelihood/kernels.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "likelihood/cl_array.h"

namespace tovek {
namespace {

using Array = ConditionalLikelihoodArray;

// ---- inputs ----------------------------------------------------------------------------------

struct Tip {
  // Patterns take between one and four bytes here, so the encoding can only be read through the
  // offsets.
  std::vector<unsigned char> encoding;
  std::vector<int> offsets;
  // Returns pointers into the two vectors; the Tip must outlive the result and stay unchanged
  // while it is used.
  TipData data() const { return {encoding.data(), offsets.data()}; }
};

// Encodes state sets (bits A 1, C 2, G 4, T 8) the way the data matrix does.
Tip EncodeTip(const std::vector<unsigned>& sets) {
  // A single state is one byte, 0 to 3. Two or three states are a header of 254 or 253 followed by
  // the states, and anything else is 252. Read as signed bytes the headers are -2, -3 and -4, so
  // the sign separates known states from the rest and the size gives the number of states.
  Tip tip;
  for (unsigned set : sets) {
    // Taken before the bytes are appended, so it points at the pattern's first byte. The sets 15,
    // 15, 10, 8 give offsets 0, 1, 2, 5, since the pair in the third fills three bytes.
    tip.offsets.push_back(static_cast<int>(tip.encoding.size()));
    std::vector<unsigned char> states;
    for (unsigned char s = 0; s < 4; ++s) {
      if (set & (1u << s)) states.push_back(s);
    }
    if (states.size() == 1) {
      tip.encoding.push_back(states[0]);
    } else if (states.size() == 2 || states.size() == 3) {
      tip.encoding.push_back(static_cast<unsigned char>(256 - states.size()));
      tip.encoding.insert(tip.encoding.end(), states.begin(), states.end());
    } else {
      // An empty set ends up here as well and is treated like a fully unknown state.
      tip.encoding.push_back(252);
    }
  }
  return tip;
}

// Every kind of tip byte: known states, pairs, triples and unknowns.
Tip RandomTip(int patterns, std::mt19937& rng) {
  // Starting at 1 keeps out the empty set; 15 gives the unknown state.
  std::uniform_int_distribution<unsigned> set(1, 15);
  std::vector<unsigned> sets(patterns);
  for (unsigned& s : sets) s = set(rng);
  return EncodeTip(sets);
}

// Row-stochastic matrices with unequal entries.
std::vector<double> RandomMatrices(int rates, std::mt19937& rng) {
  // The lower bound keeps entries away from zero, which keeps the relative comparisons meaningful.
  std::uniform_real_distribution<double> entry(0.05, 1.0);
  std::vector<double> m(rates * 16);
  for (int r = 0; r < rates; ++r) {
    for (int a = 0; a < 4; ++a) {
      double sum = 0.0;
      // Stores each entry and sums the row in one step; the next loop divides by that sum. Rows
      // adding up to 1 are what allows an unknown tip to count as a factor of exactly 1.
      for (int b = 0; b < 4; ++b) sum += m[r * 16 + a * 4 + b] = entry(rng);
      for (int b = 0; b < 4; ++b) m[r * 16 + a * 4 + b] /= sum;
    }
  }
  return m;
}

// The underflow counts are drawn independently of the values, from 0 to maxU inclusive. They do
// not describe a real rescaling; they let the tests see whether a kernel carries the counts along.
// A maxU of 0 gives an unscaled array.
std::unique_ptr<Array> RandomArray(int patterns, int rates, std::mt19937& rng, int maxU = 3) {
  auto a = std::make_unique<Array>(patterns, rates);
  std::uniform_real_distribution<double> value(0.01, 1.0);
  std::uniform_int_distribution<int> u(0, maxU);
  for (std::size_t k = 0; k < a->ValueCount(); ++k) a->values[k] = value(rng);
  for (int i = 0; i < patterns; ++i) a->underflowMult[i] = u(rng);
  return a;
}

// Owns a random site model and the pattern data that the sum kernels read. The fields are open so
// that a test can replace single values before asking for model() and info().
struct ModelData {
  std::vector<double> freqs{0.31, 0.19, 0.22, 0.28};
  std::vector<double> weights;
  std::vector<int> counts;
  std::vector<int> constantStates;
  double pinv = 0.2;
  bool invariantSites = true;
  // Patterns 0 up to and including this index are constant; -1 means there are none.
  int lastConstantPattern = -1;

  ModelData(int patterns, int rates, std::mt19937& rng) {
    std::uniform_real_distribution<double> w(0.5, 1.5);
    double sum = 0.0;
    for (int r = 0; r < rates; ++r) sum += weights.emplace_back(w(rng));
    // The category weights add up to 1 - pinv, so with pinv = 0.2 a single category gets 0.8. This
    // stays so when a test turns invariantSites off.
    for (double& x : weights) x *= (1.0 - pinv) / sum;
    // Counts may be 0, which exercises patterns without weight, and a state mask may be 0, which
    // makes the invariable term vanish.
    std::uniform_int_distribution<int> count(0, 4), states(0, 15);
    for (int i = 0; i < patterns; ++i) counts.push_back(count(rng));
    // With 300 patterns this is 100, so 101 patterns are constant and as many masks are drawn.
    lastConstantPattern = patterns / 3;
    for (int i = 0; i <= lastConstantPattern; ++i) constantStates.push_back(states(rng));
  }
  // Like info() below, this hands out raw pointers into the vectors, so it has to be called again
  // after a vector has been reassigned or has grown.
  SiteModel model() const { return {freqs.data(), weights.data(), pinv, invariantSites}; }
  PatternInfo info() const { return {counts.data(), lastConstantPattern, constantStates.data()}; }
};

// ---- references written from the formulas ------------------------------------------------------

double X(const Array& a, int i, int r, int s) { return a.values[(i * a.rateCount + r) * 4 + s]; }

// Sums over the state t at the far end: the probability of going from s to t, times what the far
// array holds for t. The far array's underflow count is left to the caller.
double InternalFactor(const Array& y, const double* P, int i, int r, int s) {
  double f = 0.0;
  for (int t = 0; t < 4; ++t) f += P[r * 16 + s * 4 + t] * X(y, i, r, t);
  return f;
}

// Decodes the first byte as signed. A known state picks one column, and a header of -2 or -3 adds
// up the columns listed after it: the bytes 254, 1, 3 give P[s][1] + P[s][3].
double TipFactor(const Tip& tip, const double* P, int i, int r, int s) {
  const unsigned char* e = tip.encoding.data() + tip.offsets[i];
  const signed char c = static_cast<signed char>(e[0]);
  if (c >= 0) return P[r * 16 + s * 4 + c];
  // For an unknown state this is the sum of a probability row. It does not hold for derivative
  // matrices, so callers that pass those must handle the unknown state themselves.
  if (c == -4) return 1.0;
  double g = 0.0;
  for (int k = 1; k <= -c; ++k) g += P[r * 16 + s * 4 + e[k]];
  return g;
}

// Evaluates a factor for each value in the order the arrays store them: pattern, then category,
// then state. With 4 categories, pattern 2, category 1, state 3 lands at (2 * 4 + 1) * 4 + 3 = 39.
template <typename Factor>
std::vector<double> Reference(int patterns, int rates, Factor factor) {
  std::vector<double> out(patterns * rates * 4);
  for (int i = 0; i < patterns; ++i) {
    for (int r = 0; r < rates; ++r) {
      for (int s = 0; s < 4; ++s) out[(i * rates + r) * 4 + s] = factor(i, r, s);
    }
  }
  return out;
}

// Adds the frequencies of the states in the mask. Mask 5, A and G, gives 0.31 + 0.22 = 0.53; an
// empty mask gives 0.
double FrequencySum(const ModelData& d, int set) {
  double sum = 0.0;
  for (int s = 0; s < 4; ++s) {
    if (set & (1 << s)) sum += d.freqs[s];
  }
  return sum;
}

// lnL and its two derivatives through a branch; `h(matrix, i, r, s)` is the far side's factor.
template <typename Far>
void ReferenceSums(const Array& a, const int* uFar, const ModelData& d, const double* const* m,
                   Far far, double* lnL, double* first, double* second) {
  *lnL = *first = *second = 0.0;
  for (int i = 0; i < a.patternCount; ++i) {
    // The first index picks the matrix: 0 for the probabilities, 1 and 2 for their first and
    // second derivatives. Only the matrix depends on the branch length, so the same sum yields the
    // site likelihood and its derivatives.
    double L[3][4] = {};
    for (int k = 0; k < 3; ++k) {
      for (int s = 0; s < 4; ++s) {
        for (int r = 0; r < a.rateCount; ++r)
          L[k][s] += d.weights[r] * X(a, i, r, s) * far(m[k], i, r, s);
      }
    }
    // A tip has no underflow counts, so its callers pass null.
    const int U = a.underflowMult[i] + (uFar ? uFar[i] : 0);
    double site = 0.0, s1 = 0.0, s2 = 0.0;
    for (int s = 0; s < 4; ++s) {
      site += d.freqs[s] * L[0][s];
      s1 += d.freqs[s] * L[1][s];
      s2 += d.freqs[s] * L[2][s];
    }
    if (d.invariantSites && i <= d.lastConstantPattern) {
      // The term is scaled by e^U to match the stored values. It does not change with the branch
      // length, so it enters the likelihood but neither derivative sum.
      site += d.pinv * FrequencySum(d, d.constantStates[i]) * std::exp(U);
    }
    *lnL += (std::log(site) - U) * d.counts[i];
    if (d.counts[i] == 0) continue;
    // The scale e^U cancels in these quotients. The second derivative of log L is L''/L -
    // (L'/L)^2: with site 0.5, s1 1 and s2 3, the first is 2 and the second 6 - 4 = 2.
    const double d1 = s1 / site;
    *first += d.counts[i] * d1;
    *second += d.counts[i] * (s2 / site - d1 * d1);
  }
}

// The tolerance is relative to each value. The first mismatch ends the comparison, so a broken
// kernel does not print thousands of lines, though the calling test goes on.
void ExpectClose(const std::vector<double>& expected, const Array& actual, double tolerance) {
  ASSERT_EQ(expected.size(), actual.ValueCount());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ASSERT_NEAR(actual.values[k], expected[k], tolerance * std::fabs(expected[k])) << "value " << k;
  }
}

// The added 1 keeps the bound usable when the expected value is near zero. For -1000 at 1e-12 it
// allows about 1e-9.
void ExpectRelative(double actual, double expected, double tolerance) {
  EXPECT_NEAR(actual, expected, tolerance * (1.0 + std::fabs(expected)));
}

// Stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs that have identical bits.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- the fixture: every test on every variant ---------------------------------------------------

class KernelTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  // The old variant is saved before the switch is attempted, since googletest runs TearDown even
  // if the assertion here fails and the test body is skipped.
  void SetUp() override {
    previous_ = ActiveKernelVariant();
    ASSERT_TRUE(SelectKernelVariant(GetParam()));
  }
  void TearDown() override {
    // The variant and the thread threshold outlive a single test, so both are reset here; a test
    // that lowers the threshold need not undo it.
    SelectKernelVariant(previous_);
    SetKernelMinPatternsPerThread(0);
  }
  KernelVariant previous_ = KernelVariant::kPortable;
};

struct Shape {
  int rates;
  int patterns;
};
// One category, the unrolled four, the general five; small and long enough for either loop order.
const Shape kShapes[] = {{1, 300}, {4, 300}, {5, 300}, {4, 2600}, {5, 2100}};

// One destination is reused for all five kernels, so each has to overwrite the values and counts
// its predecessor left behind. Near and far inputs get different matrices, so mixing them up would
// show.
TEST_P(KernelTest, CombiningKernelsFollowTheFormulas) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(testing::Message() << "C = " << shape.rates << ", S = " << shape.patterns);
    const int S = shape.patterns, C = shape.rates;
    // The seed depends on the shape alone, so a failure repeats with the same inputs.
    std::mt19937 rng(11 + C * 7 + S);
    auto a1 = RandomArray(S, C, rng), a2 = RandomArray(S, C, rng);
    a1->rescaleRank = 3;
    a2->rescaleRank = 5;
    const Tip t1 = RandomTip(S, rng), t2 = RandomTip(S, rng);
    const std::vector<double> m1 = RandomMatrices(C, rng), m2 = RandomMatrices(C, rng);
    Array dest(S, C);

    CombineInternalInternal(dest, *a1, m1.data(), *a2, m2.data());
    ExpectClose(Reference(S, C,
                          [&](int i, int r, int s) {
                            return InternalFactor(*a1, m1.data(), i, r, s) *
                                   InternalFactor(*a2, m2.data(), i, r, s);
                          }),
                dest, 1e-14);
    // Multiplying two scaled factors adds their exponents, so the counts add as well.
    for (int i = 0; i < S; ++i)
      ASSERT_EQ(dest.underflowMult[i], a1->underflowMult[i] + a2->underflowMult[i]);
    // The rank is the sum of both children's ranks plus 2: 3 + 5 + 2 = 10. A tip contributes
    // nothing, which gives 3 + 2 = 5 for one tip and 2 for two tips below.
    EXPECT_EQ(dest.rescaleRank, 10);

    CombineTipInternal(dest, *a1, m1.data(), t1.data(), m2.data());
    ExpectClose(Reference(S, C,
                          [&](int i, int r, int s) {
                            return InternalFactor(*a1, m1.data(), i, r, s) *
                                   TipFactor(t1, m2.data(), i, r, s);
                          }),
                dest, 1e-14);
    for (int i = 0; i < S; ++i) ASSERT_EQ(dest.underflowMult[i], a1->underflowMult[i]);
    EXPECT_EQ(dest.rescaleRank, 5);

    CombineTipTip(dest, t1.data(), m1.data(), t2.data(), m2.data());
    ExpectClose(Reference(S, C,
                          [&](int i, int r, int s) {
                            return TipFactor(t1, m1.data(), i, r, s) *
                                   TipFactor(t2, m2.data(), i, r, s);
                          }),
                dest, 1e-15);
    // Two tips bring no scaling, so the kernel must write zeros over the counts left by the
    // previous call.
    for (int i = 0; i < S; ++i) ASSERT_EQ(dest.underflowMult[i], 0);
    EXPECT_EQ(dest.rescaleRank, 2);

    // An arbitrary mark, different from the 2 just checked, to show that neither at-node kernel
    // writes the rank.
    dest.rescaleRank = 7;
    // Here the first array already belongs to the destination's node and is multiplied in as it
    // is; only the second one passes through a matrix.
    CombineAtNodeInternal(dest, *a1, *a2, m2.data());
    ExpectClose(Reference(S, C,
                          [&](int i, int r, int s) {
                            return InternalFactor(*a2, m2.data(), i, r, s) * X(*a1, i, r, s);
                          }),
                dest, 1e-14);
    for (int i = 0; i < S; ++i)
      ASSERT_EQ(dest.underflowMult[i], a1->underflowMult[i] + a2->underflowMult[i]);

    CombineAtNodeTip(dest, *a2, t2.data(), m1.data());
    ExpectClose(Reference(S, C,
                          [&](int i, int r, int s) {
                            return TipFactor(t2, m1.data(), i, r, s) * X(*a2, i, r, s);
                          }),
                dest, 1e-15);
    for (int i = 0; i < S; ++i) ASSERT_EQ(dest.underflowMult[i], a2->underflowMult[i]);
    EXPECT_EQ(dest.rescaleRank, 7) << "the at-node kernels leave the rank alone";
  }
}

TEST_P(KernelTest, TipFactorsOfUnknownAndAmbiguousStates) {
  const int C = 4;
  std::mt19937 rng(5);
  const std::vector<double> m1 = RandomMatrices(C, rng), m2 = RandomMatrices(C, rng);
  // Pattern 0: both unknown; 1: unknown beside G; 2: C-or-T beside unknown; 3: T beside unknown.
  const Tip t1 = EncodeTip({15, 15, 2 | 8, 8}), t2 = EncodeTip({15, 4, 15, 15});
  // The two unknown patterns take one byte each, so the pair C, T begins at index 2: its header,
  // then states 1 and 3.
  ASSERT_EQ(t1.encoding[2], 254);
  ASSERT_EQ(t1.encoding[3], 1);
  ASSERT_EQ(t1.encoding[4], 3);
  Array dest(4, C);
  CombineTipTip(dest, t1.data(), m1.data(), t2.data(), m2.data());
  for (int r = 0; r < C; ++r) {
    for (int s = 0; s < 4; ++s) {
      // Exact comparisons are justified here because the unknown side multiplies by exactly 1,
      // which leaves the other factor without rounding.
      EXPECT_EQ(X(dest, 0, r, s), 1.0);
      EXPECT_EQ(X(dest, 1, r, s), m2[r * 16 + s * 4 + 2]);
      EXPECT_EQ(X(dest, 2, r, s), m1[r * 16 + s * 4 + 1] + m1[r * 16 + s * 4 + 3]);
      EXPECT_EQ(X(dest, 3, r, s), m1[r * 16 + s * 4 + 3]);
    }
  }
  // An unknown tip beside an internal array leaves the internal factor as it is; on a full array
  // it copies the array.
  auto a = RandomArray(4, C, rng);
  CombineTipInternal(dest, *a, m1.data(), t1.data(), m2.data());
  for (int r = 0; r < C; ++r) {
    for (int s = 0; s < 4; ++s)
      EXPECT_NEAR(X(dest, 0, r, s), InternalFactor(*a, m1.data(), 0, r, s), 1e-15);
  }
  CombineAtNodeTip(dest, *a, t1.data(), m2.data());
  for (int r = 0; r < C; ++r) {
    for (int s = 0; s < 4; ++s) EXPECT_EQ(X(dest, 1, r, s), X(*a, 1, r, s));
  }
}

// A pattern whose largest value m is below 1e-5 is multiplied by e^k with k = 5 - trunc(ln m), and
// k is added to its underflow count. For 1e-6, ln m is -13.8, so k = 5 + 13 = 18 and the largest
// value becomes e^4.18, about 65.7.
TEST_P(KernelTest, RescaleLiftsSmallPatternsAndKeepsTheLikelihood) {
  const int C = 4, S = 5;
  std::mt19937 rng(23);
  auto a = RandomArray(S, C, rng, 0);
  auto y = RandomArray(S, C, rng, 2);
  // Largest values per pattern: 1e-6 (k = 18), exactly 1e-5 (left alone), 0.5, 2e-7 (k = 20),
  // 1e-149.
  const double largest[S] = {1e-6, 1e-5, 0.5, 2e-7, 1e-149};
  for (int i = 0; i < S; ++i) {
    double* x = a->Pattern(i);
    for (int k = 0; k < C * 4; ++k) x[k] = largest[i] * (0.2 + 0.05 * k) / (0.2 + 0.05 * 15);
    // Written directly because the quotient above may round, and pattern 1 has to sit exactly on
    // the 1e-5 limit.
    x[C * 4 - 1] = largest[i];
  }
  // An earlier count on a pattern that needs no lifting has to survive unchanged.
  a->underflowMult[2] = 4;
  const std::vector<double> before(a->values, a->values + a->ValueCount());
  ModelData d(S, C, rng);
  d.counts = {1, 2, 3, 1, 2};
  d.lastConstantPattern = 3;
  d.constantStates = {1, 3, 15, 8};
  const std::vector<double> m = RandomMatrices(C, rng);
  // Computed before rescaling. Values grown by e^k and counts grown by k cancel in log(site) - U,
  // so the sum repeated at the end has to agree. The invariable term tests this on the lifted
  // patterns 0 and 3, since it must follow the new count.
  const double lnL = SumSiteLikelihoodsInternal(*a, *y, m.data(), d.model(), d.info());

  a->rescaleRank = 9;
  Rescale(*a);
  // Rescaling resets the rank, so the count of steps since the last rescale begins anew.
  EXPECT_EQ(a->rescaleRank, 0);
  const int expectedU[S] = {18, 0, 4, 20, 5 - static_cast<int>(std::trunc(std::log(1e-149)))};
  for (int i = 0; i < S; ++i) {
    EXPECT_EQ(a->underflowMult[i], expectedU[i]) << "pattern " << i;
    const double factor = std::exp(expectedU[i] - (i == 2 ? 4 : 0));
    for (int k = 0; k < C * 4; ++k) {
      const std::size_t at = i * C * 4 + k;
      if (i == 1 || i == 2) {
        EXPECT_EQ(a->values[at], before[at]) << "pattern " << i << " must not change";
      } else {
        EXPECT_DOUBLE_EQ(a->values[at], before[at] * factor);
      }
    }
  }
  // Dropping the fraction of ln m leaves the largest value between e^4 and e^5, whatever it was
  // before.
  EXPECT_GT(X(*a, 0, C - 1, 3), std::exp(4.0));
  EXPECT_LT(X(*a, 0, C - 1, 3), std::exp(5.0));
  ExpectRelative(SumSiteLikelihoodsInternal(*a, *y, m.data(), d.model(), d.info()), lnL, 1e-13);
}

TEST_P(KernelTest, RescaleFailsBelowTheUnderflowLimit) {
  const int C = 4;
  std::mt19937 rng(2);
  auto a = RandomArray(3, C, rng, 0);
  // One bad pattern among good ones is enough. The test above still lifts 1e-149, so the limit
  // must lie between that and 9e-151.
  for (int k = 0; k < C * 4; ++k) a->Pattern(1)[k] = 9e-151;
  try {
    Rescale(*a);
    FAIL() << "no EngineFailure";
  } catch (const EngineFailure& e) {
    EXPECT_EQ(e.cause(), EngineFailure::Cause::kUnderflow);
  }
}

// Compares the kernels with the plain loops for both kinds of far side, with and without
// invariable sites. Counts of up to 25 on either side give a combined U of up to 50, so a
// forgotten count or a wrongly scaled invariable term stands out clearly.
TEST_P(KernelTest, SiteSumsAndDerivativesFollowTheFormulas) {
  for (const Shape& shape : kShapes) {
    for (bool invariant : {true, false}) {
      SCOPED_TRACE(testing::Message() << "C = " << shape.rates << ", S = " << shape.patterns
                                      << (invariant ? ", +I" : ""));
      const int S = shape.patterns, C = shape.rates;
      std::mt19937 rng(3 + C + S);
      auto a = RandomArray(S, C, rng, 25), y = RandomArray(S, C, rng, 25);
      const Tip tip = RandomTip(S, rng);
      ModelData d(S, C, rng);
      d.invariantSites = invariant;
      // The derivative matrices are random too. The formulas are linear in the matrices, so they
      // need not come from a real substitution model.
      const std::vector<double> p = RandomMatrices(C, rng), d1 = RandomMatrices(C, rng),
                                d2 = RandomMatrices(C, rng);
      const double* m[3] = {p.data(), d1.data(), d2.data()};

      double lnL, first, second;
      ReferenceSums(
          *a, y->underflowMult, d, m,
          [&](const double* P, int i, int r, int s) { return InternalFactor(*y, P, i, r, s); },
          &lnL, &first, &second);
      ExpectRelative(SumSiteLikelihoodsInternal(*a, *y, p.data(), d.model(), d.info()), lnL, 1e-12);
      BranchDerivatives got =
          BranchDerivativesInternal(*a, *y, p.data(), d1.data(), d2.data(), d.model(), d.info());
      ExpectRelative(got.first, first, 1e-11);
      ExpectRelative(got.second, second, 1e-11);

      // The derivative matrices of a tip's unknown state are 0, not their row sums.
      ReferenceSums(
          *a, nullptr, d, m,
          [&](const double* P, int i, int r, int s) {
            // Rows of real probability matrices add up to 1 at any branch length, so the rows of
            // their derivatives add up to 0. The random rows used here add up to 1 instead, so the
            // reference has to put in the 0. Comparing pointers tells the probability matrix from
            // the other two.
            const bool unknown = tip.encoding[tip.offsets[i]] == 252;
            return unknown && P != p.data() ? 0.0 : TipFactor(tip, P, i, r, s);
          },
          &lnL, &first, &second);
      ExpectRelative(SumSiteLikelihoodsTip(*a, tip.data(), p.data(), d.model(), d.info()), lnL,
                     1e-12);
      got =
          BranchDerivativesTip(*a, tip.data(), p.data(), d1.data(), d2.data(), d.model(), d.info());
      ExpectRelative(got.first, first, 1e-11);
      ExpectRelative(got.second, second, 1e-11);
    }
  }
}

// Both patterns look the same to the tip, but only index 0 is within the constant range. The term
// must depend on that index and on the model's flag, not on what the tip shows.
TEST_P(KernelTest, InvariableTermOnlyForConstantPatternsWithInvariantSites) {
  const int C = 1;
  std::mt19937 rng(8);
  auto a = RandomArray(2, C, rng, 0);
  a->underflowMult[0] = 3;
  const Tip tip = EncodeTip({1, 1});  // A in both patterns: both happen to be constant
  ModelData d(2, C, rng);
  d.weights = {0.7};
  d.pinv = 0.3;
  d.counts = {2, 5};
  d.lastConstantPattern = 0;
  // The mask holds A and G, so the term for pattern 0 is 0.3 * (0.31 + 0.22) * e^3, about 3.19.
  d.constantStates = {1 | 4};
  const std::vector<double> p = RandomMatrices(C, rng);
  double variable[2];
  for (int i = 0; i < 2; ++i) {
    variable[i] = 0.0;
    // Both patterns have A at the tip, so the factor is column 0 of the matrix.
    for (int s = 0; s < 4; ++s) variable[i] += d.freqs[s] * 0.7 * X(*a, i, 0, s) * p[s * 4];
  }
  const double withTerm =
      (std::log(variable[0] + 0.3 * (d.freqs[0] + d.freqs[2]) * std::exp(3.0)) - 3) * 2 +
      std::log(variable[1]) * 5;
  const double without = (std::log(variable[0]) - 3) * 2 + std::log(variable[1]) * 5;
  ExpectRelative(SumSiteLikelihoodsTip(*a, tip.data(), p.data(), d.model(), d.info()), withTerm,
                 1e-14);
  // The term must vanish when the flag is off and, below, when the flag is on but no pattern is
  // constant. Both cases have to give the same plain sum.
  d.invariantSites = false;
  ExpectRelative(SumSiteLikelihoodsTip(*a, tip.data(), p.data(), d.model(), d.info()), without,
                 1e-14);
  d.invariantSites = true;
  d.lastConstantPattern = -1;
  ExpectRelative(SumSiteLikelihoodsTip(*a, tip.data(), p.data(), d.model(), d.info()), without,
                 1e-14);
}

TEST_P(KernelTest, PatternsWithoutWeightChangeNothing) {
  const int C = 4, S = 700;
  std::mt19937 rng(31);
  auto a = RandomArray(S, C, rng), y = RandomArray(S, C, rng);
  const Tip tip = RandomTip(S, rng);
  ModelData d(S, C, rng);
  const std::vector<double> p = RandomMatrices(C, rng), d1 = RandomMatrices(C, rng),
                            d2 = RandomMatrices(C, rng);
  // With 700 patterns the constant range ends at 233, so pattern 5 lies inside it and 400 outside.
  // The weights are set to 0 before the first run; only the arrays change between the two runs.
  d.counts[5] = d.counts[400] = 0;
  const BranchDerivatives internal =
      BranchDerivativesInternal(*a, *y, p.data(), d1.data(), d2.data(), d.model(), d.info());
  const BranchDerivatives atTip =
      BranchDerivativesTip(*a, tip.data(), p.data(), d1.data(), d2.data(), d.model(), d.info());
  const double lnL = SumSiteLikelihoodsInternal(*a, *y, p.data(), d.model(), d.info());
  // Whatever those patterns hold, even values whose logarithm is undefined, adds nothing.
  for (int i : {5, 400}) {
    // Multiplying by a zero weight would not be enough: pattern 400 gives log(0), minus infinity,
    // and 0 times that is NaN. The kernels have to keep such patterns out of the sum altogether.
    for (int k = 0; k < C * 4; ++k)
      a->Pattern(i)[k] = i == 5 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  }
  const BranchDerivatives internal0 =
      BranchDerivativesInternal(*a, *y, p.data(), d1.data(), d2.data(), d.model(), d.info());
  const BranchDerivatives atTip0 =
      BranchDerivativesTip(*a, tip.data(), p.data(), d1.data(), d2.data(), d.model(), d.info());
  EXPECT_TRUE(SameBits(internal.first, internal0.first));
  EXPECT_TRUE(SameBits(internal.second, internal0.second));
  EXPECT_TRUE(SameBits(atTip.first, atTip0.first));
  EXPECT_TRUE(SameBits(atTip.second, atTip0.second));
  EXPECT_TRUE(SameBits(lnL, SumSiteLikelihoodsInternal(*a, *y, p.data(), d.model(), d.info())));
}

// Everything a kernel produces, as raw bits.
struct Results {
  std::vector<std::vector<double>> arrays;
  // In order: the two log likelihoods, far side internal and then tip, followed by the first and
  // second derivative for the internal and for the tip case. A failure at sum 3 is therefore the
  // internal second derivative.
  std::vector<double> sums;
};

// The seed depends only on the number of categories, so repeated calls rebuild identical inputs
// and differences in the results come from the kernels.
Results RunAllKernels(int rates, int patterns) {
  std::mt19937 rng(99 + rates);
  auto a1 = RandomArray(patterns, rates, rng, 40), a2 = RandomArray(patterns, rates, rng, 40);
  const Tip t1 = RandomTip(patterns, rng), t2 = RandomTip(patterns, rng);
  const std::vector<double> m1 = RandomMatrices(rates, rng), m2 = RandomMatrices(rates, rng),
                            m3 = RandomMatrices(rates, rng);
  ModelData d(patterns, rates, rng);
  Results out;
  Array dest(patterns, rates);
  // Copies the values out, because the next kernel writes into the same destination.
  auto keep = [&] { out.arrays.emplace_back(dest.values, dest.values + dest.ValueCount()); };
  CombineInternalInternal(dest, *a1, m1.data(), *a2, m2.data());
  keep();
  CombineTipInternal(dest, *a1, m1.data(), t1.data(), m2.data());
  keep();
  CombineTipTip(dest, t1.data(), m1.data(), t2.data(), m2.data());
  keep();
  CombineAtNodeInternal(dest, *a1, *a2, m1.data());
  keep();
  CombineAtNodeTip(dest, *a1, t2.data(), m1.data());
  keep();
  out.sums.push_back(SumSiteLikelihoodsInternal(*a1, *a2, m1.data(), d.model(), d.info()));
  out.sums.push_back(SumSiteLikelihoodsTip(*a1, t1.data(), m1.data(), d.model(), d.info()));
  const BranchDerivatives di =
      BranchDerivativesInternal(*a1, *a2, m1.data(), m2.data(), m3.data(), d.model(), d.info());
  const BranchDerivatives dt =
      BranchDerivativesTip(*a2, t2.data(), m1.data(), m2.data(), m3.data(), d.model(), d.info());
  out.sums.insert(out.sums.end(), {di.first, di.second, dt.first, dt.second});
  return out;
}

// Floating-point addition is not associative, so adding up one partial sum per thread would change
// the last bits with the thread count. Bitwise equality therefore requires sums whose grouping
// does not depend on how the patterns are split.
TEST_P(KernelTest, ResultsDoNotDependOnTheNumberOfThreads) {
  const int savedThreads = omp_get_max_threads();
  SetKernelMinPatternsPerThread(1);  // split even a few thousand patterns over every thread
  for (int rates : {4, 5}) {
    omp_set_num_threads(1);
    // 3001 is not divisible by 2, 3 or 8, so the threads get shares of unequal size.
    const Results one = RunAllKernels(rates, 3001);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << rates << " categories, " << threads << " threads");
      omp_set_num_threads(threads);
      const Results many = RunAllKernels(rates, 3001);
      ASSERT_EQ(many.arrays.size(), one.arrays.size());
      for (std::size_t k = 0; k < one.arrays.size(); ++k) {
        EXPECT_EQ(0, std::memcmp(one.arrays[k].data(), many.arrays[k].data(),
                                 one.arrays[k].size() * sizeof(double)))
            << "array of kernel " << k;
      }
      for (std::size_t k = 0; k < one.sums.size(); ++k)
        EXPECT_TRUE(SameBits(one.sums[k], many.sums[k])) << "sum " << k;
    }
  }
  omp_set_num_threads(savedThreads);
}

// Jukes-Cantor matrices and their first and second derivatives in t, one set per category rate.
void JukesCantor(const std::vector<double>& rates, double t, std::vector<double>* m) {
  // Expects m to point at three vectors and replaces their contents, so matrices from an earlier
  // call are gone afterwards.
  for (int k = 0; k < 3; ++k) m[k].assign(rates.size() * 16, 0.0);
  for (std::size_t r = 0; r < rates.size(); ++r) {
    const double rate = rates[r], e = std::exp(-4.0 / 3.0 * rate * t);
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        const std::size_t at = r * 16 + a * 4 + b;
        // At t = 0, e is 1 and this is the identity. The lines below follow by differentiating e,
        // which brings down -4/3 * rate each time: 0.75 * e becomes -rate * e, and -0.25 * e
        // becomes rate / 3 * e.
        m[0][at] = a == b ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
        m[1][at] = a == b ? -rate * e : rate / 3.0 * e;
        m[2][at] = a == b ? 4.0 / 3.0 * rate * rate * e : -4.0 / 9.0 * rate * rate * e;
      }
    }
  }
}

// Uses real matrices, so the kernels' derivatives can be checked against the likelihood kernels
// themselves and not only against the reference loops.
TEST_P(KernelTest, DerivativesMatchFiniteDifferencesOfTheLikelihood) {
  const int C = 4, S = 400;
  // The four rates average 1, so t is the mean branch length over the categories.
  const std::vector<double> rates{0.14, 0.48, 1.0, 2.38};
  std::mt19937 rng(4);
  const Tip t1 = RandomTip(S, rng), t2 = RandomTip(S, rng), t3 = RandomTip(S, rng),
            t4 = RandomTip(S, rng);
  std::vector<double> m[3];
  // Near side: two tips joined through short branches, then partly rescaled so that U is not 0.
  Array nearSide(S, C), farNode(S, C);
  JukesCantor(rates, 0.05, m);
  CombineTipTip(nearSide, t1.data(), m[0].data(), t2.data(), m[0].data());
  JukesCantor(rates, 0.2, m);
  CombineTipTip(farNode, t3.data(), m[0].data(), t4.data(), m[0].data());
  for (int i = 0; i < S; i += 3) {
    // Values times e^20 together with a count of 20 describe the same likelihood, so a third of
    // the patterns carry scaling without changing the expected result.
    for (int k = 0; k < C * 4; ++k) nearSide.Pattern(i)[k] *= std::exp(20.0);
    nearSide.underflowMult[i] = 20;
  }
  ModelData d(S, C, rng);
  // Raises the weights to 1 to 5, so that pattern 7, set to 0 next, is the only one without
  // weight.
  for (int& count : d.counts) count += 1;
  d.counts[7] = 0;
  d.lastConstantPattern = S / 4;
  for (int i = 0; i <= d.lastConstantPattern; ++i) d.constantStates[i] = 1 << (i % 4);
  const double t = 0.1;

  for (bool tipFar : {false, true}) {
    SCOPED_TRACE(tipFar ? "far side a tip" : "far side an internal node");
    auto lnL = [&](double length) {
      JukesCantor(rates, length, m);
      return tipFar
                 ? SumSiteLikelihoodsTip(nearSide, t3.data(), m[0].data(), d.model(), d.info())
                 : SumSiteLikelihoodsInternal(nearSide, farNode, m[0].data(), d.model(), d.info());
    };
    // The lambda overwrites m, and after the first pass m still belongs to a shifted length. The
    // matrices for t therefore have to be rebuilt before the derivatives are taken.
    JukesCantor(rates, t, m);
    const BranchDerivatives got =
        tipFar ? BranchDerivativesTip(nearSide, t3.data(), m[0].data(), m[1].data(), m[2].data(),
                                      d.model(), d.info())
               : BranchDerivativesInternal(nearSide, farNode, m[0].data(), m[1].data(), m[2].data(),
                                           d.model(), d.info());
    // The second difference divides by the square of its step and needs a larger one: an error of
    // 1e-12 becomes 1e-4 with a step of 1e-4, but 0.01 with 1e-5.
    const double h1 = 1e-5, h2 = 1e-4;
    const double first = (lnL(t + h1) - lnL(t - h1)) / (2 * h1);
    const double second = (lnL(t + h2) - 2 * lnL(t) + lnL(t - h2)) / (h2 * h2);
    EXPECT_NEAR(got.first, first, 1e-6 * (1 + std::fabs(first)));
    EXPECT_NEAR(got.second, second, 1e-4 * (1 + std::fabs(second)));
    EXPECT_GT(std::fabs(got.first), 1.0) << "a branch away from its optimum tests more";
  }
}

// One case differs in categories, the other in patterns. The matrices have room for five
// categories, the larger of the two sizes.
TEST_P(KernelTest, ArraysOfDifferentShapesAreRefused) {
  Array a(10, 4), b(10, 5), c(11, 4);
  std::vector<double> m(5 * 16, 0.25);
  EXPECT_THROW(CombineInternalInternal(a, a, m.data(), b, m.data()), std::logic_error);
  EXPECT_THROW(CombineAtNodeInternal(a, c, a, m.data()), std::logic_error);
}

// Gives googletest a readable suffix for each variant; such names must be unique and made of
// letters, digits and underscores.
std::string VariantName(const testing::TestParamInfo<KernelVariant>& info) {
  return KernelVariantName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelTest, testing::ValuesIn(AvailableKernelVariants()),
                         VariantName);

TEST(ConditionalLikelihoodArrayTest, NewArraysAreAlignedAndUnscaled) {
  for (int patterns : {1, 1000, 70000}) {
    Array a(patterns, 4);
    EXPECT_EQ(a.patternCount, patterns);
    EXPECT_EQ(a.rateCount, 4);
    EXPECT_EQ(a.stateCount, 4);
    EXPECT_EQ(a.rescaleRank, 1);
    // 32 bytes is the width of an AVX register, which aligned vector loads require.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.values) % 32, 0u);
    EXPECT_EQ(a.ValueCount(), static_cast<std::size_t>(patterns) * 16);
    // Writing the last value and the last count checks that the allocations reach that far; a
    // memory checker would report a short one.
    a.values[a.ValueCount() - 1] = 1.0;
    a.underflowMult[patterns - 1] = 1;
  }
  EXPECT_THROW(Array(-1, 4), std::invalid_argument);
  EXPECT_THROW(Array(10, 0), std::invalid_argument);
}

TEST(KernelVariantTest, PortableIsAlwaysAvailable) {
  const std::vector<KernelVariant> variants = AvailableKernelVariants();
  // Stops the test here if the list is empty, since calling front() on an empty vector is
  // undefined.
  ASSERT_FALSE(variants.empty());
  EXPECT_EQ(variants.front(), KernelVariant::kPortable);
  EXPECT_EQ(KernelVariantName(KernelVariant::kPortable), "portable");
  EXPECT_EQ(KernelVariantName(KernelVariant::kAvx2), "avx2");
  // This test runs without the fixture, so it saves and restores the active variant itself.
  const KernelVariant active = ActiveKernelVariant();
  EXPECT_TRUE(SelectKernelVariant(KernelVariant::kPortable));
  EXPECT_EQ(ActiveKernelVariant(), KernelVariant::kPortable);
  SelectKernelVariant(active);
}

}  // namespace
}  // namespace tovek
