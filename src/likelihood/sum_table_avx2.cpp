// Sum table build and Newton-step sums for processors with AVX2 and FMA. A group's four patterns
// are one register, so a step needs no horizontal sums until the end of a block. This file is
// compiled with -mavx2 -mfma and calls no inline code from headers, so none of its code can stand
// in for the portable build's.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "base/bounds.h"
#include "likelihood/kernel_variants.h"
#include "likelihood/sum_table.h"

namespace tovek {
namespace sumtable {
namespace {

// Sum over s of x[s] times row s of m (four rows of four, row s at 4s).
__attribute__((always_inline)) inline __m256d Project(const double* rows, const double* x) {
  __m256d u = _mm256_mul_pd(_mm256_broadcast_sd(x), _mm256_load_pd(rows));
  u = _mm256_fmadd_pd(_mm256_broadcast_sd(x + 1), _mm256_load_pd(rows + 4), u);
  u = _mm256_fmadd_pd(_mm256_broadcast_sd(x + 2), _mm256_load_pd(rows + 8), u);
  return _mm256_fmadd_pd(_mm256_broadcast_sd(x + 3), _mm256_load_pd(rows + 12), u);
}

// Rows of a 4 x 4 block become columns.
__attribute__((always_inline)) inline void Transpose(__m256d& a, __m256d& b, __m256d& c,
                                                     __m256d& d) {
  const __m256d ab0 = _mm256_unpacklo_pd(a, b);
  const __m256d ab1 = _mm256_unpackhi_pd(a, b);
  const __m256d cd0 = _mm256_unpacklo_pd(c, d);
  const __m256d cd1 = _mm256_unpackhi_pd(c, d);
  a = _mm256_insertf128_pd(ab0, _mm256_castpd256_pd128(cd0), 1);
  b = _mm256_insertf128_pd(ab1, _mm256_castpd256_pd128(cd1), 1);
  c = _mm256_permute2f128_pd(ab0, cd0, 0x31);
  d = _mm256_permute2f128_pd(ab1, cd1, 0x31);
}

// Stands in for the arrays of the padding lanes of the last group.
alignas(32) const double kZeroPattern[4 * kMaxRateCategories] = {};

inline double ScaleFactor(int U) { return U == 0 ? 1.0 : std::exp(static_cast<double>(U)); }

template <int kC, bool kTip>
void BuildGroups(const BuildArgs& a, int groupBegin, int groupEnd) {
  const int C = kC > 0 ? kC : a.rates;
  const std::size_t stride = static_cast<std::size_t>(2 + 3 * C) * kLanes;
  // Aligned copies of the projections, read from the first-level cache as memory operands; the
  // far side's carries each category's weight.
  alignas(32) double nearRows[16];
  alignas(32) double farColumns[16 * kMaxRateCategories];
  for (int k = 0; k < 16; ++k) nearRows[k] = a.nearRows[k];
  for (int r = 0; r < C; ++r) {
    for (int k = 0; k < 16; ++k) farColumns[r * 16 + k] = a.weights[r] * a.farColumns[k];
  }
  for (int g = groupBegin; g < groupEnd; ++g) {
    double* group = a.table + static_cast<std::size_t>(g) * stride;
    const int* index = a.index + g * kLanes;
    const double* x[kLanes];
    const double* y[kLanes];
    __m256d tipVectors[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
      const int i = index[lane];
      const std::size_t at = static_cast<std::size_t>(i < 0 ? 0 : i) * C * 4;
      x[lane] = i < 0 ? kZeroPattern : a.nearValues + at;
      if (kTip) {
        tipVectors[lane] = i < 0 ? _mm256_setzero_pd()
                                 : _mm256_loadu_pd(a.tipVectors + 4 * kernels::TipSet(a.tip, i));
      } else {
        y[lane] = i < 0 ? kZeroPattern : a.farValues + at;
      }
    }
    __m256d constant = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int r = 0; r < C; ++r) {
      const __m256d w = _mm256_set1_pd(a.weights[r]);
      __m256d p[kLanes];
#pragma GCC unroll 4
      for (int lane = 0; lane < kLanes; ++lane) {
        const __m256d u = Project(nearRows, x[lane] + r * 4);
        const __m256d v = kTip ? _mm256_mul_pd(w, tipVectors[lane])
                               : Project(farColumns + r * 16, y[lane] + r * 4);
        p[lane] = _mm256_mul_pd(u, v);
      }
      Transpose(p[0], p[1], p[2], p[3]);
      constant = _mm256_add_pd(constant, p[0]);
      for (int k = 0; k < 3; ++k) _mm256_store_pd(group + (2 + r * 3 + k) * kLanes, p[k + 1]);
    }
    // Pattern order is kept in the table, so only groups that start among the constant patterns
    // have invariable terms, and only the last group has padding.
    const int first = index[0];
    const int last = index[kLanes - 1];
    if (first <= a.lastConstantPattern || last < 0) {
      alignas(32) double constants[kLanes];
      _mm256_store_pd(constants, constant);
      for (int lane = 0; lane < kLanes; ++lane) {
        const int i = index[lane];
        if (i < 0) {
          constants[lane] = 1.0;
          continue;
        }
        if (i > a.lastConstantPattern) continue;
        const double invariable = a.invariable[a.constantStates[i] & 15];
        if (invariable != 0.0) {
          const int U = a.nearUnderflow[i] + (kTip ? 0 : a.farUnderflow[i]);
          constants[lane] += invariable * ScaleFactor(U);
        }
      }
      constant = _mm256_load_pd(constants);
    }
    _mm256_store_pd(group, constant);
    if (last == first + kLanes - 1) {
      const __m128i counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.counts + first));
      _mm256_store_pd(group + kLanes, _mm256_cvtepi32_pd(counts));
    } else {
      for (int lane = 0; lane < kLanes; ++lane) {
        const int i = index[lane];
        group[kLanes + lane] = i < 0 ? 0.0 : static_cast<double>(a.counts[i]);
      }
    }
  }
}

