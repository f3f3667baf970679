#ifndef TOVEK_MODEL_DEVIATES_H
#define TOVEK_MODEL_DEVIATES_H

#include "base/random.h"

namespace tovek {

// Deviates of the distributions the mutations draw from, made from the given uniform generator.

// A gamma-distributed multiplier with mean 1 and variance 1/shape; 1 for a shape that is not
// positive.
double GammaMultiplier(double shape, RandomGenerator& random);
// A binomial count from 0 to n with success probability meanChanges / n (n when meanChanges >= n).
int BinomialCount(int n, double meanChanges, RandomGenerator& random);

}  // namespace tovek

#endif
