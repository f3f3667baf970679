/*
 * Holds the values of a four-state substitution model and turns a branch length into a 4x4
 * transition matrix per rate category, with derivatives on request. The constructor stores the
 * values in cells inside the object and gives the parameter objects pointers to them. Rates and
 * frequencies form the rate matrix, whose eigensystem is cached and marked stale through
 * eigenDirty_. Models with one or two rates get their matrices from closed formulas, while
 * derivatives go through the eigensystem for every model.
 */
#include "model/model.h"

#include <algorithm>
#include <cmath>

#include "base/bounds.h"
#include "model/numerics.h"

namespace tovek {

namespace {

constexpr double kInitialInvariant = 0.2;
constexpr double kInitialAlpha = 0.5;
constexpr double kInitialTransversion = 1.0;
constexpr double kInitialTransition = 4.0;

// The list points into the given array, so the array must stay in place for as long as the list is
// used.
std::vector<double*> CellList(double* cells, int count) {
  std::vector<double*> list;
  for (int i = 0; i < count; ++i) list.push_back(cells + i);
  return list;
}

}  // namespace

Model::Model() : kind_(modelSettings()) {
  stateCount_ = 4;
  rateCount_ = kind_.rateCount;
  const int k = kind_.numratecats;

  // A fixed proportion still gets the starting value; only its parameter object is left out.
  invariantCell_ = kind_.invariantSites ? kInitialInvariant : 0.0;
  if (kind_.invariantSites && !kind_.fixedInvariant) {
    parameters_.push_back(std::make_unique<ProportionInvariant>(&invariantCell_));
  }

  for (int c = 0; c < kMaxRateCategories; ++c) {
    categoryRates_[c] = 0.0;
    categoryProportions_[c] = 0.0;
  }
  if (k < 2) {
    categoryRates_[0] = 1.0;
    categoryProportions_[0] = 1.0;
  } else {
    alphaCell_ = kInitialAlpha;
    // This runs for flex models too, before their proportions and multipliers are registered as
    // separate parameters.
    ComputeGammaCategories(kInitialAlpha);
    if (kind_.flexRates) {
      parameters_.push_back(std::make_unique<RateProportions>(CellList(categoryProportions_, k)));
      parameters_.back()->setSelectionWeight(k);
      parameters_.push_back(std::make_unique<RateMultipliers>(CellList(categoryRates_, k)));
      parameters_.back()->setSelectionWeight(k);
    } else if (!kind_.fixedAlpha) {
      parameters_.push_back(std::make_unique<AlphaShape>(&alphaCell_));
    }
  }

  for (double& f : frequencyCells_) f = 0.25;
  if (!kind_.fixedFrequencies) {
    parameters_.push_back(std::make_unique<StateFrequencies>(CellList(frequencyCells_, 4)));
    parameters_.back()->setSelectionWeight(4.0);
  }

  if (rateCount_ == 6) {
    // The order is AC, AG, AT, CG, CT, GT, so the two 4.0 entries are the transitions AG and CT.
    const double initial[6] = {1.0, 4.0, 1.0, 1.0, 4.0, 1.0};
    for (int i = 0; i < 6; ++i) {
      rateValues_[i] = initial[i];
      rateCells_[i] = &rateValues_[i];
    }
    if (!kind_.fixedRates) {
      parameters_.push_back(std::make_unique<RelativeRates>(CellList(rateValues_, 6)));
      parameters_.back()->setSelectionWeight(6.0);
    }
  } else if (rateCount_ == 2) {
    // Cell 0 is the transversion rate, cell 1 the transition rate (AG and CT).
    rateValues_[0] = kInitialTransversion;
    rateValues_[1] = kInitialTransition;
    for (int i = 2; i < 6; ++i) rateValues_[i] = 0.0;
    // Several pairs share one cell, so a change to cell 1 moves AG and CT together. Only that cell
    // becomes a parameter; the transversion rate stays at 1 as the reference.
    for (int i = 0; i < 6; ++i) rateCells_[i] = &rateValues_[(i == 1 || i == 4) ? 1 : 0];
    parameters_.push_back(std::make_unique<RelativeRates>(CellList(&rateValues_[1], 1)));
    parameters_.back()->setSelectionWeight(2.0);
  } else {
    rateValues_[0] = 1.0;
    for (int i = 1; i < 6; ++i) rateValues_[i] = 0.0;
    for (int i = 0; i < 6; ++i) rateCells_[i] = &rateValues_[0];
  }

  // The numeric routines take arrays of row pointers, so each matrix gets a row table that points
  // into this object.
  for (int i = 0; i < 4; ++i) {
    workRows_[i] = work_[i];
    vectorRows_[i] = eigenvectors_[i];
    inverseRows_[i] = inverseEigenvectors_[i];
    vectorWorkRows_[i] = vectorWork_[i];
  }
  RebuildRateMatrix();
  eigenDirty_ = true;
}

Model::~Model() = default;

// Sets each off-diagonal entry to the pair's rate times the frequency of the target state, which
// makes the matrix reversible: pi[i] * q[i][j] equals pi[j] * q[j][i].
void Model::RebuildRateMatrix() {
  const double* pi = frequencyCells_;
  // Pairs in the order AC, AG, AT, CG, CT, GT; GT is always 1.
  static const int kFrom[6] = {0, 0, 0, 1, 1, 2};
  static const int kTo[6] = {1, 2, 3, 2, 3, 3};
  for (int p = 0; p < 6; ++p) {
    const double r = p < 5 ? *rateCells_[p] : 1.0;
    rateMatrix_[kFrom[p]][kTo[p]] = r * pi[kTo[p]];
    rateMatrix_[kTo[p]][kFrom[p]] = r * pi[kFrom[p]];
  }
  for (int i = 0; i < 4; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) {
      if (j != i) sum += rateMatrix_[i][j];
    }
    // The diagonal makes each row sum to zero. With equal frequencies and a transition rate of 4,
    // row A has 0.25, 1 and 0.25 off the diagonal, and so -1.5 on it.
    rateMatrix_[i][i] = -sum;
  }
}

