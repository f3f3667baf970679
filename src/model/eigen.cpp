#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "model/numerics.h"

// Eigensystem of a real general matrix: balance, reduce to Hessenberg form by elementary
// similarity transformations, accumulate them, run the shifted double QR iteration with
// eigenvector back-substitution, and undo the balancing on the vectors.
namespace tovek {

namespace {

constexpr double kBalanceRadix = 2.0;
// A scaling is kept only if it shrinks a row's plus column's norm below this fraction.
constexpr double kBalanceGain = 0.95;
constexpr int kQrIterationsPerEigenvalue = 30;

// Permutes rows and columns to isolate eigenvalues, then scales rows and columns by powers of the
// radix. scale receives the permutation indices (outside low..high) and scale factors (inside).
void Balance(int n, double** a, int* lowOut, int* highOut, double* scale) {
  int k = 0;
  int l = n - 1;
  auto exchange = [&](int j, int m) {
    scale[m] = j;
    if (j == m) return;
    for (int i = 0; i <= l; ++i) std::swap(a[i][j], a[i][m]);
    for (int i = k; i < n; ++i) std::swap(a[j][i], a[m][i]);
  };

  // Rows whose off-diagonal part is zero isolate an eigenvalue: push them to the bottom.
  bool found = true;
  while (found && l > 0) {
    found = false;
    for (int j = l; j >= 0; --j) {
      bool isolated = true;
      for (int i = 0; i <= l && isolated; ++i) isolated = i == j || a[j][i] == 0.0;
      if (isolated) {
        exchange(j, l);
        --l;
        found = true;
        break;
      }
    }
  }
  if (l == 0) {
    // The whole matrix is triangular after permutation.
    scale[0] = 0;
    *lowOut = k;
    *highOut = l;
    return;
  }

  // Columns whose off-diagonal part is zero: push them to the left.
  found = true;
  while (found) {
    found = false;
    for (int j = k; j <= l; ++j) {
      bool isolated = true;
      for (int i = k; i <= l && isolated; ++i) isolated = i == j || a[i][j] == 0.0;
      if (isolated) {
        exchange(j, k);
        ++k;
        found = true;
        break;
      }
    }
  }

  for (int i = k; i <= l; ++i) scale[i] = 1.0;
  const double radix2 = kBalanceRadix * kBalanceRadix;
  bool changed = true;
  while (changed) {
    changed = false;
    for (int i = k; i <= l; ++i) {
      double c = 0.0;
      double r = 0.0;
      for (int j = k; j <= l; ++j) {
        if (j == i) continue;
        c += std::fabs(a[j][i]);
        r += std::fabs(a[i][j]);
      }
      // Zero norms (also from underflow) and non-finite ones cannot be balanced.
      if (c == 0.0 || r == 0.0 || !std::isfinite(c) || !std::isfinite(r)) continue;
      double g = r / kBalanceRadix;
      double f = 1.0;
      const double s = c + r;
      while (c < g) {
        f *= kBalanceRadix;
        c *= radix2;
      }
      g = r * kBalanceRadix;
      while (c >= g) {
        f /= kBalanceRadix;
        c /= radix2;
      }
      if ((c + r) / f >= kBalanceGain * s) continue;
      g = 1.0 / f;
      scale[i] *= f;
      changed = true;
      for (int j = k; j < n; ++j) a[i][j] *= g;
      for (int j = 0; j <= l; ++j) a[j][i] *= f;
    }
  }
  *lowOut = k;
  *highOut = l;
}

// Reduces rows and columns low..high to upper Hessenberg form with elementary stabilised
// transformations; the row interchanges go into swaps, the multipliers stay below the
// sub-diagonal of a.
void ReduceToHessenberg(int n, int low, int high, double** a, int* swaps) {
  for (int m = low + 1; m < high; ++m) {
    const int mm1 = m - 1;
    double x = 0.0;
    int i = m;
    for (int j = m; j <= high; ++j) {
      if (std::fabs(a[j][mm1]) > std::fabs(x)) {
        x = a[j][mm1];
        i = j;
      }
    }
    swaps[m] = i;
    if (i != m) {
      for (int j = mm1; j < n; ++j) std::swap(a[i][j], a[m][j]);
      for (int j = 0; j <= high; ++j) std::swap(a[j][i], a[j][m]);
    }
    if (x == 0.0) continue;
    for (int row = m + 1; row <= high; ++row) {
      double y = a[row][mm1];
      if (y == 0.0) continue;
      y /= x;
      a[row][mm1] = y;
      for (int j = m; j < n; ++j) a[row][j] -= y * a[m][j];
      for (int j = 0; j <= high; ++j) a[j][m] += y * a[j][row];
    }
  }
}

// Forms in z the product of the transformations of ReduceToHessenberg.
void AccumulateHessenberg(int n, int low, int high, double** a, const int* swaps, double** z) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) z[i][j] = 0.0;
    z[i][i] = 1.0;
  }
  for (int mp = high - 1; mp > low; --mp) {
    for (int i = mp + 1; i <= high; ++i) z[i][mp] = a[i][mp - 1];
    const int i = swaps[mp];
    if (i == mp) continue;
    for (int j = mp; j <= high; ++j) {
      z[mp][j] = z[i][j];
      z[i][j] = 0.0;
    }
    z[i][mp] = 1.0;
  }
}

