// Kernels in plain C++ for any processor. Every body is a template on the number of categories:
// 4 (the default model) gives a fully unrolled body, 0 the general one; both do the same
// operations in the same order, so they give the same values.
#include <cmath>
#include <cstddef>

#include "likelihood/kernel_variants.h"
#include "likelihood/likelihood_tuning.h"

namespace tovek {
namespace kernels {
namespace {

// Computes, pattern by pattern, the conditional likelihood arrays of tree nodes, rescales them,
// and sums them into a log-likelihood or into the two derivatives for a branch. Each combining,
// summing or derivative entry point packs its pointers into one argument struct on its stack,
// builds tip tables where a tip is involved, picks the body for 4 or any number of categories, and
// passes both to a loop helper that calls the body on ranges [begin, end). Stored values carry a
// factor e^U per pattern, with U in underflowMult, which the sums take out again.
template <int kC>
inline int Rates(int rates) {
  // With kC = 4 the loop bound is a compile-time constant, which is what lets the category loops
  // unroll completely; the run-time count is then ignored, so that body must only be chosen when
  // the count is 4.
  return kC > 0 ? kC : rates;
}

// f[s] = sum over t of m[s][t] x y[t], for one category's matrix m.
inline void Factor(const double* m, const double* y, double* f) {
  for (int s = 0; s < 4; ++s) {
    f[s] = m[s * 4] * y[0] + m[s * 4 + 1] * y[1] + m[s * 4 + 2] * y[2] + m[s * 4 + 3] * y[3];
  }
}

// Offset of category r of pattern i in an array laid out by pattern, then category, then 4 states.
// With 4 categories, i = 3 and r = 2 give (3 * 4 + 2) * 4 = 56. The cast comes before the product
// so that a large pattern count cannot overflow int.
inline std::size_t At(int i, int rates, int r) {
  return (static_cast<std::size_t>(i) * rates + r) * 4;
}

// Arguments shared by the five combining bodies, which read different subsets: fields a body does
// not use are passed as nullptr or {}. It owns nothing, so the arrays, the tables and the struct
// itself must outlive the loop that uses them.
struct TwoArrays {
  double* dest;
  const double* x1;
  const double* m1;
  const double* x2;  // an array's values, or a tip table for the tip kernels
  const double* m2;
  TipData tip;
  TipData tip2;
  int rates;
  Multipliers u;
};

// Each destination value is the product of two factors, one per child, and each factor is that
// child's values carried through its branch matrix.
template <int kC>
void CombineInternalInternalRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  // Multiplying values scaled by e^U1 and e^U2 gives a product scaled by e^(U1 + U2), so the
  // multipliers of the range have to be combined along with its values.
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double f1[4], f2[4];
  for (int i = begin; i < end; ++i) {
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      // The matrices lie one after another, 16 doubles per category, so category r starts at r *
      // 16.
      Factor(a.m1 + r * 16, a.x1 + at, f1);
      Factor(a.m2 + r * 16, a.x2 + at, f2);
      for (int s = 0; s < 4; ++s) a.dest[at + s] = f1[s] * f2[s];
    }
  }
}

// x2 is the tip table of the tip's matrices.
template <int kC>
void CombineTipInternalRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double f[4];
  for (int i = begin; i < end; ++i) {
    // The table holds one block of C * 4 ready-made factors per tip set, so no matrix product is
    // needed for the tip. With 4 categories, set 5 starts at 5 * 4 * 4 = 80 and its category 2 at
    // 88.
    const double* g = a.x2 + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      Factor(a.m1 + r * 16, a.x1 + at, f);
      for (int s = 0; s < 4; ++s) a.dest[at + s] = f[s] * g[r * 4 + s];
    }
  }
}

// x1 and x2 are the two tips' tables.
template <int kC>
void CombineTipTipRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  for (int i = begin; i < end; ++i) {
    const double* g1 = a.x1 + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
    const double* g2 = a.x2 + static_cast<std::size_t>(TipSet(a.tip2, i)) * C * 4;
    double* out = a.dest + At(i, C, 0);
#pragma GCC unroll 16
    // With both factors looked up, categories need no separate treatment and one flat loop covers
    // the pattern; 16 is C * 4 for the four-category body.
    for (int k = 0; k < C * 4; ++k) out[k] = g1[k] * g2[k];
  }
}

// x1 is the partial array, x2 the third array (internal) or the tip table (tip).
template <int kC>
void CombineAtNodeInternalRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double f[4];
  for (int i = begin; i < end; ++i) {
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      // Only the third array goes through a matrix. The partial array is already expressed at this
      // node, so its values enter the product unchanged.
      Factor(a.m2 + r * 16, a.x2 + at, f);
      for (int s = 0; s < 4; ++s) a.dest[at + s] = f[s] * a.x1[at + s];
    }
  }
}

