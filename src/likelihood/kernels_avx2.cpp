// Kernels for processors with AVX2 and FMA: the four states of one category are one 256-bit
// register. A factor through a branch is the sum over far states t of column t of the matrix
// times y[t], which takes the matrices column-major (TransposeMatrices) and needs no horizontal
// sums. This file is compiled with -mavx2 -mfma and uses no standard library templates and no
// inline functions of other headers, so none of its code can stand in for the portable build's.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "likelihood/kernel_tuning.h"
#include "likelihood/kernel_variants.h"
#include "likelihood/likelihood_tuning.h"

namespace tovek {
namespace kernels {
namespace {

// With kC above 0 the category count is a compile-time constant and the argument is ignored, so
// the loops over r have a fixed length the compiler can unroll. With kC = 0 the run-time count is
// used. An instance for 4 may therefore be chosen only when the arrays really have four
// categories.
template <int kC>
inline int Rates(int rates) {
  return kC > 0 ? kC : rates;
}

// Index of the first of the four state values of category r in pattern i: states lie innermost,
// then categories, then patterns. With 4 categories, pattern 3 and category 2 give (3 x 4 + 2) x 4
// = 56. The cast comes before the multiplication so that the product is not formed in int. The
// result is a multiple of four doubles, so an aligned array stays aligned at every index.
inline std::size_t At(int i, int rates, int r) {
  return (static_cast<std::size_t>(i) * rates + r) * 4;
}

// Sum over t of column t (pt + 4t) times y[t].
__attribute__((always_inline)) inline __m256d Factor(const double* pt, const double* y) {
  // The columns are read with aligned loads, so pt must be 32-byte aligned, which the scratch
  // buffers are. The values of y are broadcast one at a time and need no such alignment.
  __m256d f = _mm256_mul_pd(_mm256_load_pd(pt), _mm256_broadcast_sd(y));
  f = _mm256_fmadd_pd(_mm256_load_pd(pt + 4), _mm256_broadcast_sd(y + 1), f);
  f = _mm256_fmadd_pd(_mm256_load_pd(pt + 8), _mm256_broadcast_sd(y + 2), f);
  return _mm256_fmadd_pd(_mm256_load_pd(pt + 12), _mm256_broadcast_sd(y + 3), f);
}

// Adds the upper half to the lower one, then the two remaining lanes: (1, 2, 3, 4) becomes (4, 6)
// and then 10.
__attribute__((always_inline)) inline double HorizontalSum(__m256d v) {
  __m128d low = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(low, _mm_unpackhi_pd(low, low)));
}

// Inputs of the combining kernels: matrices are column-major copies, tip tables as built by
// BuildTipTable.
struct TwoArrays {
  // Must not overlap a source array: the range functions that take __restrict pointers promise
  // this to the compiler.
  double* dest;
  const double* x1;
  // Null where x1 is used without a matrix, that is when it is a tip table or a partial array
  // already at the node.
  const double* m1;
  const double* x2;
  // Null where x2 is a tip table, whose entries already contain the matrix product.
  const double* m2;
  // Belongs to the table in x1 when two tips are combined, otherwise to the table in x2; tip2 is
  // read only for two tips and goes with x2.
  TipData tip;
  TipData tip2;
  int rates;
  Multipliers u;
};

// A thread's range that stays in its second-level cache is processed in chunks that stay in the
// first-level cache while the loop runs over the chunk once per category, with that category's
// matrix columns held in registers. Larger ranges run pattern after pattern, which gives the
// hardware prefetcher one sequential stream per array. Both orders do the same operations on
// every value.
constexpr int kChunk = 16;

// Measures the range in one array only. Four categories take 4 x 4 x 8 = 128 bytes per pattern, so
// a limit of 256 KiB admits up to 2048 patterns; a range of 2049 is streamed.
inline bool Chunked(int begin, int end, int rates) {
  return static_cast<std::size_t>(end - begin) * rates * 4 * sizeof(double) <= kChunkedRangeBytes;
}

// One category's matrix in four registers. Two such sets, as two internal sources need, take eight
// of the sixteen AVX registers and leave room for the products.
struct Columns {
  __m256d c0, c1, c2, c3;
};

__attribute__((always_inline)) inline Columns LoadColumns(const double* pt) {
  return {_mm256_load_pd(pt), _mm256_load_pd(pt + 4), _mm256_load_pd(pt + 8),
          _mm256_load_pd(pt + 12)};
}

// The same operations as Factor, with the columns in registers.
__attribute__((always_inline)) inline __m256d Factor(const Columns& p, const double* y) {
  // The order of the multiplications and additions must stay the same as in the pointer version.
  // Otherwise a value's rounding would depend on whether its range was chunked, and so on the
  // number of threads.
  __m256d f = _mm256_mul_pd(p.c0, _mm256_broadcast_sd(y));
  f = _mm256_fmadd_pd(p.c1, _mm256_broadcast_sd(y + 1), f);
  f = _mm256_fmadd_pd(p.c2, _mm256_broadcast_sd(y + 2), f);
  return _mm256_fmadd_pd(p.c3, _mm256_broadcast_sd(y + 3), f);
}

// Each output value is the product of the two branch factors for the same state, and the scaling
// exponents of both sources add up because the scaled values multiply.
template <int kC>
void CombineInternalInternalRange(const void* context, int begin, int end) {
  // The context is shared by the threads and only read; a local copy lets the compiler see that
  // stores through dest cannot change its fields.
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double* __restrict dest = a.dest;
  const double* __restrict x1 = a.x1;
  const double* __restrict x2 = a.x2;
  // The decision is made once from the thread's whole range, not per chunk.
  if (!Chunked(begin, end, C)) {
    for (int i = begin; i < end; ++i) {
#pragma GCC unroll 4
      for (int r = 0; r < C; ++r) {
        const std::size_t at = At(i, C, r);
        const __m256d f1 = Factor(a.m1 + r * 16, x1 + at);
        const __m256d f2 = Factor(a.m2 + r * 16, x2 + at);
        // An aligned store: dest must be 32-byte aligned, as must every array read with
        // _mm256_load_pd.
        _mm256_store_pd(dest + at, _mm256_mul_pd(f1, f2));
      }
    }
    return;
  }
  // At four categories a chunk is 16 x 128 = 2048 bytes per array, so the two sources and the
  // destination together take 6 KiB and are still cached when the next category passes over them.
  for (int chunk = begin; chunk < end; chunk += kChunk) {
    // The last chunk may be short: a range of 40 patterns is cut into 16, 16 and 8.
    const int chunkEnd = chunk + kChunk < end ? chunk + kChunk : end;
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      // Loaded once per category and chunk rather than once per pattern, which is the gain of this
      // loop order.
      const Columns p1 = LoadColumns(a.m1 + r * 16);
      const Columns p2 = LoadColumns(a.m2 + r * 16);
      for (int i = chunk; i < chunkEnd; ++i) {
        const std::size_t at = At(i, C, r);
        const __m256d f1 = Factor(p1, x1 + at);
        const __m256d f2 = Factor(p2, x2 + at);
        _mm256_store_pd(dest + at, _mm256_mul_pd(f1, f2));
      }
    }
  }
}

// x2 is the tip's table.
template <int kC>
void CombineTipInternalRange(const void* context, int begin, int end) {
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double* __restrict dest = a.dest;
  const double* __restrict x1 = a.x1;
  const double* __restrict table = a.x2;
  if (!Chunked(begin, end, C)) {
    for (int i = begin; i < end; ++i) {
      // The table has one row of C x 4 factors per state set. Set 5 (A or G) at four categories
      // starts at 5 x 16 = 80.
      const double* g = table + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
#pragma GCC unroll 4
      for (int r = 0; r < C; ++r) {
        const std::size_t at = At(i, C, r);
        const __m256d f = Factor(a.m1 + r * 16, x1 + at);
        _mm256_store_pd(dest + at, _mm256_mul_pd(f, _mm256_load_pd(g + r * 4)));
      }
    }
    return;
  }
  // The category loop passes over the chunk C times, so each pattern's state set is decoded once
  // here and its row offset kept.
  int tipAt[kChunk];
  for (int chunk = begin; chunk < end; chunk += kChunk) {
    const int chunkEnd = chunk + kChunk < end ? chunk + kChunk : end;
    for (int i = chunk; i < chunkEnd; ++i) {
      // The offset leaves out the category, which g adds below: set 5 at four categories stores
      // 80, and category 2 then reads from table + 88. The largest value is 15 x C x 4, so an int
      // holds it.
      tipAt[i - chunk] = static_cast<int>(TipSet(a.tip, i)) * C * 4;
    }
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const Columns p = LoadColumns(a.m1 + r * 16);
      // Shifted to this category's four factors within a row, so that adding a row offset gives
      // the final address.
      const double* g = table + r * 4;
      for (int i = chunk; i < chunkEnd; ++i) {
        const std::size_t at = At(i, C, r);
        const __m256d f = Factor(p, x1 + at);
        _mm256_store_pd(dest + at, _mm256_mul_pd(f, _mm256_load_pd(g + tipAt[i - chunk])));
      }
    }
  }
}

