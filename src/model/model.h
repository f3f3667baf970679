#ifndef TOVEK_MODEL_MODEL_H
#define TOVEK_MODEL_MODEL_H

#include <memory>
#include <vector>

#include "base/bounds.h"
#include "model/model_settings.h"
#include "model/parameters.h"

namespace tovek {

class HKYData;

// Per category and from-state, the row of to-states: element (c, i, j) at c * 16 + i * 4 + j.
struct TransitionDerivatives {
  const double* p;
  const double* first;
  const double* second;
};

// The nucleotide substitution model of one individual (general time-reversible family; states
// A, C, G, T = 0..3; rates AC, AG, AT, CG, CT, GT). The model takes its kind from the model
// settings when it is built and keeps that snapshot, so a model never changes kind.
//
// The parameter objects refer to the value cells inside the model, so a model is neither
// copied nor moved; CopyFrom copies values between two existing models.
class Model {
 public:
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&&) = delete;
  Model& operator=(Model&&) = delete;

  // What kind of model this is (the settings at construction).
  const ModelSettings& kind() const { return kind_; }
  int rateCount() const { return rateCount_; }
  int stateCount() const { return stateCount_; }
  int numratecats() const { return kind_.numratecats; }

  // Current values.
  const double* frequencies() const { return frequencyCells_; }
  double rate(int i) const { return *rateCells_[i]; }
  const double* categoryRates() const { return categoryRates_; }
  const double* categoryProportions() const { return categoryProportions_; }
  bool hasAlpha() const { return kind_.numratecats > 1; }
  double alpha() const { return alphaCell_; }
  double proportionInvariant() const { return invariantCell_; }

  // The mutable parameters, in the order of the cumulative selection probabilities.
  int parameterCount() const { return static_cast<int>(parameters_.size()); }
  BaseParameter& parameter(int i) { return *parameters_[i]; }
  const BaseParameter& parameter(int i) const { return *parameters_[i]; }

  // Rate matrix and eigensystem.
  void RebuildRateMatrix();
  void RefreshEigensystem();
  // RefreshEigensystem only when something changed since the last one.
  void PrepareEigensystem() {
    if (eigenDirty_) RefreshEigensystem();
  }
  void MarkEigenDirty() { eigenDirty_ = true; }
  bool eigenDirty() const { return eigenDirty_; }
  // Valid after PrepareEigensystem: eigenvalues (4), eigenvectors V row by row with the vectors
  // as columns (16) and V^-1 row by row (16).
  const double* eigenvalues() const { return eigenReal_; }
  const double* eigenvectors() const { return &eigenvectors_[0][0]; }
  const double* inverseEigenvectors() const { return &inverseEigenvectors_[0][0]; }
  const double* rateMatrix() const { return &rateMatrix_[0][0]; }

  // The reciprocal of the mean substitution rate, as last set by RefreshEigensystem or by the
  // closed forms of ComputeTransitionMatrices.
  double branchLengthScale() const { return branchLengthScale_; }
  // tau(c) / t: the factor that turns a branch length into the effective time of category c.
  double EffectiveTimeFactor(int category) const {
    double factor = branchLengthScale_ * categoryRates_[category];
    if (DividesByVariableShare()) factor /= 1.0 - invariantCell_;
    return factor;
  }

  // P(t) of every category into out (numratecats * 16 doubles). No allocation.
  void ComputeTransitionMatrices(double t, double* out);
  // P(t), dP/dt and d2P/dt2 of every category from the eigensystem; valid until the next call.
  TransitionDerivatives ComputeTransitionDerivatives(double t);

  // Copies the values (not the parameter list) of a model of the same kind.
  void CopyFrom(const Model& other);
  bool Equals(const Model& other) const;

  // Rate heterogeneity.
  // The numratecats mean rates of the equal-probability categories of a gamma of this shape
  // (mean 1), each with proportion (1 - p) / numratecats. Needs numratecats > 1.
  void ComputeGammaCategories(double alphaShape);
  // Flex invariants: proportions sum to 1 - p, proportion-weighted mean rate 1.
  void NormaliseFlexCategories();
  void SetEqualProportions();

  // Starting values; each checks the settings and raises ErrorException.
  void SetRates(const double rates[5]);           // AC, AG, AT, CG, CT; GT becomes 1
  void SetFrequencies(const double freqs[3]);     // A, C, G; T is the rest
  void SetFlexCategories(const double* proportions, const double* rates);
  void SetAlpha(double value);
  void SetInvariantProportion(double value);
  void ResetToStartingValues(const HKYData& data);
  // Describes the model kind through the screen logger.
  void PrintModelReport() const;

 private:
  friend int MutateModel(Model& model, double shape, RandomGenerator& random);

  // The gamma rates have mean 1 over the variable sites only, so with invariable sites the times
  // are divided by 1 - p (flex rates are normalised for that already).
  bool DividesByVariableShare() const { return kind_.invariantSites && !kind_.flexRates; }

  // The settings this model was built under.
  ModelSettings kind_;

  int rateCount_;
  int stateCount_;
  double frequencyCells_[4];
  double rateValues_[6];
  double* rateCells_[6];
  bool eigenDirty_ = true;
  double branchLengthScale_ = 1.0;
  double categoryRates_[kMaxRateCategories];
  double categoryProportions_[kMaxRateCategories];
  double alphaCell_ = 0.0;
  double invariantCell_ = 0.0;

  double rateMatrix_[4][4];
  double work_[4][4];
  double eigenReal_[4];
  double eigenImag_[4];
  double eigenvectors_[4][4];
  double inverseEigenvectors_[4][4];
  double vectorWork_[4][4];
  double balanceScale_[4];
  double luWork_[4];
  int pivot_[4];
  int interchange_[4];
  double* workRows_[4];
  double* vectorRows_[4];
  double* inverseRows_[4];
  double* vectorWorkRows_[4];
  double productTable_[64];

  double pmats_[kMaxRateCategories * 16];
  double firstDerivatives_[kMaxRateCategories * 16];
  double secondDerivatives_[kMaxRateCategories * 16];
  double exponents_[kMaxRateCategories * 4];

  std::vector<std::unique_ptr<BaseParameter>> parameters_;
};

}  // namespace tovek

#endif
