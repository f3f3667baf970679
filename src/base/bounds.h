#ifndef TOVEK_BASE_BOUNDS_H
#define TOVEK_BASE_BOUNDS_H

// Every numeric tolerance, bound and fixed limit of the program, in one place.
namespace tovek {

// Branch lengths, in expected substitutions per site.
constexpr double defaultBranchLength = 0.05;
constexpr double minBranchLength = 1e-8;
constexpr double maxBranchLength = 10.0;

// Mutations: failed cut-node draws per branch after which a topology mutation checks whether any
// cut node can move at all, and redraws of the number of branches a branch-length mutation
// changes before it settles for one.
constexpr int kTopologyCutDrawsPerBranch = 4;
constexpr int kBranchCountMaxDraws = 100000;
// Random starting trees under constraints: draws of the attachment branch per branch of the
// growing tree after which the builder checks that some branch can take the taxon at all.
constexpr int kConstrainedPlacementDrawsPerBranch = 4;

// Rate categories a model has room for.
constexpr int kMaxRateCategories = 20;

// Taxon labels in the data file must be shorter than this many characters.
constexpr int kMaxTaxonLabelLength = 79;
// Whitespace-delimited tokens of the data file header.
constexpr int kMaxHeaderTokenLength = 200;

// Rescaling of conditional likelihoods: the rank at which a fresh array is rescaled at the start of
// a run, the largest value below which a pattern is rescaled, and the value below which the
// rescaling has come too late and the computation is repeated with a lower threshold.
constexpr int kInitialRescaleThreshold = 16;
constexpr int kRescaleThresholdStep = 2;
constexpr int kMinRescaleThreshold = 2;
constexpr double kRescaleTrigger = 1e-5;
constexpr double kRescaleUnderflow = 1e-150;

// Parallel likelihood kernels: the fewest patterns worth giving one thread, per kind of loop (a
// fork and join costs some microseconds; these are the break-even points measured on AVX2).
constexpr int kMinPatternsPerThreadInternalInternal = 512;
constexpr int kMinPatternsPerThreadTipInternal = 768;
constexpr int kMinPatternsPerThreadDerivatives = 256;
constexpr int kMinPatternsPerThreadDerivativesTip = 512;
// A thread's share of a combined array up to this size is worked on in chunks that stay in the
// first-level cache; larger shares stream through memory pattern after pattern.
constexpr unsigned long kChunkedRangeBytes = 256ul << 10;

// Branch-length optimization: the most Newton steps one call may accept, and how far the spreading
// optimization reaches from a rearrangement.
constexpr int kMaxBranchOptimizationSteps = 50;
constexpr int kOptimizeAroundDepth = 10;
// Retries of one derivative computation after the pool had nothing to reclaim (the first frees the
// arrays around the branch, the next all of the tree's) before the failure is passed on.
constexpr int kBranchOptimizationPoolRetries = 2;
// Walks over the re-optimization list after a rearrangement; the list normally settles in a few.
constexpr int kMaxReoptimizationWalks = 100;
// Branch sum tables: the fewest patterns worth giving one thread when building a table and when
// taking a Newton step from it (a step costs a few nanoseconds per pattern).
constexpr int kMinPatternsPerThreadSumTableBuild = 1024;
constexpr int kMinPatternsPerThreadNewtonStep = 1024;
// Sum tables at least this large do not stay in a core's private caches; Newton steps then fetch
// them ahead in software.
constexpr unsigned long kSumTablePrefetchBytes = 512ul << 10;
// Starting optimization: a precision at least this large means no passes; the most passes, and
// the most Newton steps of the tree-scale and gamma-shape searches (each normally takes a few).
constexpr double kSkipStartingOptimizationPrecision = 999.9;
constexpr int kMaxStartingOptimizationPasses = 1000;
constexpr int kMaxScaleOptimizationSteps = 1000;
constexpr int kMaxAlphaOptimizationSteps = 1000;

// Park-Miller generator and the constant that turns its state into a uniform deviate.
constexpr int kRandomModulus = 2147483647;
constexpr int kRandomMultiplier = 16807;
constexpr double kRandomScale = 4.6566128575e-10;

// Special functions: incomplete gamma accuracy and overflow guard; chi-square quantile precision
// and the probabilities it accepts.
constexpr double kIncompleteGammaAccuracy = 1e-8;
constexpr double kIncompleteGammaOverflow = 1e30;
constexpr double kPointChi2Precision = 5e-7;
constexpr double kPointChi2MinP = 0.000002;
constexpr double kPointChi2MaxP = 0.999998;
// Normal quantiles are given up this close to 0 or 1.
constexpr double kPointNormalMinTail = 1e-20;
// Iteration caps that keep non-converging inputs (huge shapes, NaN) from looping forever: terms
// of the incomplete gamma series or continued fraction, refinement steps of the chi-square
// quantile, and redraws of a gamma multiplier before it gives up and returns 1.
constexpr int kIncompleteGammaMaxTerms = 1000000;
constexpr int kPointChi2MaxIterations = 1000;
constexpr int kGammaMultiplierMaxDraws = 1000;

// Model parameters: the upper bound of rates, flex rates, the gamma shape and the proportion of
// invariable sites under mutation (frequencies and flex proportions are bounded by 1); the most
// multipliers a frequency mutation draws looking for one that keeps every frequency positive; and
// how far three starting frequencies may sum beyond 1 through rounding.
constexpr double kParameterMaxValue = 999.9;
// The least base frequency and relative rate a model takes, from any source (data, start file,
// checkpoint, mutation): a frequency of 0 leaves the rate matrix without an eigensystem and a
// rate of 0 can split it into parts that never mix (IQ-TREE keeps both at or above 1e-4 too).
constexpr double kMinFrequency = 1e-4;
constexpr double kMinRelativeRate = 1e-4;
// The largest proportion of invariable sites. Where every site is constant the bound was 1, and
// at 1 the variable sites' rates are infinite: every transition probability became 0, so every
// rescaling failed and the run stopped with a rescaling error.
constexpr double kMaxInvariantProportion = 1.0 - 1e-4;
// The largest relative rate a checkpoint may hold: mutations that scale every rate but GT are
// not capped at kParameterMaxValue, but nothing a search does comes near this, and well past it
// the rate matrix has no usable eigensystem.
constexpr double kMaxCheckpointRate = 1e6;
constexpr int kFrequencyProposalMaxDraws = 100;
constexpr double kFrequencySumTolerance = 1e-8;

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
