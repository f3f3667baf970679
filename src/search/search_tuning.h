#ifndef TOVEK_SEARCH_SEARCH_TUNING_H
#define TOVEK_SEARCH_SEARCH_TUNING_H

// Tolerances and limits of the search: adaptation, the time limit and the final optimization
// passes.
namespace tovek {

// Adaptation of the mutation probabilities: the least probability each of the three mutation
// classes keeps while topology and model mutations are both on; the topology probability at or
// below which the branch-length precision is no longer reduced; and how close to the final
// precision a reduction may land before it is set to the final value.
constexpr double kMinMutationClassProb = 0.02;
constexpr double kPrecisionReductionMinTopoProb = 0.01;
constexpr double kPrecisionFloorMargin = 0.001;

// Seconds of the time limit (stoptime) kept back for the final optimization and the output.
constexpr int kTimeLimitReserveSeconds = 120;

// Final optimization of the best tree: passes made at least, the gain at or below which a later
// pass ends it, the finest pass precision, and the most passes (a guard against a gain that never
// settles).
constexpr int kMinFinalOptimizationPasses = 9;
constexpr double kFinalOptimizationMinGain = 0.00001;
constexpr double kFinalOptimizationMinPrecision = 1e-10;
constexpr int kMaxFinalOptimizationPasses = 1000;

// The model optimization inside the search: at most this many sweeps over the model values (each
// with a branch pass), ended by the first that gains less than the given log-likelihood.
constexpr int kSearchModelSweeps = 3;
constexpr double kSearchModelMinSweepGain = 0.05;

}  // namespace tovek

#endif