// x1 and x2 are the two tips' tables.
template <int kC>
void CombineTipTipRange(const void* context, int begin, int end) {
  // Both factors are table lookups with no matrix columns to keep in registers, so a single loop
  // order serves every range size.
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  // Tips carry no multipliers: both sources are null here, which sets the destination's
  // multipliers to 0 and clears whatever an earlier use of the array left there.
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double* __restrict dest = a.dest;
  for (int i = begin; i < end; ++i) {
    const double* g1 = a.x1 + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
    const double* g2 = a.x2 + static_cast<std::size_t>(TipSet(a.tip2, i)) * C * 4;
    double* out = dest + At(i, C, 0);
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      _mm256_store_pd(out + r * 4,
                      _mm256_mul_pd(_mm256_load_pd(g1 + r * 4), _mm256_load_pd(g2 + r * 4)));
    }
  }
}

// x1 is the partial array, x2 the third array.
template <int kC>
void CombineAtNodeInternalRange(const void* context, int begin, int end) {
  // Only the third array goes through a matrix. The partial array is already expressed in the
  // states of this node and is multiplied in as it stands.
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double* __restrict dest = a.dest;
  const double* __restrict partial = a.x1;
  const double* __restrict third = a.x2;
  // The same split as for two internal arrays; the choice changes the order in which values are
  // written, not the values.
  if (!Chunked(begin, end, C)) {
    for (int i = begin; i < end; ++i) {
#pragma GCC unroll 4
      for (int r = 0; r < C; ++r) {
        const std::size_t at = At(i, C, r);
        const __m256d f = Factor(a.m2 + r * 16, third + at);
        _mm256_store_pd(dest + at, _mm256_mul_pd(f, _mm256_load_pd(partial + at)));
      }
    }
    return;
  }
  for (int chunk = begin; chunk < end; chunk += kChunk) {
    const int chunkEnd = chunk + kChunk < end ? chunk + kChunk : end;
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const Columns p = LoadColumns(a.m2 + r * 16);
      for (int i = chunk; i < chunkEnd; ++i) {
        const std::size_t at = At(i, C, r);
        const __m256d f = Factor(p, third + at);
        _mm256_store_pd(dest + at, _mm256_mul_pd(f, _mm256_load_pd(partial + at)));
      }
    }
  }
}