void Model::RefreshEigensystem() {
  RebuildRateMatrix();
  for (int i = 0; i < 4; ++i) {
    // The eigen routine overwrites its input, and rateMatrix_ is still needed for the scale below.
    for (int j = 0; j < 4; ++j) work_[i][j] = rateMatrix_[i][j];
  }
  // A reversible rate matrix is similar to a symmetric one, so its eigensystem is real and
  // complete; the result codes are not needed.
  EigenRealGeneral(balanceScale_, vectorRows_, eigenImag_, 4, workRows_, eigenReal_, interchange_);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) vectorWork_[i][j] = eigenvectors_[i][j];
  }
  MatrixInverse(4, vectorWorkRows_, luWork_, pivot_, inverseRows_);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) {
        // The four products for entry (i, j) lie side by side, so a transition probability is
        // their dot product with the four exponentials. For i = 2, j = 1, k = 3 the slot is 39.
        productTable_[(i * 4 + j) * 4 + k] = eigenvectors_[i][k] * inverseEigenvectors_[k][j];
      }
    }
  }
  eigenDirty_ = false;
  const double* pi = frequencyCells_;
  const double(*q)[4] = rateMatrix_;
  // Scales time so that a branch length of 1 means one expected change per site. By reversibility
  // the upper triangle holds half the total rate, hence 0.5. Equal frequencies and rates give 0.5
  // / 0.375 = 4/3, the constant used in the closed form below.
  branchLengthScale_ = 0.5 / (pi[0] * (q[0][1] + q[0][2] + q[0][3]) + pi[1] * (q[1][2] + q[1][3]) +
                              pi[2] * q[2][3]);
}

// Writes 16 values per category to out, row by row with the start state as row, so out needs room
// for 16 * numratecats doubles. The closed forms set branchLengthScale_ themselves and leave the
// eigensystem untouched.
void Model::ComputeTransitionMatrices(double t, double* out) {
  const int categories = kind_.numratecats;
  const double* pi = frequencyCells_;
  if (rateCount_ == 1 && kind_.equalFrequencies) {
    branchLengthScale_ = 4.0 / 3.0;
    for (int c = 0; c < categories; ++c) {
      double tau = t * branchLengthScale_ * categoryRates_[c];
      // Only the variable sites change, so their rate rises to keep the average: an invariant
      // share of 0.2 multiplies tau by 1.25. The share must stay below 1.
      if (DividesByVariableShare()) tau /= 1.0 - invariantCell_;
      const double e = std::exp(-tau);
      const double off = (1.0 - e) / 4.0;
      const double diagonal = e + off;
      double* p = out + c * 16;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) p[i * 4 + j] = i == j ? diagonal : off;
      }
    }
    return;
  }
  if (rateCount_ <= 2) {
    // HKY85 in closed form; kappa is the transition rate (1 for a one-rate model).
    const double kappa = *rateCells_[1];
    const double purines = pi[0] + pi[2];
    const double pyrimidines = 1.0 - purines;
    branchLengthScale_ =
        0.5 / (kappa * (pi[3] * pi[1] + pi[2] * pi[0]) + purines * (1.0 - purines));
    for (int c = 0; c < categories; ++c) {
      double tau = t * branchLengthScale_ * categoryRates_[c];
      if (DividesByVariableShare()) tau /= 1.0 - invariantCell_;
      const double e = std::exp(-tau);
      double* p = out + c * 16;
      for (int j = 0; j < 4; ++j) {
        const double group = (j == 0 || j == 2) ? purines : pyrimidines;
        // Changes within a group decay at their own speed. With kappa 1 the factor is 1 and e2
        // equals e. Both group sums must be above zero, as they are divisors.
        const double e2 = std::exp(-tau * (group * (kappa - 1.0) + 1.0));
        const double shared = pi[j] + pi[j] * (1.0 / group - 1.0) * e;
        for (int i = 0; i < 4; ++i) {
          double value;
          if (i == j) {
            value = shared + ((group - pi[j]) / group) * e2;
          } else if ((i + j) % 2 == 1) {
            // Purines have even indices and pyrimidines odd ones, so an odd sum is a transversion:
            // A to C is 0 + 1, while A to G is 0 + 2.
            value = pi[j] * (1.0 - e);
          } else {
            value = shared - (pi[j] / group) * e2;
          }
          p[i * 4 + j] = value;
        }
      }
    }
    return;
  }
  PrepareEigensystem();
  for (int c = 0; c < categories; ++c) {
    double tau = t * branchLengthScale_ * categoryRates_[c];
    if (DividesByVariableShare()) tau /= 1.0 - invariantCell_;
    double* ex = exponents_ + c * 4;
    // A rate matrix has no positive eigenvalue; the zero one may come out as +1e-17, which a
    // long branch would blow up to an infinite probability.
    for (int k = 0; k < 4; ++k) ex[k] = std::exp(std::min(eigenReal_[k] * tau, 0.0));
    double* p = out + c * 16;
    for (int ij = 0; ij < 16; ++ij) {
      const double* w = productTable_ + ij * 4;
      const double value = w[0] * ex[0] + w[1] * ex[1] + w[2] * ex[2] + w[3] * ex[3];
      // Rounding can leave a tiny negative value where the probability is near zero.
      p[ij] = value < 0.0 ? 0.0 : value;
    }
  }
}