// Complex division (ar + i ai) / (br + i bi), scaled against overflow.
void ComplexDivide(double ar, double ai, double br, double bi, double* cr, double* ci) {
  const double s = std::fabs(br) + std::fabs(bi);
  const double ars = ar / s;
  const double ais = ai / s;
  const double brs = br / s;
  const double bis = bi / s;
  const double d = brs * brs + bis * bis;
  *cr = (ars * brs + ais * bis) / d;
  *ci = (ais * brs - ars * bis) / d;
}

// Repeatedly divides t by 100 until it no longer changes base when added to it.
double NegligibleAgainst(double base, double t) {
  do {
    t *= 0.01;
  } while (base + t > base);
  return t;
}

// Divides h[i..en][column] by the largest element when its square would overflow.
void GuardOverflow(double** h, int i, int en, int column, double t) {
  if (t == 0.0) return;
  if (t + 1.0 / t > t) return;
  for (int j = i; j <= en; ++j) h[j][column] /= t;
}

// Back-substitution for the eigenvectors of the quasi-triangular h, then their transformation
// back by z (which holds the accumulated similarity transformations).
void BackSubstitute(int n, int low, int high, double norm, double** h, const double* wr,
                    const double* wi, double** z) {
  for (int en = n - 1; en >= 0; --en) {
    double p = wr[en];
    double q = wi[en];
    const int na = en - 1;
    if (q == 0.0) {
      // Real vector.
      int m = en;
      h[en][en] = 1.0;
      double zz = 0.0;
      double s = 0.0;
      for (int i = en - 1; i >= 0; --i) {
        const double w = h[i][i] - p;
        double r = 0.0;
        for (int j = m; j <= en; ++j) r += h[i][j] * h[j][en];
        if (wi[i] < 0.0) {
          zz = w;
          s = r;
          continue;
        }
        m = i;
        if (wi[i] == 0.0) {
          double t = w;
          if (t == 0.0) t = NegligibleAgainst(norm, norm);
          h[i][en] = -r / t;
        } else {
          const double x = h[i][i + 1];
          const double y = h[i + 1][i];
          const double qq = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i];
          const double t = (x * s - zz * r) / qq;
          h[i][en] = t;
          if (std::fabs(x) > std::fabs(zz)) {
            h[i + 1][en] = (-r - w * t) / x;
          } else {
            h[i + 1][en] = (-s - y * t) / zz;
          }
        }
        GuardOverflow(h, i, en, en, std::fabs(h[i][en]));
      }
    } else if (q < 0.0) {
      // Complex vector: the real part goes into column na, the imaginary part into column en.
      int m = na;
      if (std::fabs(h[en][na]) > std::fabs(h[na][en])) {
        h[na][na] = q / h[en][na];
        h[na][en] = -(h[en][en] - p) / h[en][na];
      } else {
        ComplexDivide(0.0, -h[na][en], h[na][na] - p, q, &h[na][na], &h[na][en]);
      }
      h[en][na] = 0.0;
      h[en][en] = 1.0;
      double zz = 0.0;
      double r = 0.0;
      double s = 0.0;
      for (int i = na - 1; i >= 0; --i) {
        const double w = h[i][i] - p;
        double ra = 0.0;
        double sa = 0.0;
        for (int j = m; j <= en; ++j) {
          ra += h[i][j] * h[j][na];
          sa += h[i][j] * h[j][en];
        }
        if (wi[i] < 0.0) {
          zz = w;
          r = ra;
          s = sa;
          continue;
        }
        m = i;
        if (wi[i] == 0.0) {
          ComplexDivide(-ra, -sa, w, q, &h[i][na], &h[i][en]);
        } else {
          const double x = h[i][i + 1];
          const double y = h[i + 1][i];
          double vr = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i] - q * q;
          const double vi = (wr[i] - p) * 2.0 * q;
          if (vr == 0.0 && vi == 0.0) {
            const double base =
                norm * (std::fabs(w) + std::fabs(q) + std::fabs(x) + std::fabs(y) + std::fabs(zz));
            vr = NegligibleAgainst(base, base);
          }
          ComplexDivide(x * r - zz * ra + q * sa, x * s - zz * sa - q * ra, vr, vi, &h[i][na],
                        &h[i][en]);
          if (std::fabs(x) > std::fabs(zz) + std::fabs(q)) {
            h[i + 1][na] = (-ra - w * h[i][na] + q * h[i][en]) / x;
            h[i + 1][en] = (-sa - w * h[i][en] - q * h[i][na]) / x;
          } else {
            ComplexDivide(-r - y * h[i][na], -s - y * h[i][en], zz, q, &h[i + 1][na],
                          &h[i + 1][en]);
          }
        }
        const double t = std::max(std::fabs(h[i][na]), std::fabs(h[i][en]));
        if (t != 0.0 && !(t + 1.0 / t > t)) {
          for (int j = i; j <= en; ++j) {
            h[j][na] /= t;
            h[j][en] /= t;
          }
        }
      }
    }
  }

  // Vectors of the eigenvalues isolated by the balancing.
  for (int i = 0; i < n; ++i) {
    if (i >= low && i <= high) continue;
    for (int j = i; j < n; ++j) z[i][j] = h[i][j];
  }
  // Multiply by the transformations to get the vectors of the full matrix.
  for (int j = n - 1; j >= low; --j) {
    const int m = std::min(j, high);
    for (int i = low; i <= high; ++i) {
      double zz = 0.0;
      for (int k = low; k <= m; ++k) zz += z[i][k] * h[k][j];
      z[i][j] = zz;
    }
  }
}