// x1 is the partial array, x2 the tip's table.
template <int kC>
void CombineAtNodeTipRange(const void* context, int begin, int end) {
  // No matrix product is left to do, since the table holds the tip's factors, so one pass in
  // pattern order is enough.
  const TwoArrays a = *static_cast<const TwoArrays*>(context);
  CombineMultipliers(a.u, begin, end);
  const int C = Rates<kC>(a.rates);
  double* __restrict dest = a.dest;
  for (int i = begin; i < end; ++i) {
    const double* g = a.x2 + static_cast<std::size_t>(TipSet(a.tip, i)) * C * 4;
    const double* x = a.x1 + At(i, C, 0);
    double* out = dest + At(i, C, 0);
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      _mm256_store_pd(out + r * 4,
                      _mm256_mul_pd(_mm256_load_pd(g + r * 4), _mm256_load_pd(x + r * 4)));
    }
  }
}

// The copy stays valid until the calling thread uses the same slot again, so matrices needed
// together must go to different slots. It has to be made before the loop is handed to the threads:
// Scratch called inside a range function would return that thread's own buffer.
double* Transposed(int slot, const double* matrices, int rates) {
  double* out = Scratch(slot, static_cast<std::size_t>(rates) * 16);
  TransposeMatrices(matrices, rates, out);
  return out;
}

void CombineInternalInternal(ConditionalLikelihoodArray& dest,
                             const ConditionalLikelihoodArray& array1, const double* m1,
                             const ConditionalLikelihoodArray& array2, const double* m2) {
  const int C = dest.rateCount;
  // The fields are filled by position, so a change to TwoArrays must be carried into each of these
  // initialisers.
  const TwoArrays args{dest.values,
                       array1.values,
                       Transposed(0, m1, C),
                       array2.values,
                       Transposed(1, m2, C),
                       {},
                       {},
                       C,
                       {dest.underflowMult, array1.underflowMult, array2.underflowMult}};
  // The range functions take their category count from args, while Pick chooses the instance from
  // the same C, so the two cannot disagree.
  ForPatternRanges(LoopKind::kInternalInternal, dest.patternCount,
                   Pick(C, CombineInternalInternalRange<4>, CombineInternalInternalRange<0>),
                   &args);
}

