#ifndef TOVEK_MODEL_PARAMETERS_H
#define TOVEK_MODEL_PARAMETERS_H

#include <string>
#include <vector>

#include "base/random.h"
#include "model/model_tuning.h"

namespace tovek {

// Parameter kinds; the model mutation dispatches on them.
constexpr int kParameterFrequencies = 1;
constexpr int kParameterRates = 2;
constexpr int kParameterAlpha = 3;
constexpr int kParameterFlexRates = 4;
constexpr int kParameterFlexProportions = 5;
constexpr int kParameterInvariant = 6;

// One group of model values that mutate together. The values live in the Model; a parameter
// refers to its cells and changes them in place.
class BaseParameter {
 public:
  BaseParameter(const std::string& name, const std::vector<double*>& cells, int type,
                int valueCount, double maxValue);
  virtual ~BaseParameter() = default;
  BaseParameter(const BaseParameter&) = delete;
  BaseParameter& operator=(const BaseParameter&) = delete;

  // Perturbs the values by a gamma multiplier of this shape (mean 1, variance 1/shape). The model
  // is not brought up to date here.
  virtual void Mutate(double shape, RandomGenerator& random) = 0;
  // Writes the values taken at construction back into the cells.
  void RestoreDefaults();

  const std::string& name() const { return name_; }
  int type() const { return type_; }
  int valueCount() const { return valueCount_; }
  double maxValue() const { return maxValue_; }
  double selectionWeight() const { return selectionWeight_; }
  void setSelectionWeight(double weight) { selectionWeight_ = weight; }
  double cumulativeProbability() const { return cumulativeProbability_; }
  void setCumulativeProbability(double p) { cumulativeProbability_ = p; }
  double value(int i) const { return *valueCells_[i]; }

 protected:
  // An index drawn uniformly from the values.
  int DrawIndex(RandomGenerator& random) const;
  // Value i times a multiplier, kept within [minValue, maxValue].
  void MultiplyBounded(int i, double m);

  std::string name_;
  int type_;
  int valueCount_;
  double maxValue_;
  double minValue_ = 0.0;
  double selectionWeight_ = 1.0;
  double cumulativeProbability_ = 0.0;
  std::vector<double*> valueCells_;
  std::vector<double> defaultValues_;
};

// Raises frequencies (A, C, G, T, summing to 1) below kMinFrequency to it; the largest gives up
// the difference.
void BoundFrequencies(double frequencies[4]);

// A, C, G, T; they keep summing to 1.
class StateFrequencies : public BaseParameter {
 public:
  explicit StateFrequencies(const std::vector<double*>& cells);
  void Mutate(double shape, RandomGenerator& random) override;
};

// Six rates AC..GT (GT stays 1), or the single transition rate of a two-rate model.
class RelativeRates : public BaseParameter {
 public:
  explicit RelativeRates(const std::vector<double*>& cells);
  void Mutate(double shape, RandomGenerator& random) override;
};

// Flex category proportions; the model renormalises after a mutation.
class RateProportions : public BaseParameter {
 public:
  explicit RateProportions(const std::vector<double*>& cells);
  void Mutate(double shape, RandomGenerator& random) override;
};

// Flex category rates; mutate like the proportions.
class RateMultipliers : public BaseParameter {
 public:
  explicit RateMultipliers(const std::vector<double*>& cells);
  void Mutate(double shape, RandomGenerator& random) override;
};

class AlphaShape : public BaseParameter {
 public:
  explicit AlphaShape(double* cell);
  void Mutate(double shape, RandomGenerator& random) override;
};

// Mutates like the gamma shape; the model mutation bounds it afterwards.
class ProportionInvariant : public BaseParameter {
 public:
  explicit ProportionInvariant(double* cell);
  void Mutate(double shape, RandomGenerator& random) override;
};

}  // namespace tovek

#endif