// Shifted double QR iteration on the Hessenberg matrix h; z enters holding the transformations
// of the reduction. Returns 0, or the 1-based index of the eigenvalue that did not converge.
int QrEigensystem(int n, int low, int high, double** h, double* wr, double* wi, double** z) {
  double norm = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(i - 1, 0); j < n; ++j) norm += std::fabs(h[i][j]);
    if (i >= low && i <= high) continue;
    wr[i] = h[i][i];
    wi[i] = 0.0;
  }

  int en = high;
  double t = 0.0;
  int budget = kQrIterationsPerEigenvalue * n;
  while (en >= low) {
    int its = 0;
    const int na = en - 1;
    const int enm2 = na - 1;
    for (;;) {
      // Look for a single small sub-diagonal element.
      int l = en;
      for (; l > low; --l) {
        double s = std::fabs(h[l - 1][l - 1]) + std::fabs(h[l][l]);
        if (s == 0.0) s = norm;
        if (s + std::fabs(h[l][l - 1]) == s) break;
      }
      double x = h[en][en];
      if (l == en) {
        // One root found.
        h[en][en] = x + t;
        wr[en] = h[en][en];
        wi[en] = 0.0;
        en = na;
        break;
      }
      double y = h[na][na];
      double w = h[en][na] * h[na][en];
      if (l == na) {
        // Two roots found.
        double p = (y - x) / 2.0;
        double q = p * p + w;
        double zz = std::sqrt(std::fabs(q));
        h[en][en] = x + t;
        x = h[en][en];
        h[na][na] = y + t;
        if (q >= 0.0) {
          zz = p + std::copysign(zz, p);
          wr[na] = x + zz;
          wr[en] = wr[na];
          if (zz != 0.0) wr[en] = x - w / zz;
          wi[na] = 0.0;
          wi[en] = 0.0;
          x = h[en][na];
          const double s = std::fabs(x) + std::fabs(zz);
          p = x / s;
          q = zz / s;
          const double r = std::sqrt(p * p + q * q);
          p /= r;
          q /= r;
          for (int j = na; j < n; ++j) {
            zz = h[na][j];
            h[na][j] = q * zz + p * h[en][j];
            h[en][j] = q * h[en][j] - p * zz;
          }
          for (int i = 0; i <= en; ++i) {
            zz = h[i][na];
            h[i][na] = q * zz + p * h[i][en];
            h[i][en] = q * h[i][en] - p * zz;
          }
          for (int i = low; i <= high; ++i) {
            zz = z[i][na];
            z[i][na] = q * zz + p * z[i][en];
            z[i][en] = q * z[i][en] - p * zz;
          }
        } else {
          wr[na] = x + p;
          wr[en] = x + p;
          wi[na] = zz;
          wi[en] = -zz;
        }
        en = enm2;
        break;
      }
      if (budget == 0) return en + 1;
      if (its == 10 || its == 20) {
        // Exceptional shift.
        t += x;
        for (int i = low; i <= en; ++i) h[i][i] -= x;
        const double s = std::fabs(h[en][na]) + std::fabs(h[na][enm2]);
        x = 0.75 * s;
        y = x;
        w = -0.4375 * s * s;
      }
      ++its;
      --budget;

      // Look for two consecutive small sub-diagonal elements.
      double p = 0.0;
      double q = 0.0;
      double r = 0.0;
      int m = enm2;
      for (; m >= l; --m) {
        const double zz = h[m][m];
        r = x - zz;
        double s = y - zz;
        p = (r * s - w) / h[m + 1][m] + h[m][m + 1];
        q = h[m + 1][m + 1] - zz - r - s;
        r = h[m + 2][m + 1];
        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == l) break;
        const double tst1 = std::fabs(p) * (std::fabs(h[m - 1][m - 1]) + std::fabs(zz) +
                                            std::fabs(h[m + 1][m + 1]));
        if (tst1 + std::fabs(h[m][m - 1]) * (std::fabs(q) + std::fabs(r)) == tst1) break;
      }
      for (int i = m + 2; i <= en; ++i) {
        h[i][i - 2] = 0.0;
        if (i != m + 2) h[i][i - 3] = 0.0;
      }

      // Double QR step on rows l..en and columns m..en.
      for (int k = m; k <= na; ++k) {
        const bool notLast = k != na;
        if (k != m) {
          p = h[k][k - 1];
          q = h[k + 1][k - 1];
          r = notLast ? h[k + 2][k - 1] : 0.0;
          x = std::fabs(p) + std::fabs(q) + std::fabs(r);
          if (x == 0.0) continue;
          p /= x;
          q /= x;
          r /= x;
        }
        const double s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
        if (k != m) {
          h[k][k - 1] = -s * x;
        } else if (l != m) {
          h[k][k - 1] = -h[k][k - 1];
        }
        p += s;
        x = p / s;
        y = q / s;
        const double zz = r / s;
        q /= p;
        r /= p;
        const int last = std::min(en, k + 3);
        if (!notLast) {
          for (int j = k; j < n; ++j) {
            p = h[k][j] + q * h[k + 1][j];
            h[k][j] -= p * x;
            h[k + 1][j] -= p * y;
          }
          for (int i = 0; i <= last; ++i) {
            p = x * h[i][k] + y * h[i][k + 1];
            h[i][k] -= p;
            h[i][k + 1] -= p * q;
          }
          for (int i = low; i <= high; ++i) {
            p = x * z[i][k] + y * z[i][k + 1];
            z[i][k] -= p;
            z[i][k + 1] -= p * q;
          }
        } else {
          for (int j = k; j < n; ++j) {
            p = h[k][j] + q * h[k + 1][j] + r * h[k + 2][j];
            h[k][j] -= p * x;
            h[k + 1][j] -= p * y;
            h[k + 2][j] -= p * zz;
          }
          for (int i = 0; i <= last; ++i) {
            p = x * h[i][k] + y * h[i][k + 1] + zz * h[i][k + 2];
            h[i][k] -= p;
            h[i][k + 1] -= p * q;
            h[i][k + 2] -= p * r;
          }
          for (int i = low; i <= high; ++i) {
            p = x * z[i][k] + y * z[i][k + 1] + zz * z[i][k + 2];
            z[i][k] -= p;
            z[i][k + 1] -= p * q;
            z[i][k + 2] -= p * r;
          }
        }
      }
    }
  }

  if (norm != 0.0) BackSubstitute(n, low, high, norm, h, wr, wi, z);
  return 0;
}