void CombineTipInternal(ConditionalLikelihoodArray& dest,
                        const ConditionalLikelihoodArray& internal, const double* mInternal,
                        const TipData& tip, const double* mTip) {
  const int C = dest.rateCount;
  // The internal array is x1 with its matrices in m1, and the tip's table takes the place of x2.
  // The 1.0 is the factor for an unknown state: a row of P sums to 1. The tip contributes no
  // multiplier, hence the null source.
  const TwoArrays args{dest.values,
                       internal.values,
                       Transposed(0, mInternal, C),
                       TipTable(1, mTip, C, 1.0),
                       nullptr,
                       tip,
                       {},
                       C,
                       {dest.underflowMult, internal.underflowMult, nullptr}};
  ForPatternRanges(LoopKind::kTipInternal, dest.patternCount,
                   Pick(C, CombineTipInternalRange<4>, CombineTipInternalRange<0>), &args);
}

void CombineTipTip(ConditionalLikelihoodArray& dest, const TipData& tip1, const double* m1,
                   const TipData& tip2, const double* m2) {
  const int C = dest.rateCount;
  // Each tip has its own table in its own slot, and the order tip1, tip2 must match the tables in
  // x1 and x2.
  const TwoArrays args{dest.values,
                       TipTable(0, m1, C, 1.0),
                       nullptr,
                       TipTable(1, m2, C, 1.0),
                       nullptr,
                       tip1,
                       tip2,
                       C,
                       {dest.underflowMult, nullptr, nullptr}};
  ForPatternRanges(LoopKind::kSerial, dest.patternCount,
                   Pick(C, CombineTipTipRange<4>, CombineTipTipRange<0>), &args);
}

void CombineAtNodeInternal(ConditionalLikelihoodArray& dest,
                           const ConditionalLikelihoodArray& partial,
                           const ConditionalLikelihoodArray& third, const double* m) {
  const int C = dest.rateCount;
  // The matrices belong to the third array, so they go in m2 and m1 stays null.
  const TwoArrays args{dest.values,
                       partial.values,
                       nullptr,
                       third.values,
                       Transposed(0, m, C),
                       {},
                       {},
                       C,
                       {dest.underflowMult, partial.underflowMult, third.underflowMult}};
  ForPatternRanges(LoopKind::kSerial, dest.patternCount,
                   Pick(C, CombineAtNodeInternalRange<4>, CombineAtNodeInternalRange<0>), &args);
}

void CombineAtNodeTip(ConditionalLikelihoodArray& dest, const ConditionalLikelihoodArray& partial,
                      const TipData& tip, const double* m) {
  const int C = dest.rateCount;
  // Only the partial array brings multipliers; the tip's row is multiplied straight onto its
  // values.
  const TwoArrays args{dest.values,
                       partial.values,
                       nullptr,
                       TipTable(0, m, C, 1.0),
                       nullptr,
                       tip,
                       {},
                       C,
                       {dest.underflowMult, partial.underflowMult, nullptr}};
  ForPatternRanges(LoopKind::kSerial, dest.patternCount,
                   Pick(C, CombineAtNodeTipRange<4>, CombineAtNodeTipRange<0>), &args);
}

