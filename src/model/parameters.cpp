#include "model/parameters.h"

#include "model/deviates.h"
#include "model/model_tuning.h"

namespace tovek {

BaseParameter::BaseParameter(const std::string& name, const std::vector<double*>& cells, int type,
                             int valueCount, double maxValue)
    : name_(name), type_(type), valueCount_(valueCount), maxValue_(maxValue), valueCells_(cells) {
  name_.reserve(128);
  defaultValues_.reserve(cells.size());
  for (const double* cell : cells) defaultValues_.push_back(*cell);
}

void BaseParameter::RestoreDefaults() {
  for (size_t i = 0; i < valueCells_.size(); ++i) *valueCells_[i] = defaultValues_[i];
}

int BaseParameter::DrawIndex(RandomGenerator& random) const {
  const int i = static_cast<int>(random.Next() * valueCount_);
  return i < valueCount_ ? i : valueCount_ - 1;
}

void BaseParameter::MultiplyBounded(int i, double m) {
  double& v = *valueCells_[i];
  v *= m;
  if (v > maxValue_) v = maxValue_;
  if (v < minValue_) v = minValue_;
}

void BoundFrequencies(double frequencies[4]) {
  int largest = 0;
  bool raised = false;
  for (int i = 0; i < 4; ++i) {
    if (frequencies[i] < kMinFrequency) {
      frequencies[i] = kMinFrequency;
      raised = true;
    }
    if (frequencies[i] > frequencies[largest]) largest = i;
  }
  if (!raised) return;
  // The largest frequency gives up what the raised ones gained, so the sum stays 1.
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) sum += frequencies[i];
  frequencies[largest] += 1.0 - sum;
}

StateFrequencies::StateFrequencies(const std::vector<double*>& cells)
    : BaseParameter("Base frequencies", cells, kParameterFrequencies, 4, 1.0) {}

void StateFrequencies::Mutate(double shape, RandomGenerator& random) {
  const int i = DrawIndex(random);
  const double old = *valueCells_[i];
  if (!(old < 1.0)) {
    // The other frequencies are all zero: there is nothing to trade against.
    GammaMultiplier(shape, random);
    return;
  }
  // A proposal that would take any frequency below kMinFrequency (a proposal of 1 or more takes
  // the others to zero) is drawn again; the frequencies stay as they are if none turns up.
  for (int draw = 0; draw < kFrequencyProposalMaxDraws; ++draw) {
    const double proposal = GammaMultiplier(shape, random) * old;
    if (!(proposal < 1.0) || proposal < kMinFrequency) continue;
    // The others' own sum, not 1 - old: near a frequency of 1 that difference loses its digits
    // and the frequencies would drift away from summing to 1.
    double others = 0.0;
    for (int j = 0; j < valueCount_; ++j) {
      if (j != i) others += *valueCells_[j];
    }
    const double factor = (1.0 - proposal) / others;
    bool keepsBound = true;
    for (int j = 0; j < valueCount_; ++j) {
      if (j != i && *valueCells_[j] * factor < kMinFrequency) keepsBound = false;
    }
    if (!keepsBound) continue;
    for (int j = 0; j < valueCount_; ++j) {
      if (j != i) *valueCells_[j] *= factor;
    }
    *valueCells_[i] = proposal;
    return;
  }
}

RelativeRates::RelativeRates(const std::vector<double*>& cells)
    : BaseParameter("Rate matrix", cells, kParameterRates, static_cast<int>(cells.size()),
                    kParameterMaxValue) {
  minValue_ = kMinRelativeRate;
}

void RelativeRates::Mutate(double shape, RandomGenerator& random) {
  if (valueCount_ == 1) {
    MultiplyBounded(0, GammaMultiplier(shape, random));
    return;
  }
  const int i = DrawIndex(random);
  const double m = GammaMultiplier(shape, random);
  if (i == valueCount_ - 1) {
    // GT is the reference rate and stays 1: changing it means scaling all the others.
    for (int j = 0; j < valueCount_ - 1; ++j) {
      double& v = *valueCells_[j];
      v /= m;
      if (v < kMinRelativeRate) v = kMinRelativeRate;
    }
  } else {
    MultiplyBounded(i, m);
  }
}

RateProportions::RateProportions(const std::vector<double*>& cells)
    : BaseParameter("Rate props", cells, kParameterFlexProportions,
                    static_cast<int>(cells.size()), 1.0) {}

void RateProportions::Mutate(double shape, RandomGenerator& random) {
  const int i = DrawIndex(random);
  MultiplyBounded(i, GammaMultiplier(shape, random));
}

RateMultipliers::RateMultipliers(const std::vector<double*>& cells)
    : BaseParameter("Rate mults", cells, kParameterFlexRates, static_cast<int>(cells.size()),
                    kParameterMaxValue) {}

void RateMultipliers::Mutate(double shape, RandomGenerator& random) {
  const int i = DrawIndex(random);
  MultiplyBounded(i, GammaMultiplier(shape, random));
}

AlphaShape::AlphaShape(double* cell)
    : BaseParameter("alpha", {cell}, kParameterAlpha, 1, kParameterMaxValue) {}

void AlphaShape::Mutate(double shape, RandomGenerator& random) {
  MultiplyBounded(0, GammaMultiplier(shape, random));
}

ProportionInvariant::ProportionInvariant(double* cell)
    : BaseParameter("proportion invariant", {cell}, kParameterInvariant, 1, kParameterMaxValue) {}

void ProportionInvariant::Mutate(double shape, RandomGenerator& random) {
  *valueCells_[0] *= GammaMultiplier(shape, random);
}

}  // namespace tovek