// Undoes the balancing on the rows of the eigenvector matrix z.
void Unbalance(int n, int low, int high, const double* scale, double** z) {
  if (high != low) {
    for (int i = low; i <= high; ++i) {
      for (int j = 0; j < n; ++j) z[i][j] *= scale[i];
    }
  }
  for (int ii = 0; ii < n; ++ii) {
    int i = ii;
    if (i >= low && i <= high) continue;
    if (i < low) i = low - 1 - ii;
    const int k = static_cast<int>(scale[i]);
    if (k == i) continue;
    for (int j = 0; j < n; ++j) std::swap(z[i][j], z[k][j]);
  }
}

}  // namespace

int EigenRealGeneral(double* scale, double** vectors, double* imag, int n, double** a, double* real,
                     int* iwork) {
  int low = 0;
  int high = 0;
  Balance(n, a, &low, &high, scale);
  ReduceToHessenberg(n, low, high, a, iwork);
  AccumulateHessenberg(n, low, high, a, iwork, vectors);
  const int rc = QrEigensystem(n, low, high, a, real, imag, vectors);
  if (rc != 0) {
    std::cout << "\nInternal error in 'EigenRealGeneral'.\n"
              << "rc = " << rc << "\n"
              << std::flush;
    return 1;
  }
  Unbalance(n, low, high, scale, vectors);
  for (int i = 0; i < n; ++i) {
    if (imag[i] != 0.0) return 2;
  }
  return 0;
}

}  // namespace tovek
