#ifndef TOVEK_MODEL_MODEL_TUNING_H
#define TOVEK_MODEL_MODEL_TUNING_H

// Tolerances and limits of the model layer: special functions, deviates and parameter bounds.
namespace tovek {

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

}  // namespace tovek

#endif
