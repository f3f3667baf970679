// Sum table build and Newton-step sums in plain C++ for any processor. The lanes of a group are
// summed separately and added pairwise at the end of each block, as the vector variant does.
#include <cmath>
#include <cstddef>

#include "likelihood/kernel_variants.h"
#include "likelihood/sum_table.h"

namespace tovek {
namespace sumtable {
namespace {

// Fills groups groupBegin up to, but not including, groupEnd. A group is 2 + 3C rows of kLanes
// doubles: row 0 takes the part of each likelihood that Step uses without a factor, row 1 the
// pattern count, and the rest the terms Step multiplies by e0, e1 and e2.
void Build(const BuildArgs& a, int groupBegin, int groupEnd) {
  const int C = a.rates;
  const std::size_t stride = static_cast<std::size_t>(2 + 3 * C) * kLanes;
  for (int g = groupBegin; g < groupEnd; ++g) {
    double* group = a.table + static_cast<std::size_t>(g) * stride;
    for (int lane = 0; lane < kLanes; ++lane) {
      const int i = a.index[g * kLanes + lane];
      if (i < 0) {
        // A negative index marks an empty lane. Likelihood 1 with count 0 makes Step add exactly
        // zero; a likelihood of 0 would give 0 times infinity, a NaN in the lane's sum.
        group[lane] = 1.0;
        group[kLanes + lane] = 0.0;
        for (int m = 0; m < 3 * C; ++m) group[(2 + m) * kLanes + lane] = 0.0;
        continue;
      }
      // A null farValues means the far end is a tip. Its vector is the same for every rate and
      // bypasses farColumns, so tipVectors must already hold transformed values.
      const double* tipVector =
          a.farValues == nullptr ? a.tipVectors + 4 * kernels::TipSet(a.tip, i) : nullptr;
      double constant = 0.0;
      for (int r = 0; r < C; ++r) {
        const std::size_t at = (static_cast<std::size_t>(i) * C + r) * 4;
        const double* x = a.nearValues + at;
        double u[4], v[4];
        for (int q = 0; q < 4; ++q) {
          u[q] = x[0] * a.nearRows[q] + x[1] * a.nearRows[4 + q] + x[2] * a.nearRows[8 + q] +
                 x[3] * a.nearRows[12 + q];
        }
        if (tipVector != nullptr) {
          for (int q = 0; q < 4; ++q) v[q] = tipVector[q];
        } else {
          const double* y = a.farValues + at;
          for (int q = 0; q < 4; ++q) {
            v[q] = y[0] * a.farColumns[q] + y[1] * a.farColumns[4 + q] +
                   y[2] * a.farColumns[8 + q] + y[3] * a.farColumns[12 + q];
          }
        }
        const double w = a.weights[r];
        // Component 0 has no factor in Step, so it is summed over the rates here; components 1 to
        // 3 keep a row each.
        constant += u[0] * (w * v[0]);
        for (int k = 0; k < 3; ++k)
          group[(2 + r * 3 + k) * kLanes + lane] = u[k + 1] * (w * v[k + 1]);
      }
      if (i <= a.lastConstantPattern) {
        const double invariable = a.invariable[a.constantStates[i] & 15];
        if (invariable != 0.0) {
          // The invariable share is multiplied by e per underflow count to bring it to the scale
          // of the partials: counts 1 and 2 give exp(3). A tip adds no count.
          const int U = a.nearUnderflow[i] + (a.farValues != nullptr ? a.farUnderflow[i] : 0);
          constant += invariable * (U == 0 ? 1.0 : std::exp(static_cast<double>(U)));
        }
      }
      group[lane] = constant;
      group[kLanes + lane] = static_cast<double>(a.counts[i]);
    }
  }
}

// Adds, per block, count * L'/L to sums[2b] and count * (L''/L - (L'/L)^2) to sums[2b + 1], the
// derivatives of the log likelihood. Existing contents of sums are kept, so they must be
// initialised beforehand.
void Step(const StepArgs& a, int blockBegin, int blockEnd, double* sums) {
  const int terms = 3 * a.rates;
  const std::size_t stride = static_cast<std::size_t>(2 + terms) * kLanes;
  for (int b = blockBegin; b < blockEnd; ++b) {
    const int first = b * kBlockGroups;
    const int last = first + kBlockGroups < a.groups ? first + kBlockGroups : a.groups;
    double acc1[kLanes] = {}, acc2[kLanes] = {};
    for (int g = first; g < last; ++g) {
      const double* group = a.table + static_cast<std::size_t>(g) * stride;
      double L[kLanes], D1[kLanes] = {}, D2[kLanes] = {};
      for (int lane = 0; lane < kLanes; ++lane) L[lane] = group[lane];
      for (int m = 0; m < terms; ++m) {
        const double* A = group + (2 + m) * kLanes;
        for (int lane = 0; lane < kLanes; ++lane) {
          L[lane] += A[lane] * a.e0[m];
          D1[lane] += A[lane] * a.e1[m];
          D2[lane] += A[lane] * a.e2[m];
        }
      }
      for (int lane = 0; lane < kLanes; ++lane) {
        const double count = group[kLanes + lane];
        const double inverse = 1.0 / L[lane];
        const double d1 = D1[lane] * inverse;
        acc1[lane] += count * d1;
        acc2[lane] += count * (D2[lane] * inverse - d1 * d1);
      }
    }
    sums[2 * b] += (acc1[0] + acc1[1]) + (acc1[2] + acc1[3]);
    sums[2 * b + 1] += (acc2[0] + acc2[1]) + (acc2[2] + acc2[3]);
  }
}

}  // namespace

const Variant kPortable = {Build, Step};

}  // namespace sumtable
}  // namespace tovek
