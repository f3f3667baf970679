#ifndef TOVEK_TESTS_MODEL_MODEL_TEST_SUPPORT_H
#define TOVEK_TESTS_MODEL_MODEL_TEST_SUPPORT_H

#include <cmath>
#include <string>

#include "model/model.h"
#include "model/model_settings.h"

namespace tovek {
namespace testing_support {

// The five configuration values that choose a model kind.
struct ModelKind {
  const char* label;
  const char* frequencies;  // statefrequencies
  const char* matrix;       // ratematrix
  const char* invariant;    // invariantsites
  const char* heterogeneity;  // ratehetmodel
  int categories;           // numratecats
};

// Fresh settings parsed in the order population setup uses, from any record with the five
// fields of ModelKind.
template <typename Kind>
void ApplyModelKind(const Kind& kind) {
  ResetModelSettings();
  ModelSettings& s = modelSettings();
  s.ParseStateFrequencies(kind.frequencies);
  s.ParseRateMatrix(kind.matrix);
  s.ParseInvariantSites(kind.invariant);
  s.ParseRateHetModel(kind.heterogeneity);
  s.SetCategoryCount(kind.categories);
}

inline void ApplyKind(const ModelKind& kind) { ApplyModelKind(kind); }

using Matrix4 = long double[4][4];

inline void MultiplyInto(const Matrix4 a, const Matrix4 b, Matrix4 out) {
  Matrix4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      long double s = 0;
      for (int k = 0; k < 4; ++k) s += a[i][k] * b[k][j];
      r[i][j] = s;
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i][j] = r[i][j];
  }
}

// exp(a) by scaling and squaring with a Taylor series, in extended precision.
inline void MatrixExponential(const Matrix4 a, Matrix4 out) {
  long double norm = 0;
  for (int i = 0; i < 4; ++i) {
    long double row = 0;
    for (int j = 0; j < 4; ++j) row += std::fabs(a[i][j]);
    if (row > norm) norm = row;
  }
  int squarings = 0;
  long double scale = 1;
  while (norm * scale > 0.125L) {
    scale /= 2;
    ++squarings;
  }
  Matrix4 term, sum;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      sum[i][j] = term[i][j] = (i == j) ? 1.0L : 0.0L;
    }
  }
  Matrix4 scaled;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) scaled[i][j] = a[i][j] * scale;
  }
  for (int n = 1; n <= 30; ++n) {
    MultiplyInto(term, scaled, term);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        term[i][j] /= n;
        sum[i][j] += term[i][j];
      }
    }
  }
  for (int s = 0; s < squarings; ++s) MultiplyInto(sum, sum, sum);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i][j] = sum[i][j];
  }
}

// The rate matrix of the model's current rates and frequencies, scaled to one expected
// substitution per unit time, built here from the definition of the GTR model.
inline void NormalisedRateMatrix(const Model& model, Matrix4 q) {
  const double* pi = model.frequencies();
  const int from[6] = {0, 0, 0, 1, 1, 2};
  const int to[6] = {1, 2, 3, 2, 3, 3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) q[i][j] = 0;
  }
  for (int p = 0; p < 6; ++p) {
    const long double r = p < 5 ? model.rate(p) : 1.0L;
    q[from[p]][to[p]] = r * pi[to[p]];
    q[to[p]][from[p]] = r * pi[from[p]];
  }
  long double meanRate = 0;
  for (int i = 0; i < 4; ++i) {
    long double out = 0;
    for (int j = 0; j < 4; ++j) {
      if (j != i) out += q[i][j];
    }
    q[i][i] = -out;
    meanRate += pi[i] * out;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) q[i][j] /= meanRate;
  }
}

// The rate multiplier of category c relative to the normalised matrix: the category rate, over
// the share of variable sites when gamma categories sit beside invariable sites.
inline long double CategoryFactor(const Model& model, int c) {
  long double f = model.categoryRates()[c];
  if (model.kind().invariantSites && !model.kind().flexRates) {
    f /= 1.0L - model.proportionInvariant();
  }
  return f;
}

// The expected P(t) of category c.
inline void ExpectedTransition(const Model& model, int c, long double t, Matrix4 p) {
  Matrix4 q;
  NormalisedRateMatrix(model, q);
  const long double f = CategoryFactor(model, c) * t;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) q[i][j] *= f;
  }
  MatrixExponential(q, p);
}

}  // namespace testing_support
}  // namespace tovek

#endif
