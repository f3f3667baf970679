#ifndef TOVEK_MODEL_NUMERICS_H
#define TOVEK_MODEL_NUMERICS_H

// Dense linear algebra on small square matrices given as arrays of row pointers. All work arrays
// come from the caller: these run every time a rate matrix changes and must not allocate.
namespace tovek {

// Crout LU decomposition with implicit partial pivoting, in place. 0 on success, 1 when singular.
int LUDecompose(double** a, int n, double* work, int* pivot);
void LUSolve(double* b, double** lu, int n, const int* pivot);
// Inverse of a (destroyed) into result. Returns LUDecompose's result; result is written only on 0.
int MatrixInverse(int n, double** a, double* work, int* pivot, double** result);
// Eigenvalues and right eigenvectors (columns of vectors) of a real general matrix (a is destroyed).
// 0: all eigenvalues real; 1: the QR iteration failed; 2: some eigenvalue is complex.
int EigenRealGeneral(double* scale, double** vectors, double* imag, int n, double** a, double* real,
                     int* iwork);

}  // namespace tovek

#endif
