#include "model/numerics.h"

#include <cmath>
#include <iostream>
#include <utility>

namespace tovek {

namespace {

// Stands in for an exactly zero pivot so that the decomposition can finish.
constexpr double kTinyPivot = 1e-20;

}  // namespace

int LUDecompose(double** a, int n, double* work, int* pivot) {
  // work holds the reciprocal of each row's largest element, the implicit pivoting scale.
  for (int i = 0; i < n; ++i) {
    double largest = 0.0;
    for (int j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
    if (largest == 0.0) {
      std::cout << "singular matrix in routine LUDecompose" << std::flush;
      return 1;
    }
    work[i] = 1.0 / largest;
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double best = 0.0;
    int pivotRow = j;
    for (int i = j; i < n; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double weighted = work[i] * std::fabs(sum);
      if (weighted >= best) {
        best = weighted;
        pivotRow = i;
      }
    }
    if (pivotRow != j) {
      for (int k = 0; k < n; ++k) std::swap(a[pivotRow][k], a[j][k]);
      work[pivotRow] = work[j];
    }
    pivot[j] = pivotRow;
    if (a[j][j] == 0.0) a[j][j] = kTinyPivot;
    if (j != n - 1) {
      const double inverse = 1.0 / a[j][j];
      for (int i = j + 1; i < n; ++i) a[i][j] *= inverse;
    }
  }
  return 0;
}

void LUSolve(double* b, double** lu, int n, const int* pivot) {
  // Forward substitution; first is the first row whose right-hand side is non-zero, before which
  // the sums have nothing to subtract.
  int first = -1;
  for (int i = 0; i < n; ++i) {
    const int row = pivot[i];
    double sum = b[row];
    b[row] = b[i];
    if (first >= 0) {
      for (int j = first; j < i; ++j) sum -= lu[i][j] * b[j];
    } else if (sum != 0.0) {
      first = i;
    }
    b[i] = sum;
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = b[i];
    for (int j = i + 1; j < n; ++j) sum -= lu[i][j] * b[j];
    b[i] = sum / lu[i][i];
  }
}

int MatrixInverse(int n, double** a, double* work, int* pivot, double** result) {
  const int rc = LUDecompose(a, n, work, pivot);
  if (rc != 0) return rc;
  // The scale factors are no longer needed, so work carries each column in turn.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) work[j] = 0.0;
    work[i] = 1.0;
    LUSolve(work, a, n, pivot);
    for (int j = 0; j < n; ++j) result[j][i] = work[j];
  }
  return 0;
}

}  // namespace tovek