template <int kC>
void CombineAtNodeTipRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  for (int i = begin; i < end; ++i) {
    const double* g = a.x2 + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
    const double* x = a.x1 + At(i, C, 0);
    double* out = a.dest + At(i, C, 0);
#pragma GCC unroll 16
    for (int k = 0; k < C * 4; ++k) out[k] = g[k] * x[k];
  }
}

void CombineInternalInternal(ConditionalLikelihoodArray& dest,
                             const ConditionalLikelihoodArray& array1, const double* m1,
                             const ConditionalLikelihoodArray& array2, const double* m2) {
  const TwoArrays args{dest.values,
                       array1.values,
                       m1,
                       array2.values,
                       m2,
                       {},
                       {},
                       dest.rateCount,
                       {dest.underflowMult, array1.underflowMult, array2.underflowMult}};
  ForPatternRanges(
      LoopKind::kInternalInternal, dest.patternCount,
      Pick(dest.rateCount, CombineInternalInternalRange<4>, CombineInternalInternalRange<0>),
      &args);
}

void CombineTipInternal(ConditionalLikelihoodArray& dest,
                        const ConditionalLikelihoodArray& internal, const double* mInternal,
                        const TipData& tip, const double* mTip) {
  // The 1.0 goes with a table of P and 0.0 with those of its derivatives, as in DerivativesTip:
  // the rows of a transition matrix sum to 1, so the rows of its derivatives sum to 0.
  const double* table = TipTable(0, mTip, dest.rateCount, 1.0);
  // The internal child takes the first place and the tip's table the second, the reverse of the
  // function's name. The tip has no multipliers, hence the nullptr at the end.
  const TwoArrays args{
      dest.values, internal.values, mInternal,
      table,       nullptr,         tip,
      {},          dest.rateCount,  {dest.underflowMult, internal.underflowMult, nullptr}};
  ForPatternRanges(LoopKind::kTipInternal, dest.patternCount,
                   Pick(dest.rateCount, CombineTipInternalRange<4>, CombineTipInternalRange<0>),
                   &args);
}

void CombineTipTip(ConditionalLikelihoodArray& dest, const TipData& tip1, const double* m1,
                   const TipData& tip2, const double* m2) {
  const double* table1 = TipTable(0, m1, dest.rateCount, 1.0);
  // Both tables are read together for every pattern, so this one asks for slot 1 while the first
  // keeps slot 0.
  const double* table2 = TipTable(1, m2, dest.rateCount, 1.0);
  // Both matrix pointers are null because the matrices are already worked into the tables.
  const TwoArrays args{dest.values, table1,         nullptr,
                       table2,      nullptr,        tip1,
                       tip2,        dest.rateCount, {dest.underflowMult, nullptr, nullptr}};
  ForPatternRanges(LoopKind::kSerial, dest.patternCount,
                   Pick(dest.rateCount, CombineTipTipRange<4>, CombineTipTipRange<0>), &args);
}

void CombineAtNodeInternal(ConditionalLikelihoodArray& dest,
                           const ConditionalLikelihoodArray& partial,
                           const ConditionalLikelihoodArray& third, const double* m) {
  const TwoArrays args{dest.values,
                       partial.values,
                       nullptr,
                       third.values,
                       m,
                       {},
                       {},
                       dest.rateCount,
                       {dest.underflowMult, partial.underflowMult, third.underflowMult}};
  ForPatternRanges(
      LoopKind::kSerial, dest.patternCount,
      Pick(dest.rateCount, CombineAtNodeInternalRange<4>, CombineAtNodeInternalRange<0>), &args);
}

void CombineAtNodeTip(ConditionalLikelihoodArray& dest, const ConditionalLikelihoodArray& partial,
                      const TipData& tip, const double* m) {
  const double* table = TipTable(0, m, dest.rateCount, 1.0);
  const TwoArrays args{
      dest.values, partial.values, nullptr,
      table,       nullptr,        tip,
      {},          dest.rateCount, {dest.underflowMult, partial.underflowMult, nullptr}};
  ForPatternRanges(LoopKind::kSerial, dest.patternCount,
                   Pick(dest.rateCount, CombineAtNodeTipRange<4>, CombineAtNodeTipRange<0>), &args);
}

