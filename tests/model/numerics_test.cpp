/*
 * Checks LU decomposition and solving, matrix inversion and the eigensystem of a general real
 * matrix, mainly through properties the results must have. Matrix supplies the row pointers the
 * routines work on, and Invert and Eigen pass in copies because the input is overwritten, then
 * return the result code with the arrays. Inverses are multiplied back to the identity. Eigenpairs
 * are put into their defining equation by EigenpairResidual, and real eigensystems are also
 * rebuilt by Reassemble, which depends on a working inverse. Random inputs come from engines with
 * fixed seeds, so a failing trial can be repeated.
 */
#include "model/numerics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace tovek {
namespace {

// A dense square matrix with the row-pointer view the routines take.
class Matrix {
 public:
  // The cells are one block in row order and each row pointer aims into it, so the block must not
  // be reallocated during the matrix's life.
  explicit Matrix(int n) : n_(n), cells_(n * n, 0.0), rows_(n) {
    for (int i = 0; i < n; ++i) rows_[i] = &cells_[i * n];
  }
  // Builds its own row pointers first and then takes over the values. A memberwise copy would
  // leave the rows pointing into the other matrix's cells.
  Matrix(const Matrix& other) : Matrix(other.n_) { cells_ = other.cells_; }
  // Values are listed row by row, and there must be no more than n * n of them; cells not listed
  // stay 0.
  Matrix(int n, std::initializer_list<double> values) : Matrix(n) {
    std::copy(values.begin(), values.end(), cells_.begin());
  }
  static Matrix Identity(int n) {
    Matrix m(n);
    for (int i = 0; i < n; ++i) m[i][i] = 1.0;
    return m;
  }
  int size() const { return n_; }
  double* operator[](int i) { return rows_[i]; }
  const double* operator[](int i) const { return rows_[i]; }
  // Gives the routines write access to the cells, so callers pass a working copy when the original
  // is still needed.
  double** rows() { return rows_.data(); }
  double MaxAbs() const {
    double m = 0.0;
    for (double c : cells_) m = std::max(m, std::fabs(c));
    return m;
  }

