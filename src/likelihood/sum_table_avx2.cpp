// Sum table build and Newton-step sums for processors with AVX2 and FMA. A group's four patterns
// are one register, so a step needs no horizontal sums until the end of a block. This file is
// compiled with -mavx2 -mfma and calls no inline code from headers, so none of its code can stand
// in for the portable build's.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "likelihood/sum_table.h"

namespace tovek {
namespace sumtable {
namespace {

inline unsigned TipStateSet(const TipData& tip, int i) {
  const unsigned char* e = tip.encoding + tip.offsets[i];
  const unsigned b = e[0];
  if (b < 4) return 1u << b;
  if (b == 254) return (1u << (e[1] & 3)) | (1u << (e[2] & 3));
  if (b == 253) return (1u << (e[1] & 3)) | (1u << (e[2] & 3)) | (1u << (e[3] & 3));
  return 15u;
}

// Sum over s of x[s] times row s of m (four rows of four).
__attribute__((always_inline)) inline __m256d Project(const __m256d* rows, const double* x) {
  __m256d u = _mm256_mul_pd(_mm256_broadcast_sd(x), rows[0]);
  u = _mm256_fmadd_pd(_mm256_broadcast_sd(x + 1), rows[1], u);
  u = _mm256_fmadd_pd(_mm256_broadcast_sd(x + 2), rows[2], u);
  return _mm256_fmadd_pd(_mm256_broadcast_sd(x + 3), rows[3], u);
}

// Rows of a 4 x 4 block become columns.
__attribute__((always_inline)) inline void Transpose(__m256d& a, __m256d& b, __m256d& c,
                                                     __m256d& d) {
  const __m256d ab0 = _mm256_unpacklo_pd(a, b);
  const __m256d ab1 = _mm256_unpackhi_pd(a, b);
  const __m256d cd0 = _mm256_unpacklo_pd(c, d);
  const __m256d cd1 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(ab0, cd0, 0x20);
  b = _mm256_permute2f128_pd(ab1, cd1, 0x20);
  c = _mm256_permute2f128_pd(ab0, cd0, 0x31);
  d = _mm256_permute2f128_pd(ab1, cd1, 0x31);
}

void Build(const BuildArgs& a, int groupBegin, int groupEnd) {
  const int C = a.rates;
  const std::size_t stride = static_cast<std::size_t>(2 + 3 * C) * kLanes;
  __m256d nearRows[4], farColumns[4];
  for (int s = 0; s < 4; ++s) {
    nearRows[s] = _mm256_loadu_pd(a.nearRows + 4 * s);
    farColumns[s] = _mm256_loadu_pd(a.farColumns + 4 * s);
  }
  const bool tip = a.farValues == nullptr;
  for (int g = groupBegin; g < groupEnd; ++g) {
    double* group = a.table + static_cast<std::size_t>(g) * stride;
    const int* index = a.index + g * kLanes;
    __m256d tipVectors[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
      tipVectors[lane] = tip && index[lane] >= 0
                             ? _mm256_loadu_pd(a.tipVectors + 4 * TipStateSet(a.tip, index[lane]))
                             : _mm256_setzero_pd();
    }
    __m256d constant = _mm256_setzero_pd();
    for (int r = 0; r < C; ++r) {
      __m256d p[kLanes];
      const __m256d w = _mm256_set1_pd(a.weights[r]);
      for (int lane = 0; lane < kLanes; ++lane) {
        const int i = index[lane];
        if (i < 0) {
          p[lane] = _mm256_setzero_pd();
          continue;
        }
        const std::size_t at = (static_cast<std::size_t>(i) * C + r) * 4;
        const __m256d u = _mm256_mul_pd(w, Project(nearRows, a.nearValues + at));
        const __m256d v = tip ? tipVectors[lane] : Project(farColumns, a.farValues + at);
        p[lane] = _mm256_mul_pd(u, v);
      }
      Transpose(p[0], p[1], p[2], p[3]);
      constant = _mm256_add_pd(constant, p[0]);
      for (int k = 0; k < 3; ++k) _mm256_store_pd(group + (2 + r * 3 + k) * kLanes, p[k + 1]);
    }
    alignas(32) double constants[kLanes];
    alignas(32) double counts[kLanes];
    _mm256_store_pd(constants, constant);
    for (int lane = 0; lane < kLanes; ++lane) {
      const int i = index[lane];
      if (i < 0) {
        constants[lane] = 1.0;
        counts[lane] = 0.0;
        continue;
      }
      if (i <= a.lastConstantPattern) {
        const double invariable = a.invariable[a.constantStates[i] & 15];
        if (invariable != 0.0) {
          const int U = a.nearUnderflow[i] + (tip ? 0 : a.farUnderflow[i]);
          constants[lane] += invariable * std::exp(static_cast<double>(U));
        }
      }
      counts[lane] = static_cast<double>(a.counts[i]);
    }
    _mm256_store_pd(group, _mm256_load_pd(constants));
    _mm256_store_pd(group + kLanes, _mm256_load_pd(counts));
  }
}

constexpr int kStepGroups = 3;

__attribute__((always_inline)) inline void Finish(__m256d L, __m256d D1, __m256d D2,
                                                  __m256d count, __m256d& acc1, __m256d& acc2) {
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
                                                  const double* e2, __m256d& acc1,
                                                  __m256d& acc2) {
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

template <int kC, int kG>
void StepBlocks(const StepArgs& a, int blockBegin, int blockEnd, double* sums) {
  const int terms = 3 * (kC > 0 ? kC : a.rates);
  const std::size_t stride = static_cast<std::size_t>(2 + terms) * kLanes;
  for (int b = blockBegin; b < blockEnd; ++b) {
    const int first = b * kBlockGroups;
    const int last = first + kBlockGroups < a.groups ? first + kBlockGroups : a.groups;
    __m256d acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd();
    int g = first;
    for (; g + kG <= last; g += kG) {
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
  if (a.rates == 4) {
    StepBlocks<4, kStepGroups>(a, blockBegin, blockEnd, sums);
  } else {
    StepBlocks<0, kStepGroups>(a, blockBegin, blockEnd, sums);
  }
}

}  // namespace

const Variant kAvx2 = {Build, Step};

}  // namespace sumtable
}  // namespace tovek
