#ifndef TOVEK_BASE_BOUNDS_H
#define TOVEK_BASE_BOUNDS_H

// Limits of the bottom layers: input sizes, model room and the generator's constants.
namespace tovek {

// Rate categories a model has room for.
constexpr int kMaxRateCategories = 20;

// Taxon labels in the data file must be shorter than this many characters.
constexpr int kMaxTaxonLabelLength = 79;

// Whitespace-delimited tokens of the data file header.
constexpr int kMaxHeaderTokenLength = 200;

// Park-Miller generator and the constant that turns its state into a uniform deviate.
constexpr int kRandomModulus = 2147483647;
constexpr int kRandomMultiplier = 16807;
constexpr double kRandomScale = 4.6566128575e-10;

}  // namespace tovek

#endif