 private:
  int n_;
  std::vector<double> cells_;
  std::vector<double*> rows_;
};

Matrix Multiply(const Matrix& a, const Matrix& b) {
  const int n = a.size();
  Matrix c(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

double MaxDifference(const Matrix& a, const Matrix& b) {
  double d = 0.0;
  for (int i = 0; i < a.size(); ++i)
    for (int j = 0; j < a.size(); ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

// The engine is taken by reference and moves on, so repeated calls give different matrices.
Matrix RandomMatrix(int n, std::mt19937& engine) {
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  Matrix m(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i][j] = value(engine);
  return m;
}

// The inverse has meaning only when rc is 0; after a failure it still holds the zeros it was
// created with.
struct InverseResult {
  int rc;
  Matrix inverse;
};

InverseResult Invert(const Matrix& m) {
  const int n = m.size();
  // The inversion destroys its input, and the tests still need m to check the product.
  Matrix work(m);
  Matrix inverse(n);
  std::vector<double> scratch(n);
  std::vector<int> pivot(n);
  const int rc = MatrixInverse(n, work.rows(), scratch.data(), pivot.data(), inverse.rows());
  return {rc, inverse};
}

TEST(MatrixInverseTest, InverseTimesMatrixIsTheIdentity) {
  std::mt19937 engine(11);
  // Size 4 is repeated to try several different random matrices of the size the rate matrices
  // have.
  for (int n : {1, 2, 3, 4, 4, 4, 6, 9}) {
    const Matrix m = RandomMatrix(n, engine);
    const InverseResult result = Invert(m);
    ASSERT_EQ(result.rc, 0);
    // Both orders of the product are checked, since rounding can affect the left and right
    // residuals differently.
    EXPECT_LT(MaxDifference(Multiply(result.inverse, m), Matrix::Identity(n)), 1e-11) << "n " << n;
    EXPECT_LT(MaxDifference(Multiply(m, result.inverse), Matrix::Identity(n)), 1e-11) << "n " << n;
  }
}

TEST(MatrixInverseTest, IdentityAndPermutationNeedingPivots) {
  const InverseResult identity = Invert(Matrix::Identity(4));
  ASSERT_EQ(identity.rc, 0);
  EXPECT_EQ(MaxDifference(identity.inverse, Matrix::Identity(4)), 0.0);

  // Zeros on the diagonal can only be handled by exchanging rows.
  const Matrix permutation(4, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0});
  const InverseResult inverse = Invert(permutation);
  ASSERT_EQ(inverse.rc, 0);
  // Only zeros and ones are involved, so no rounding occurs and the product must be exact.
  EXPECT_EQ(MaxDifference(Multiply(inverse.inverse, permutation), Matrix::Identity(4)), 0.0);
}

TEST(LUSolveTest, SolvesForKnownSolutionsIncludingLeadingZeros) {
  std::mt19937 engine(5);
  for (int trial = 0; trial < 6; ++trial) {
    const int n = 5;
    const Matrix m = RandomMatrix(n, engine);
    std::vector<double> x = {0.0, 0.0, 1.5, -2.0, 0.25};
    // Odd trials move the zeros of the solution to other positions.
    if (trial % 2) x = {3.0, -1.0, 0.0, 2.0, 0.0};
    std::vector<double> b(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += m[i][j] * x[j];
    // The decomposition replaces the matrix by its factors and records the row exchanges. LUSolve
    // needs both, and overwrites the right-hand side with the solution.
    Matrix lu(m);
    std::vector<double> work(n);
    std::vector<int> pivot(n);
    ASSERT_EQ(LUDecompose(lu.rows(), n, work.data(), pivot.data()), 0);
    LUSolve(b.data(), lu.rows(), n, pivot.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-12) << "trial " << trial << " i " << i;
  }
}

TEST(LUDecomposeTest, PivotsCompareElementsScaledByTheirRowMaximum) {
  // Column 0 scaled: 3/8, 2/2, 2/4, so row 1 is the pivot; old row 0 then carries its own scale
  // 1/8, and column 1 scaled is 5/8 against 3/4, so row 2 is the next pivot.
  Matrix m(3, {3, 2, 8, 2, -2, -2, -2, -1, 4});
  std::vector<double> work(3);
  std::vector<int> pivot(3);
  ASSERT_EQ(LUDecompose(m.rows(), 3, work.data(), pivot.data()), 0);
  // Entry k names the row exchanged with row k at step k, counted in the order the rows have by
  // then. That is why old row 0, moved to position 1, is exchanged with row 2.
  EXPECT_EQ(pivot, (std::vector<int>{1, 2, 2}));
  // Eliminating with (2, -2, -2) turns 2 into 2 + 1.5 * 2 = 5 and -1 into -1 - 2 = -3. The
  // exchange brings -3 to the diagonal, and the multiplier 5 / -3 is stored below it.
  EXPECT_DOUBLE_EQ(m[1][1], -3.0);
  EXPECT_DOUBLE_EQ(m[2][1], 5.0 / -3.0);

  // Equal scaled candidates: the later row wins.
  Matrix tie(2, {1, 0, 1, 1});
  ASSERT_EQ(LUDecompose(tie.rows(), 2, work.data(), pivot.data()), 0);
  // Both candidates scale to 1 / 1.
  EXPECT_EQ(pivot[0], 1);
}

TEST(LUDecomposeTest, ZeroRowIsSingular) {
  Matrix m(4, {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 1, 0, 0, 1});
  std::vector<double> work(4);
  std::vector<int> pivot(4);
  // The routine reports a singular matrix on standard output, so the text is captured to be
  // compared exactly.
  testing::internal::CaptureStdout();
  EXPECT_EQ(LUDecompose(m.rows(), 4, work.data(), pivot.data()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "singular matrix in routine LUDecompose");

  // A fresh copy is used because the failed decomposition above may have changed m.
  Matrix again(4, {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 1, 0, 0, 1});
  // The nines are a marker: any write to the result before the failure is noticed would replace
  // them.
  Matrix result(4, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  testing::internal::CaptureStdout();
  EXPECT_EQ(MatrixInverse(4, again.rows(), work.data(), pivot.data(), result.rows()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result[2][3], 9.0) << "the result is written only on success";
}

// Eigenvalue j belongs to column j of the vectors. The tests expect rc 0 when all eigenvalues are
// real, 2 when there are complex ones and 1 when the computation fails.
struct Eigensystem {
  int rc;
  std::vector<double> real;
  std::vector<double> imag;
  Matrix vectors;
  std::string output;
};

Eigensystem Eigen(const Matrix& m) {
  const int n = m.size();
  Matrix work(m);
  Eigensystem e{0, std::vector<double>(n), std::vector<double>(n), Matrix(n), ""};
  std::vector<double> scale(n);
  std::vector<int> iwork(n);
  // Standard output is captured around the call so that tests can check both the error text and
  // the silence of a normal run.
  testing::internal::CaptureStdout();
  e.rc = EigenRealGeneral(scale.data(), e.vectors.rows(), e.imag.data(), n, work.rows(),
                          e.real.data(), iwork.data());
  e.output = testing::internal::GetCapturedStdout();
  return e;
}

// Largest |A v - lambda v| over the eigenpairs, complex pairs included (the real part in the
// column of the eigenvalue with positive imaginary part, the imaginary part in the next one),
// relative to the size of A and of the vector.
double EigenpairResidual(const Matrix& a, const Eigensystem& e) {
  const int n = a.size();
  double worst = 0.0;
  for (int j = 0; j < n; ++j) {
    std::vector<std::complex<double>> v(n);
    std::complex<double> lambda(e.real[j], e.imag[j]);
    for (int i = 0; i < n; ++i) {
      if (e.imag[j] == 0.0) {
        v[i] = e.vectors[i][j];
      } else if (e.imag[j] > 0.0) {
        v[i] = {e.vectors[i][j], e.vectors[i][j + 1]};
      } else {
        // The second of a pair is the conjugate of the first, so its vector is read from the same
        // two columns with the imaginary part negated.
        v[i] = {e.vectors[i][j - 1], -e.vectors[i][j]};
      }
    }
    double vectorSize = 0.0;
    for (const auto& c : v) vectorSize = std::max(vectorSize, std::abs(c));
    // A zero vector satisfies the equation for any eigenvalue; returning infinity makes every
    // tolerance check fail instead.
    if (vectorSize == 0.0) return INFINITY;
    for (int i = 0; i < n; ++i) {
      std::complex<double> av = 0.0;
      for (int k = 0; k < n; ++k) av += a[i][k] * v[k];
      // The floor of 1 keeps the division from inflating the residual of a matrix with small
      // entries.
      const double scale = vectorSize * std::max(1.0, a.MaxAbs());
      worst = std::max(worst, std::abs(av - lambda * v[i]) / scale);
    }
  }
  return worst;
}

// V diag(lambda) V^-1 for a real eigensystem.
Matrix Reassemble(const Eigensystem& e) {
  const int n = e.vectors.size();
  const InverseResult inverse = Invert(e.vectors);
  EXPECT_EQ(inverse.rc, 0);
  Matrix scaled(e.vectors);
  // Multiplying column j by eigenvalue j is the same as multiplying by the diagonal matrix from
  // the right.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) scaled[i][j] *= e.real[j];
  return Multiply(scaled, inverse.inverse);
}

// A general time-reversible rate matrix with random exchangeabilities and frequencies.
Matrix RandomRateMatrix(std::mt19937& engine) {
  std::uniform_real_distribution<double> rate(0.05, 8.0);
  std::uniform_real_distribution<double> weight(0.05, 1.0);
  double pi[4];
  double total = 0.0;
  // Draws each weight and adds it to the total in one step; the next loop divides by the total so
  // that the frequencies sum to 1.
  for (double& p : pi) total += (p = weight(engine));
  for (double& p : pi) p /= total;
  Matrix q(4);
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      const double r = rate(engine);
      // One r serves both directions, so pi[i] * q[i][j] equals pi[j] * q[j][i]. This balance is
      // what guarantees real eigenvalues, on which the test of these matrices relies.
      q[i][j] = r * pi[j];
      q[j][i] = r * pi[i];
    }
  for (int i = 0; i < 4; ++i) {
    double row = 0.0;
    for (int j = 0; j < 4; ++j) row += j == i ? 0.0 : q[i][j];
    q[i][i] = -row;
  }
  return q;
}

TEST(EigenRealGeneralTest, RandomTimeReversibleRateMatrices) {
  std::mt19937 engine(20240601);
  for (int trial = 0; trial < 40; ++trial) {
    const Matrix q = RandomRateMatrix(engine);
    const Eigensystem e = Eigen(q);
    ASSERT_EQ(e.rc, 0) << "trial " << trial;
    EXPECT_EQ(e.output, "");
    for (double im : e.imag) EXPECT_EQ(im, 0.0);
    // The tolerance grows with the largest entry, because rounding errors scale with the matrix.
    EXPECT_LT(MaxDifference(Reassemble(e), q), 1e-12 * q.MaxAbs()) << "trial " << trial;
    EXPECT_LT(EigenpairResidual(q, e), 1e-13) << "trial " << trial;
    // Rows sum to zero: one eigenvalue 0, the others negative.
    std::vector<double> sorted = e.real;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[3], 0.0, 1e-13 * q.MaxAbs()) << "trial " << trial;
    // All off-diagonal rates are positive, so the eigenvalue 0 occurs once and the second largest
    // must be strictly below it.
    EXPECT_LT(sorted[2], 0.0) << "trial " << trial;
  }
}

TEST(EigenRealGeneralTest, IdentityHasUnitEigenvalues) {
  const Eigensystem e = Eigen(Matrix::Identity(4));
  ASSERT_EQ(e.rc, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e.real[i], 1.0);
    EXPECT_EQ(e.imag[i], 0.0);
  }
  EXPECT_EQ(MaxDifference(e.vectors, Matrix::Identity(4)), 0.0);
}

TEST(EigenRealGeneralTest, EqualRatesAndFrequencies) {
  Matrix jc(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) jc[i][j] = i == j ? -0.75 : 0.25;
  const Eigensystem e = Eigen(jc);
  ASSERT_EQ(e.rc, 0);
  std::vector<double> sorted = e.real;
  std::sort(sorted.begin(), sorted.end());
  const double expected[] = {-1.0, -1.0, -1.0, 0.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(sorted[i], expected[i], 1e-14);
  EXPECT_LT(MaxDifference(Reassemble(e), jc), 1e-14);
}

TEST(EigenRealGeneralTest, PermutedTriangularMatrixIsolatesEigenvalues) {
  // Similar to an upper triangular matrix by a permutation, so balancing isolates every
  // eigenvalue; the vectors must come back in the original order.
  const Matrix triangular(5, {2, 1, -3, 0.5, 4, 0, -1, 2, 1, 1, 0, 0, 3, 7, -2, 0, 0, 0, 0.5, 1,
                              0, 0, 0, 0, -4});
  // Row and column i both move to order[i], so the first diagonal entry, 2, lands at position 3
  // and the eigenvalues do not change.
  const int order[5] = {3, 0, 4, 1, 2};
  Matrix m(5);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) m[order[i]][order[j]] = triangular[i][j];
  const Eigensystem e = Eigen(m);
  ASSERT_EQ(e.rc, 0);
  std::vector<double> sorted = e.real;
  std::sort(sorted.begin(), sorted.end());
  // The diagonal of the triangular matrix in ascending order.
  const double expected[] = {-4, -1, 0.5, 2, 3};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(sorted[i], expected[i], 1e-13);
  EXPECT_LT(EigenpairResidual(m, e), 1e-13);
  EXPECT_LT(MaxDifference(Reassemble(e), m), 1e-12);
}

TEST(EigenRealGeneralTest, PermutedBlockTriangularMatrix) {
  // Upper block triangular with triangular corner blocks around a full 2 by 2 block, then
  // permuted: balancing isolates rows at the bottom and columns at the left.
  const Matrix blocks(6, {5, 1, 2, -1, 3, 1, 0, -2, 1, 4, -1, 2, 0, 0, 1, 2, 1, 1,
                          0, 0, 3, -1, 2, -3, 0, 0, 0, 0, 7, 1, 0, 0, 0, 0, 0, -6});
  const int order[6] = {4, 2, 0, 5, 1, 3};
  Matrix m(6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[order[i]][order[j]] = blocks[i][j];
  const Eigensystem e = Eigen(m);
  ASSERT_EQ(e.rc, 0);
  std::vector<double> sorted = e.real;
  std::sort(sorted.begin(), sorted.end());
  // The corner blocks contribute 5, -2, 7 and -6 from their diagonals. The middle block (1, 2; 3,
  // -1) has trace 0 and determinant -7, which gives plus and minus the root of 7.
  const double expected[] = {-6, -std::sqrt(7.0), -2, std::sqrt(7.0), 5, 7};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(sorted[i], expected[i], 1e-13);
  EXPECT_LT(EigenpairResidual(m, e), 1e-13);
}

TEST(EigenRealGeneralTest, RandomMatricesWithRealAndComplexEigenvalues) {
  std::mt19937 engine(29);
  int complexCount = 0;
  for (int trial = 0; trial < 30; ++trial) {
    // Sizes run from 3 to 7, each used in six trials.
    const Matrix m = RandomMatrix(3 + trial % 5, engine);
    const Eigensystem e = Eigen(m);
    // Codes 0 and 2 are both acceptable here, since a random matrix may or may not have complex
    // eigenvalues.
    ASSERT_NE(e.rc, 1) << "trial " << trial;
    complexCount += e.rc == 2;
    EXPECT_LT(EigenpairResidual(m, e), 1e-12) << "trial " << trial;
  }
  // Makes sure that complex pairs were really exercised, with more than a third of the trials
  // having them.
  EXPECT_GT(complexCount, 10);
}

TEST(EigenRealGeneralTest, BadlyScaledMatrixIsBalanced) {
  std::mt19937 engine(3);
  const Matrix q = RandomRateMatrix(engine);
  // Scaling row i by d[i] and column j by 1 / d[j] keeps the eigenvalues but spreads the entries
  // widely: the cell in row 3, column 2 grows by 1e7 / 1e-3 = 1e10.
  const double d[4] = {1.0, 1e4, 1e-3, 1e7};
  Matrix m(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = d[i] * q[i][j] / d[j];
  const Eigensystem e = Eigen(m);
  const Eigensystem reference = Eigen(q);
  ASSERT_EQ(e.rc, 0);
  std::vector<double> a = e.real;
  std::vector<double> b = reference.real;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * q.MaxAbs());
  // Map the vectors back to the unscaled matrix before checking them.
  Eigensystem unscaled = e;
  // If w is an eigenvector of the scaled matrix, dividing its entry i by d[i] gives one of q for
  // the same eigenvalue.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) unscaled.vectors[i][j] /= d[i];
  EXPECT_LT(EigenpairResidual(q, unscaled), 1e-12);
}

TEST(EigenRealGeneralTest, ComplexEigenvaluesReturnTwo) {
  const Eigensystem rotation = Eigen(Matrix(2, {0, -1, 1, 0}));
  EXPECT_EQ(rotation.rc, 2);
  EXPECT_EQ(rotation.output, "");
  EXPECT_NEAR(rotation.real[0], 0.0, 1e-15);
  EXPECT_NEAR(std::fabs(rotation.imag[0]), 1.0, 1e-15);
  // The order of the pair is left open above, but the two imaginary parts must be exact opposites.
  EXPECT_EQ(rotation.imag[0], -rotation.imag[1]);

  // A rate-like matrix of a cyclic process has one real and a complex pair of eigenvalues;
  // the 5 by 5 one mixes real eigenvalues and pairs in the back-substitution.
  std::mt19937 engine(17);
  // This is a cyclic shift minus the identity, so its eigenvalues are -1 plus the fourth roots of
  // unity: 0, -2 and -1 plus or minus i.
  const Matrix cyclic(4, {-1, 1, 0, 0, 0, -1, 1, 0, 0, 0, -1, 1, 1, 0, 0, -1});
  Matrix mixedCells = RandomMatrix(5, engine);
  // Opposite entries of 6, twice the random range, act like a strong rotation and produce a
  // complex pair.
  mixedCells[0][1] = 6;
  mixedCells[1][0] = -6;
  const Matrix& mixed = mixedCells;
  for (const Matrix* m : {&cyclic, &mixed}) {
    const Eigensystem e = Eigen(*m);
    EXPECT_EQ(e.rc, 2);
    EXPECT_LT(EigenpairResidual(*m, e), 1e-13);
  }
}

// With NaN in every cell the iteration cannot converge. The printed text carries an inner code of
// 4, while the caller receives 1.
TEST(EigenRealGeneralTest, NonConvergenceIsReported) {
  Matrix m(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = std::nan("");
  const Eigensystem e = Eigen(m);
  EXPECT_EQ(e.rc, 1);
  EXPECT_EQ(e.output, "\nInternal error in 'EigenRealGeneral'.\nrc = 4\n");
}

}  // namespace
}  // namespace tovek
