#ifndef TOVEK_LIKELIHOOD_CL_ARRAY_H
#define TOVEK_LIKELIHOOD_CL_ARRAY_H

#include <cstddef>
#include <cstdint>

namespace tovek {

// Conditional likelihoods of every pattern, rate category and state on one side of a node. The
// 4 x rateCount values of a pattern are contiguous, category after category, so that one category
// of one pattern is one aligned group of four doubles.
struct ConditionalLikelihoodArray {
  // Allocates the storage, leaving its contents undefined (untouched pages cost nothing until a
  // kernel fills them). Raises EngineFailure (out of memory) when the memory cannot be had.
  ConditionalLikelihoodArray(int patterns, int rates);
  ~ConditionalLikelihoodArray();
  ConditionalLikelihoodArray(const ConditionalLikelihoodArray&) = delete;
  ConditionalLikelihoodArray& operator=(const ConditionalLikelihoodArray&) = delete;

  // The 4 x rateCount values of pattern i.
  double* Pattern(int i) { return values + static_cast<std::size_t>(i) * rateCount * 4; }
  const double* Pattern(int i) const {
    return values + static_cast<std::size_t>(i) * rateCount * 4;
  }
  std::size_t ValueCount() const { return static_cast<std::size_t>(patternCount) * rateCount * 4; }

  int patternCount;
  int rateCount;
  int stateCount;
  double* values;       // owned, 32-byte aligned; (i x rateCount + r) x 4 + s
  int* underflowMult;   // owned, patternCount entries: summed natural-log rescaling exponents
  int16_t rescaleRank;  // combination steps since the values were last rescaled

 private:
  std::size_t valueAlignment_ = 0;  // alignment the storage behind `values` was allocated with
};

// Alignment of `values`: one 256-bit register holds the four states of one category.
constexpr std::size_t kLikelihoodAlignment = 32;

}  // namespace tovek

#endif