void Build(const BuildArgs& a, int groupBegin, int groupEnd) {
  const bool tip = a.farValues == nullptr;
  if (a.rates == 4) {
    tip ? BuildGroups<4, true>(a, groupBegin, groupEnd)
        : BuildGroups<4, false>(a, groupBegin, groupEnd);
  } else {
    tip ? BuildGroups<0, true>(a, groupBegin, groupEnd)
        : BuildGroups<0, false>(a, groupBegin, groupEnd);
  }
}

constexpr int kStepGroups = 3;

__attribute__((always_inline)) inline void Finish(__m256d L, __m256d D1, __m256d D2, __m256d count,
                                                  __m256d& acc1, __m256d& acc2) {
  const __m256d inverse = _mm256_div_pd(_mm256_set1_pd(1.0), L);
  const __m256d d1 = _mm256_mul_pd(D1, inverse);
  acc1 = _mm256_fmadd_pd(count, d1, acc1);
  const __m256d d2 = _mm256_fnmadd_pd(d1, d1, _mm256_mul_pd(D2, inverse));
  acc2 = _mm256_fmadd_pd(count, d2, acc2);
}

__attribute__((always_inline)) inline double HorizontalSum(__m256d v) {
  __m128d low = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(low, _mm_unpackhi_pd(low, low)));
}

// kG groups at a time share every broadcast exponential; each group keeps its three sums in
// registers while the terms stream past.
template <int kG>
__attribute__((always_inline)) inline void Groups(const double* g0, std::size_t stride, int terms,
                                                  const double* e0, const double* e1,
                                                  const double* e2, __m256d& acc1, __m256d& acc2) {
  __m256d L[kG], D1[kG], D2[kG];
#pragma GCC unroll 4
  for (int j = 0; j < kG; ++j) {
    L[j] = _mm256_load_pd(g0 + j * stride);
    D1[j] = _mm256_setzero_pd();
    D2[j] = _mm256_setzero_pd();
  }
#pragma GCC unroll 12
  for (int m = 0; m < terms; ++m) {
    __m256d A[kG];
#pragma GCC unroll 4
    for (int j = 0; j < kG; ++j) A[j] = _mm256_load_pd(g0 + j * stride + (2 + m) * kLanes);
    __m256d E = _mm256_broadcast_sd(e0 + m);
#pragma GCC unroll 4
    for (int j = 0; j < kG; ++j) L[j] = _mm256_fmadd_pd(A[j], E, L[j]);
    E = _mm256_broadcast_sd(e1 + m);
#pragma GCC unroll 4
    for (int j = 0; j < kG; ++j) D1[j] = _mm256_fmadd_pd(A[j], E, D1[j]);
    E = _mm256_broadcast_sd(e2 + m);
#pragma GCC unroll 4
    for (int j = 0; j < kG; ++j) D2[j] = _mm256_fmadd_pd(A[j], E, D2[j]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < kG; ++j) {
    Finish(L[j], D1[j], D2[j], _mm256_load_pd(g0 + j * stride + kLanes), acc1, acc2);
  }
}

// Groups ahead of the one being summed that a large table asks the cache for.
constexpr int kPrefetchGroups = 16;

template <int kC, int kG, bool kPrefetch>
void StepBlocks(const StepArgs& a, int blockBegin, int blockEnd, double* sums) {
  const int terms = 3 * (kC > 0 ? kC : a.rates);
  const std::size_t stride = static_cast<std::size_t>(2 + terms) * kLanes;
  for (int b = blockBegin; b < blockEnd; ++b) {
    const int first = b * kBlockGroups;
    const int last = first + kBlockGroups < a.groups ? first + kBlockGroups : a.groups;
    __m256d acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
    int g = first;
    for (; g + kG <= last; g += kG) {
      if (kPrefetch) {
        // Tables beyond the private caches come from memory; the hardware prefetcher alone
        // leaves the loop waiting.
        const char* ahead = reinterpret_cast<const char*>(
            a.table + static_cast<std::size_t>(g + kPrefetchGroups) * stride);
        for (std::size_t offset = 0; offset < kG * stride * sizeof(double); offset += 64) {
          _mm_prefetch(ahead + offset, _MM_HINT_T0);
        }
      }
      Groups<kG>(a.table + static_cast<std::size_t>(g) * stride, stride, terms, a.e0, a.e1, a.e2,
                 acc1, acc2);
    }
    for (; g < last; ++g) {
      Groups<1>(a.table + static_cast<std::size_t>(g) * stride, stride, terms, a.e0, a.e1, a.e2,
                acc1, acc2);
    }
    sums[2 * b] += HorizontalSum(acc1);
    sums[2 * b + 1] += HorizontalSum(acc2);
  }
}

void Step(const StepArgs& a, int blockBegin, int blockEnd, double* sums) {
  if (a.prefetch) {
    if (a.rates == 4) {
      StepBlocks<4, kStepGroups, true>(a, blockBegin, blockEnd, sums);
    } else {
      StepBlocks<0, kStepGroups, true>(a, blockBegin, blockEnd, sums);
    }
  } else if (a.rates == 4) {
    StepBlocks<4, kStepGroups, false>(a, blockBegin, blockEnd, sums);
  } else {
    StepBlocks<0, kStepGroups, false>(a, blockBegin, blockEnd, sums);
  }
}

}  // namespace

const Variant kAvx2 = {Build, Step};

}  // namespace sumtable
}  // namespace tovek