// Brings patterns whose values have become small back to a workable size and records the power of
// e in underflowMult. On false the array is left half done, with earlier patterns rescaled and
// later ones not, so its contents must be computed again.
bool Rescale(ConditionalLikelihoodArray& array) {
  const int width = array.rateCount * 4;
  for (int i = 0; i < array.patternCount; ++i) {
    double* x = array.Pattern(i);
    // The largest value is taken over all categories, since they share one multiplier and their
    // sizes relative to each other must not change.
    double largest = x[0];
    for (int k = 1; k < width; ++k) largest = x[k] > largest ? x[k] : largest;
    if (!(largest < kRescaleTrigger)) continue;
    // An all-zero pattern also ends here, before its logarithm is taken.
    if (largest < kRescaleUnderflow) return false;
    // Truncation rounds the negative logarithm towards zero, so the new largest value lies between
    // e^4 and e^5. For 1e-8 the logarithm is -18.42, k is 5 + 18 = 23, and the largest value
    // becomes about 97. Here k runs from 16 to 350, within the range of a double's exponent.
    const int k = 5 - static_cast<int>(std::trunc(std::log(largest)));
    array.underflowMult[i] += k;
    const double factor = std::exp(static_cast<double>(k));
    for (int j = 0; j < width; ++j) x[j] *= factor;
  }
  return true;
}

// Inputs of the site sums and derivatives. `h` holds the far side's matrices (internal) or the tip
// tables (tip), for P, D1 and D2 in turn.
// Lsite = sum of pi[s] x L[s], plus the invariable term scaled by e^U.
inline double SiteLikelihood(const SiteSums& c, const double* L, int i, int U) {
  // L already carries the factor e^U, so the invariable term needs the same factor before the two
  // can be added.
  double site = c.freqs[0] * L[0] + c.freqs[1] * L[1] + c.freqs[2] * L[2] + c.freqs[3] * L[3];
  const double invariable = InvariableTerm(c.model, c.patterns, c.frequencySums, i);
  // Skipping a zero term saves the exponential and also avoids 0 times infinity, which is NaN,
  // once U passes about 709 and exp overflows.
  if (invariable != 0.0) site += invariable * std::exp(static_cast<double>(U));
  return site;
}

// Adds the range's weighted log-likelihood to sums[0] without clearing it first. The near side
// comes from c.a; the far side is either a tip table or an array multiplied by its matrices.
template <int kC, bool kTip>
void SumRange(const void* context, int begin, int end, double* sums) {
  const SiteSums c = *static_cast<const SiteSums*>(context);
  const int C = Rates<kC>(c.rates);
  double h[4];
  for (int i = begin; i < end; ++i) {
    const int count = c.patterns.counts[i];
    // Besides saving work, this keeps a pattern that does not count from adding 0 times minus
    // infinity, a NaN, when its likelihood is zero.
    if (count == 0) continue;
    const double* g = kTip ? c.h[0] + static_cast<std::size_t>(TipSet(c.tip, i)) * C * 4 : nullptr;
    double L[4] = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      if (kTip) {
        for (int s = 0; s < 4; ++s) h[s] = g[r * 4 + s];
      } else {
        Factor(c.h[0] + r * 16, c.y + at, h);
      }
      for (int s = 0; s < 4; ++s) L[s] += c.weights[r] * c.a[at + s] * h[s];
    }
    // Near and far values are multiplied together, so their exponents add; a tip has none.
    const int U = c.ua[i] + (kTip ? 0 : c.uy[i]);
    // The site value is the true one times e^U, so subtracting U from its logarithm restores it. A
    // site value of 0.5 with U = 23 and count 3 adds (-0.693 - 23) * 3, about -71.08.
    sums[0] += (std::log(SiteLikelihood(c, L, i, U)) - U) * count;
  }
}

// Adds the first and second derivatives of the log-likelihood to sums[0] and sums[1]. The index d
// selects P, D1 or D2 in h and L alike.
template <int kC, bool kTip>
void DerivativeRange(const void* context, int begin, int end, double* sums) {
  const SiteSums c = *static_cast<const SiteSums*>(context);
  const int C = Rates<kC>(c.rates);
  double h[3][4];
  for (int i = begin; i < end; ++i) {
    const int count = c.patterns.counts[i];
    if (count == 0) continue;
    const std::size_t tipAt = kTip ? static_cast<std::size_t>(TipSet(c.tip, i)) * C * 4 : 0;
    double L[3][4] = {};
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      for (int d = 0; d < 3; ++d) {
        if (kTip) {
          for (int s = 0; s < 4; ++s) h[d][s] = c.h[d][tipAt + r * 4 + s];
        } else {
          Factor(c.h[d] + r * 16, c.y + at, h[d]);
        }
        for (int s = 0; s < 4; ++s) L[d][s] += c.weights[r] * c.a[at + s] * h[d][s];
      }
    }
    // The factor e^U is common to all three sums and cancels in the ratios below; U is needed only
    // to scale the invariable term.
    const int U = c.ua[i] + (kTip ? 0 : c.uy[i]);
    const double site = SiteLikelihood(c, L[0], i, U);
    const double* pi = c.freqs;
    // The invariable term does not depend on the branch, so it appears in the divisor but not in
    // the numerators.
    const double d1 =
        (pi[0] * L[1][0] + pi[1] * L[1][1] + pi[2] * L[1][2] + pi[3] * L[1][3]) / site;
    // This is L''/L - (L'/L)^2. With a site value of 0.02 and sums 0.01 and -0.03, d1 is 0.5 and
    // d2 is -1.5 - 0.25 = -1.75.
    const double d2 =
        (pi[0] * L[2][0] + pi[1] * L[2][1] + pi[2] * L[2][2] + pi[3] * L[2][3]) / site - d1 * d1;
    sums[0] += count * d1;
    sums[1] += count * d2;
  }
}