// Keeps the rule that a stored value is the true one times e^underflowMult. On false the loop
// stops at once: patterns before the failing one are already scaled, with their multipliers
// updated, and later ones are untouched.
bool Rescale(ConditionalLikelihoodArray& array) {
  const int C = array.rateCount;
  const __m256d trigger = _mm256_set1_pd(kRescaleTrigger);
  for (int i = 0; i < array.patternCount; ++i) {
    double* x = array.values + At(i, C, 0);
    // Patterns that need nothing are the common case: one comparison of all values at once.
    __m256d largestV = _mm256_load_pd(x);
    for (int r = 1; r < C; ++r) largestV = _mm256_max_pd(largestV, _mm256_load_pd(x + r * 4));
    // largestV holds the maximum over the categories for each state; a single lane at or above the
    // trigger means the pattern is large enough.
    if (_mm256_movemask_pd(_mm256_cmp_pd(largestV, trigger, _CMP_GE_OQ)) != 0) continue;
    double largest = x[0];
    for (int k = 1; k < C * 4; ++k) largest = x[k] > largest ? x[k] : largest;
    // Written as a negated less-than so that a NaN in largest also leaves the pattern alone.
    if (!(largest < kRescaleTrigger)) continue;
    // Tested before the logarithm, so a pattern of zeros ends here and never reaches log(0).
    if (largest < kRescaleUnderflow) return false;
    // A whole exponent keeps the multiplier an int. For a largest value of 1e-8 the logarithm is
    // -18.42, cut to -18, so k = 23 and the value becomes about 97. In general the scaled maximum
    // lands between e^4 and e^5.
    const int k = 5 - static_cast<int>(std::trunc(std::log(largest)));
    // Added, not assigned, because the array may already carry multipliers from its sources.
    array.underflowMult[i] += k;
    const __m256d factor = _mm256_set1_pd(std::exp(static_cast<double>(k)));
    for (int r = 0; r < C; ++r) {
      _mm256_store_pd(x + r * 4, _mm256_mul_pd(_mm256_load_pd(x + r * 4), factor));
    }
  }
  return true;
}

// Inputs of the site sums and derivatives: h[d] holds column-major matrices (internal) or tip
// tables (tip), for P, D1 and D2 in turn.
inline double AddInvariable(const SiteSums& c, double site, int i, int U) {
  // The site sum carries the factor e^U from rescaling but the invariable term does not, so it is
  // multiplied by e^U before the two are added. Subtracting U from the logarithm later then
  // corrects both parts alike. The exponential is skipped for patterns without the term.
  const double invariable = InvariableTerm(c.model, c.patterns, c.frequencySums, i);
  if (invariable != 0.0) site += invariable * std::exp(static_cast<double>(U));
  return site;
}

// Adds count x (ln(site) - U) for each pattern of the block. For tips, h[0] is a factor table and
// y and uy are null, so the kTip instance must match how the context was filled.
template <int kC, bool kTip>
void SumRange(const void* context, int begin, int end, double* sums) {
  const SiteSums c = *static_cast<const SiteSums*>(context);
  const int C = Rates<kC>(c.rates);
  // Loaded unaligned because the frequencies come from the caller's model, not from an aligned
  // buffer.
  const __m256d pi = _mm256_loadu_pd(c.freqs);
  double total = 0.0;
  for (int i = begin; i < end; ++i) {
    const int count = c.patterns.counts[i];
    // A pattern of weight 0 adds nothing; skipping it also avoids 0 x log(0), which would be NaN
    // and spoil the whole sum.
    if (count == 0) continue;
    const double* g = kTip ? c.h[0] + static_cast<std::size_t>(TipSet(c.tip, i)) * C * 4 : nullptr;
    __m256d L = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      const __m256d h = kTip ? _mm256_load_pd(g + r * 4) : Factor(c.h[0] + r * 16, c.y + at);
      // L collects weight x near value x far factor separately for each near state; the base
      // frequencies are the same in every category and are applied once after the loop.
      L = _mm256_fmadd_pd(_mm256_set1_pd(c.weights[r]), _mm256_mul_pd(_mm256_load_pd(c.a + at), h),
                          L);
    }
    // The product of near and far values carries both exponents; a tip has none, and uy must not
    // be read for it.
    const int U = c.ua[i] + (kTip ? 0 : c.uy[i]);
    const double site = AddInvariable(c, HorizontalSum(_mm256_mul_pd(pi, L)), i, U);
    total += (std::log(site) - U) * count;
  }
  // Added because the driver hands over sums that start at 0 and expects the block's share to be
  // added to them.
  sums[0] += total;
}