// Differentiates each exponential by t, which brings down a factor a each time: for a = -2 and t =
// 0.5 the terms are 0.368, -0.736 and 1.472 before weighting.
TransitionDerivatives Model::ComputeTransitionDerivatives(double t) {
  PrepareEigensystem();
  const int categories = kind_.numratecats;
  for (int c = 0; c < categories; ++c) {
    double e[4], d1[4], d2[4];
    for (int k = 0; k < 4; ++k) {
      double a = branchLengthScale_ * eigenReal_[k] * categoryRates_[c];
      if (DividesByVariableShare()) a /= 1.0 - invariantCell_;
      e[k] = std::exp(std::min(a * t, 0.0));
      d1[k] = a * e[k];
      d2[k] = a * a * e[k];
    }
    const int base = c * 16;
    for (int ij = 0; ij < 16; ++ij) {
      const double* w = productTable_ + ij * 4;
      double p = 0.0, first = 0.0, second = 0.0;
      for (int k = 0; k < 4; ++k) {
        p += w[k] * e[k];
        first += w[k] * d1[k];
        second += w[k] * d2[k];
      }
      pmats_[base + ij] = p < 0.0 ? 0.0 : p;
      firstDerivatives_[base + ij] = first;
      secondDerivatives_[base + ij] = second;
    }
  }
  // The result points to this object's own buffers, so the next call overwrites it.
  return TransitionDerivatives{pmats_, firstDerivatives_, secondDerivatives_};
}

void Model::CopyFrom(const Model& other) {
  // Values are copied through the cells, not the pointers, so each model keeps its own storage.
  // Both models must be of the same kind, with shared cells simply written more than once.
  for (int i = 0; i < 6; ++i) *rateCells_[i] = *other.rateCells_[i];
  for (int i = 0; i < 4; ++i) frequencyCells_[i] = other.frequencyCells_[i];
  for (int c = 0; c < kind_.numratecats; ++c) {
    categoryRates_[c] = other.categoryRates_[c];
    categoryProportions_[c] = other.categoryProportions_[c];
  }
  if (!kind_.flexRates && kind_.numratecats > 1) alphaCell_ = other.alphaCell_;
  invariantCell_ = other.invariantCell_;
  branchLengthScale_ = other.branchLengthScale_;
  // The scale is copied but the eigensystem is not, so it must be recomputed before use.
  eigenDirty_ = true;
}

// Compares values exactly, without a tolerance, and ignores derived data such as the scale and
// eigensystem.
bool Model::Equals(const Model& other) const {
  for (int i = 0; i < 6; ++i) {
    if (*rateCells_[i] != *other.rateCells_[i]) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (frequencyCells_[i] != other.frequencyCells_[i]) return false;
  }
  for (int c = 0; c < kind_.numratecats; ++c) {
    if (categoryRates_[c] != other.categoryRates_[c]) return false;
    if (categoryProportions_[c] != other.categoryProportions_[c]) return false;
  }
  // The shape only matters to gamma categories; flex models neither copy nor compare it, so a
  // copy always equals its source.
  if (!kind_.flexRates && hasAlpha() && other.hasAlpha() && alphaCell_ != other.alphaCell_) {
    return false;
  }
  return invariantCell_ == other.invariantCell_;
}

}  // namespace tovek
