#ifndef TOVEK_MODEL_MODEL_MUTATION_H
#define TOVEK_MODEL_MODEL_MUTATION_H

#include "base/random.h"

namespace tovek {

class Model;

// Mutation-kind bits of a model mutation, combined by OR with the codes of other mutations.
constexpr int kRateMatrixMutation = 256;
constexpr int kFrequencyMutation = 512;
constexpr int kRateHeterogeneityMutation = 1024;
constexpr int kInvariantMutation = 2048;

// Picks one parameter in proportion to the selection weights, mutates it with a multiplier of
// this shape (the gammashapemodel setting) and brings the model up to date. Returns the kind
// code, or 0 without drawing anything when the model has no mutable parameters.
int MutateModel(Model& model, double shape, RandomGenerator& random);

}  // namespace tovek

#endif
