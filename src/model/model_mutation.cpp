/*
 * Picks one parameter by weight, lets it change its own cells, then rebuilds whatever the model
 * derives from them; the parameter's type decides both the rebuilding and the returned code.
 */
#include "model/model_mutation.h"

#include "model/model.h"

namespace tovek {

int MutateModel(Model& model, double shape, RandomGenerator& random) {
  const int count = model.parameterCount();
  if (count == 0) return 0;
  double total = 0.0;
  for (int i = 0; i < count; ++i) total += model.parameter(i).selectionWeight();
  double running = 0.0;
  for (int i = 0; i < count; ++i) {
    running += model.parameter(i).selectionWeight() / total;
    model.parameter(i).setCumulativeProbability(running);
  }
  const double u = random.Next();
  // Rounding can leave the last cumulative value at or below the draw, hence this fallback.
  // Weights 1, 1, 2 accumulate to 0.25, 0.5, 1, so a draw of 0.3 picks index 1.
  int chosen = count - 1;
  for (int i = 0; i < count; ++i) {
    if (model.parameter(i).cumulativeProbability() > u) {
      chosen = i;
      break;
    }
  }
  BaseParameter& parameter = model.parameter(chosen);
  parameter.Mutate(shape, random);

  switch (parameter.type()) {
    case kParameterFrequencies:
      model.RebuildRateMatrix();
      model.MarkEigenDirty();
      return kFrequencyMutation;
    case kParameterRates:
      model.RebuildRateMatrix();
      model.MarkEigenDirty();
      return kRateMatrixMutation;
    case kParameterAlpha:
      // Category rates only scale the effective time, so the eigensystem stays valid.
      model.ComputeGammaCategories(model.alpha());
      return kRateHeterogeneityMutation;
    case kParameterFlexRates:
    case kParameterFlexProportions:
      model.NormaliseFlexCategories();
      return kRateHeterogeneityMutation;
    default: {
      const double bound = modelSettings().maxInvariant;
      // ProportionInvariant::Mutate applies no cap, so the bound must be enforced before the
      // category proportions are derived again.
      if (model.invariantCell_ > bound) model.invariantCell_ = bound;
      if (model.kind().flexRates) {
        model.NormaliseFlexCategories();
      } else {
        model.SetEqualProportions();
      }
      return kInvariantMutation;
    }
  }
}

}  // namespace tovek