double SumInternal(const ConditionalLikelihoodArray& partial,
                   const ConditionalLikelihoodArray& third, const double* m, const SiteModel& model,
                   const PatternInfo& patterns) {
  // Scratch space handed to MakeSiteSums; it stays in this frame so that it lasts until the
  // summation has returned.
  double frequencySums[16];
  SiteSums c = MakeSiteSums(partial, model, patterns, frequencySums);
  c.y = third.values;
  c.uy = third.underflowMult;
  c.h[0] = m;
  double lnL = 0.0;
  SumOverBlocks(LoopKind::kSerial, partial.patternCount, 1,
                partial.rateCount == 4 ? SumRange<4, false> : SumRange<0, false>, &c, &lnL);
  return lnL;
}

double SumTip(const ConditionalLikelihoodArray& partial, const TipData& tip, const double* m,
              const SiteModel& model, const PatternInfo& patterns) {
  double frequencySums[16];
  SiteSums c = MakeSiteSums(partial, model, patterns, frequencySums);
  const double* table = TipTable(0, m, partial.rateCount, 1.0);
  // The far array fields y and uy are not set here, as the tip bodies do not read them.
  c.tip = tip;
  c.h[0] = table;
  double lnL = 0.0;
  SumOverBlocks(LoopKind::kSerial, partial.patternCount, 1,
                partial.rateCount == 4 ? SumRange<4, true> : SumRange<0, true>, &c, &lnL);
  return lnL;
}

BranchDerivatives DerivativesInternal(const ConditionalLikelihoodArray& nearSide,
                                      const ConditionalLikelihoodArray& farNode, const double* p,
                                      const double* d1, const double* d2, const SiteModel& model,
                                      const PatternInfo& patterns) {
  double frequencySums[16];
  SiteSums c = MakeSiteSums(nearSide, model, patterns, frequencySums);
  c.y = farNode.values;
  c.uy = farNode.underflowMult;
  // The order must stay P, D1, D2: DerivativeRange divides by the sum from h[0] and takes the
  // numerators from h[1] and h[2].
  c.h[0] = p;
  c.h[1] = d1;
  c.h[2] = d2;
  double result[2];
  SumOverBlocks(LoopKind::kDerivativesInternal, nearSide.patternCount, 2,
                nearSide.rateCount == 4 ? DerivativeRange<4, false> : DerivativeRange<0, false>, &c,
                result);
  return {result[0], result[1]};
}

BranchDerivatives DerivativesTip(const ConditionalLikelihoodArray& nearSide, const TipData& tip,
                                 const double* p, const double* d1, const double* d2,
                                 const SiteModel& model, const PatternInfo& patterns) {
  double frequencySums[16];
  SiteSums c = MakeSiteSums(nearSide, model, patterns, frequencySums);
  // Three tables are in use at once, one per matrix set, so each gets its own slot.
  c.h[0] = TipTable(0, p, nearSide.rateCount, 1.0);
  c.h[1] = TipTable(1, d1, nearSide.rateCount, 0.0);
  c.h[2] = TipTable(2, d2, nearSide.rateCount, 0.0);
  c.tip = tip;
  double result[2];
  SumOverBlocks(LoopKind::kDerivativesTip, nearSide.patternCount, 2,
                nearSide.rateCount == 4 ? DerivativeRange<4, true> : DerivativeRange<0, true>, &c,
                result);
  return {result[0], result[1]};
}

}  // namespace

// The entries are positional and must follow the order of KernelTable's members.
const KernelTable kPortableKernels = {
    CombineInternalInternal,
    CombineTipInternal,
    CombineTipTip,
    CombineAtNodeInternal,
    CombineAtNodeTip,
    Rescale,
    SumInternal,
    SumTip,
    DerivativesInternal,
    DerivativesTip,
};

}  // namespace kernels
}  // namespace tovek
