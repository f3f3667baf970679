#ifndef TOVEK_LIKELIHOOD_LIKELIHOOD_TUNING_H
#define TOVEK_LIKELIHOOD_LIKELIHOOD_TUNING_H

// Tolerances and limits of the likelihood layer: rescaling, branch-length and model optimization.
namespace tovek {

// Rescaling of conditional likelihoods: the rank at which a fresh array is rescaled at the start of
// a run, the largest value below which a pattern is rescaled, and the value below which the
// rescaling has come too late and the computation is repeated with a lower threshold.
constexpr int kInitialRescaleThreshold = 16;
constexpr int kRescaleThresholdStep = 2;
constexpr int kMinRescaleThreshold = 2;
constexpr double kRescaleTrigger = 1e-5;
constexpr double kRescaleUnderflow = 1e-150;

// Branch-length optimization: the most Newton steps one call may accept, and how far the spreading
// optimization reaches from a rearrangement.
constexpr int kMaxBranchOptimizationSteps = 50;
constexpr int kOptimizeAroundDepth = 10;

// Retries of one derivative computation after the pool had nothing to reclaim (the first frees the
// arrays around the branch, the next all of the tree's) before the failure is passed on.
constexpr int kBranchOptimizationPoolRetries = 2;

// Walks over the re-optimization list after a rearrangement; the list normally settles in a few.
constexpr int kMaxReoptimizationWalks = 100;

// Starting optimization: a precision at least this large means no passes; the most passes, and
// the most Newton steps of the tree-scale and gamma-shape searches (each normally takes a few).
constexpr double kSkipStartingOptimizationPrecision = 999.9;
constexpr int kMaxStartingOptimizationPasses = 1000;
constexpr int kMaxScaleOptimizationSteps = 1000;
constexpr int kMaxAlphaOptimizationSteps = 1000;

// Final passes bring every branch to its own optimum: Newton steps until a step would gain less
// than this (or the pass precision, if smaller); the passes end after one that raised the score
// by less than the least pass gain.
constexpr double kConvergedBranchTolerance = 1e-6;
constexpr double kFinalPassMinScoreGain = 1e-3;

// Joint optimization of the model and the branch lengths on the final tree: rounds end after one
// that gained less than the least round gain, or after the most rounds. A line search makes at
// most so many evaluations. The values stay at or above the least relative rate and frequency
// (above), the least gamma shape, and at or below the largest proportion of invariable sites.
constexpr double kJointRoundMinGain = 1e-4;
constexpr int kMaxJointRounds = 50;
constexpr int kModelLineMaxEvaluations = 40;
constexpr double kMinModelAlpha = 0.02;

// The converged model looks for another peak of the shape and the invariable share from the
// shares (k + 1/2) / (this) of the largest, k = 0 .. this - 1.
constexpr int kInvariantShareGridPoints = 5;

// The searches over the model values also scale the whole tree, by at least this factor and at
// most its reciprocal in one sweep.
constexpr double kMinTreeScale = 1e-3;
constexpr double kMaxModelInvariant = 0.99;

}  // namespace tovek

#endif