// Per pattern, with site likelihood L, the first derivative of ln L is L'/L and the second is
// L''/L - (L'/L)^2. For L = 0.5, L' = 0.1 and L'' = 0.2 these are 0.2 and 0.4 - 0.04 = 0.36; a
// pattern of weight 3 adds 0.6 and 1.08.
template <int kC, bool kTip>
void DerivativeRange(const void* context, int begin, int end, double* sums) {
  const SiteSums c = *static_cast<const SiteSums*>(context);
  const int C = Rates<kC>(c.rates);
  const __m256d pi = _mm256_loadu_pd(c.freqs);
  double first = 0.0, second = 0.0;
  for (int i = begin; i < end; ++i) {
    const int count = c.patterns.counts[i];
    if (count == 0) continue;
    const std::size_t tipAt = kTip ? static_cast<std::size_t>(TipSet(c.tip, i)) * C * 4 : 0;
    __m256d L = _mm256_setzero_pd(), D1 = _mm256_setzero_pd(), D2 = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const std::size_t at = At(i, C, r);
      // Weight times near value is common to the likelihood and both derivatives, so it is formed
      // once per category.
      const __m256d wa = _mm256_mul_pd(_mm256_set1_pd(c.weights[r]), _mm256_load_pd(c.a + at));
      if (kTip) {
        L = _mm256_fmadd_pd(wa, _mm256_load_pd(c.h[0] + tipAt + r * 4), L);
        D1 = _mm256_fmadd_pd(wa, _mm256_load_pd(c.h[1] + tipAt + r * 4), D1);
        D2 = _mm256_fmadd_pd(wa, _mm256_load_pd(c.h[2] + tipAt + r * 4), D2);
      } else {
        L = _mm256_fmadd_pd(wa, Factor(c.h[0] + r * 16, c.y + at), L);
        D1 = _mm256_fmadd_pd(wa, Factor(c.h[1] + r * 16, c.y + at), D1);
        D2 = _mm256_fmadd_pd(wa, Factor(c.h[2] + r * 16, c.y + at), D2);
      }
    }
    const int U = c.ua[i] + (kTip ? 0 : c.uy[i]);
    // The invariable term enters only the likelihood: it does not depend on the branch length, so
    // its derivatives are 0. U is needed for that term alone, because numerator and denominator
    // both carry e^U and it cancels in the quotients.
    const double site = AddInvariable(c, HorizontalSum(_mm256_mul_pd(pi, L)), i, U);
    const double d1 = HorizontalSum(_mm256_mul_pd(pi, D1)) / site;
    const double d2 = HorizontalSum(_mm256_mul_pd(pi, D2)) / site - d1 * d1;
    first += count * d1;
    second += count * d2;
  }
  sums[0] += first;
  sums[1] += second;
}

double SumInternal(const ConditionalLikelihoodArray& partial,
                   const ConditionalLikelihoodArray& third, const double* m, const SiteModel& model,
                   const PatternInfo& patterns) {
  // The context keeps a pointer to this array, so it must live until the block loop has finished.
  double frequencySums[16];
  SiteSums c = MakeSiteSums(partial, model, patterns, frequencySums);
  c.y = third.values;
  c.uy = third.underflowMult;
  c.h[0] = Transposed(0, m, partial.rateCount);
  double lnL = 0.0;
  // One sum per block. The instance is chosen with a conditional because Pick takes range bodies,
  // which have no sums argument.
  SumOverBlocks(LoopKind::kSerial, partial.patternCount, 1,
                partial.rateCount == 4 ? SumRange<4, false> : SumRange<0, false>, &c, &lnL);
  return lnL;
}

double SumTip(const ConditionalLikelihoodArray& partial, const TipData& tip, const double* m,
              const SiteModel& model, const PatternInfo& patterns) {
  double frequencySums[16];
  SiteSums c = MakeSiteSums(partial, model, patterns, frequencySums);
  c.tip = tip;
  // The far side is the table alone; y and uy stay null from MakeSiteSums, which is why the true
  // instances must be used below.
  c.h[0] = TipTable(0, m, partial.rateCount, 1.0);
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
  // The three matrix sets are read together for every pattern, so each has its own scratch slot.
  c.h[0] = Transposed(0, p, nearSide.rateCount);
  c.h[1] = Transposed(1, d1, nearSide.rateCount);
  c.h[2] = Transposed(2, d2, nearSide.rateCount);
  double result[2];
  // The width of 2 must match both the size of result and the two sums DerivativeRange writes.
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
  c.tip = tip;
  c.h[0] = TipTable(0, p, nearSide.rateCount, 1.0);
  // An unknown state gets 0 here: its factor under P is the constant row sum 1, whose derivatives
  // vanish.
  c.h[1] = TipTable(1, d1, nearSide.rateCount, 0.0);
  c.h[2] = TipTable(2, d2, nearSide.rateCount, 0.0);
  double result[2];
  SumOverBlocks(LoopKind::kDerivativesTip, nearSide.patternCount, 2,
                nearSide.rateCount == 4 ? DerivativeRange<4, true> : DerivativeRange<0, true>, &c,
                result);
  return {result[0], result[1]};
}

}  // namespace

// The entries are matched to KernelTable by position. Their unqualified names find the functions
// of this namespace first, which hide the public kernels of the same names in the enclosing one.
const KernelTable kAvx2Kernels = {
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
