#ifndef TOVEK_LIKELIHOOD_KERNEL_VARIANTS_H
#define TOVEK_LIKELIHOOD_KERNEL_VARIANTS_H

// What the kernel variants share: their table of entry points and the loop drivers, buffers and
// tables they are built on. Everything here that has a body is static, so a variant compiled for
// another instruction set never lends its copy to portable code.
#include <cstddef>

#include "likelihood/kernels.h"

namespace tovek {
namespace kernels {

// Patterns per block of the summing kernels: each block is summed in pattern order and the block
// sums are added in block order, so the result does not depend on how blocks are spread over
// threads.
constexpr int kSumBlockPatterns = 256;

// The loops whose cost per pattern decides how many patterns a thread must get.
enum class LoopKind {
  kInternalInternal,
  kTipInternal,
  kDerivativesInternal,
  kDerivativesTip,
  kSerial
};

using RangeBody = void (*)(const void* context, int begin, int end);
using BlockSumBody = void (*)(const void* context, int begin, int end, double* sums);

// Runs body over contiguous ranges covering [0, patterns), one range per thread of the team.
void ForPatternRanges(LoopKind kind, int patterns, RangeBody body, const void* context);
// Runs body on every block of kSumBlockPatterns (body adds `width` sums of its block into sums,
// which start at 0); result[0..width) receives the block sums added in block order.
void SumOverBlocks(LoopKind kind, int patterns, int width, BlockSumBody body, const void* context,
                   double* result);

// Fork and join cost tens of microseconds, so a loop gets only as many threads as have `minimum`
// patterns each: at most `units` and the team, and 1 inside a parallel region.
int TeamSize(int patterns, int minimum, int units);

// Makes buffer (capacity elements, aligned to kLikelihoodAlignment) hold at least `needed`
// elements; the contents are not kept. EngineFailure (out of memory) when it cannot, the buffer
// then empty. Release frees it.
void ReserveAligned(double*& buffer, std::size_t& capacity, std::size_t needed);
void ReserveAligned(int*& buffer, std::size_t& capacity, std::size_t needed);
void ReleaseAligned(double*& buffer, std::size_t& capacity);
void ReleaseAligned(int*& buffer, std::size_t& capacity);

// A 32-byte aligned buffer of at least `doubles` doubles belonging to the calling thread; slots
// 0..kScratchSlots-1 are distinct buffers. Kept between calls, so steady state allocates nothing.
constexpr int kScratchSlots = 4;
double* Scratch(int slot, std::size_t doubles);

// Column-major copy: out[r x 16 + b x 4 + a] = m[r x 16 + a x 4 + b], so that column b (the far
// state) of category r is four contiguous doubles.
void TransposeMatrices(const double* matrices, int rates, double* out);
constexpr int kTipSets = 16;
// Tip factors of every state set: table[(set x rates + r) x 4 + s] = sum of m[r][s][k] over the
// states k in set (increasing k); set 15 (any state) gets `anyStateValue` (1 for P, 0 for its
// derivatives). 64 x rates doubles.
void BuildTipTable(const double* matrices, int rates, double anyStateValue, double* table);
// Frequency sums of the 16 state sets (states added in increasing order).
void BuildFrequencySums(const double* freqs, double* sums);

// The state set of pattern i of a tip (bits A 1, C 2, G 4, T 8); any byte that is not a known
// state or a partial ambiguity counts as any state.
static inline unsigned TipSet(const TipData& tip, int i) {
  const unsigned char* e = tip.encoding + tip.offsets[i];
  const unsigned b = e[0];
  if (b < 4) return 1u << b;
  if (b == 254) return (1u << (e[1] & 3)) | (1u << (e[2] & 3));
  if (b == 253) return (1u << (e[1] & 3)) | (1u << (e[2] & 3)) | (1u << (e[3] & 3));
  return 15u;
}

// Underflow multipliers of a combined array: dest[i] = first[i] + second[i], a missing source
// counting as 0. Each thread writes those of its own patterns.
struct Multipliers {
  int* dest;
  const int* first;
  const int* second;
};

static inline void CombineMultipliers(const Multipliers& u, int begin, int end) {
  for (int i = begin; i < end; ++i) {
    u.dest[i] = (u.first ? u.first[i] : 0) + (u.second ? u.second[i] : 0);
  }
}

// The one-pattern invariable term before its e^U factor, or 0 where it does not apply.
static inline double InvariableTerm(const SiteModel& model, const PatternInfo& patterns,
                                    const double* frequencySums, int i) {
  if (!model.invariantSites || i > patterns.lastConstantPattern) return 0.0;
  return model.pinv * frequencySums[patterns.constantStates[i] & 15];
}

// The tip-factor table of BuildTipTable in scratch slot `slot`.
static inline double* TipTable(int slot, const double* matrices, int rates,
                               double anyStateValue) {
  double* table = Scratch(slot, static_cast<std::size_t>(kTipSets) * rates * 4);
  BuildTipTable(matrices, rates, anyStateValue, table);
  return table;
}

// The loop body of a kernel: the 4-category unrolled one or the one for any category count.
static inline RangeBody Pick(int rates, RangeBody body4, RangeBody bodyAny) {
  return rates == 4 ? body4 : bodyAny;
}

// Everything a summing or derivative loop reads: the near array (a, ua), the far array (y, uy) or
// tip, up to three matrix or tip tables (h), and the model's frequencies and weights.
struct SiteSums {
  const double* a;
  const int* ua;
  const double* y;
  const int* uy;
  TipData tip;
  const double* h[3];
  const double* freqs;
  const double* weights;
  const double* frequencySums;
  SiteModel model;
  PatternInfo patterns;
  int rates;
};

// The loop context for the near array a; frequencySums (16 doubles) is filled here.
static inline SiteSums MakeSiteSums(const ConditionalLikelihoodArray& a, const SiteModel& model,
                                    const PatternInfo& patterns, double* frequencySums) {
  BuildFrequencySums(model.freqs, frequencySums);
  SiteSums c{};
  c.a = a.values;
  c.ua = a.underflowMult;
  c.freqs = model.freqs;
  c.weights = model.catWeights;
  c.frequencySums = frequencySums;
  c.model = model;
  c.patterns = patterns;
  c.rates = a.rateCount;
  return c;
}

struct KernelTable {
  void (*combineInternalInternal)(ConditionalLikelihoodArray& dest,
                                  const ConditionalLikelihoodArray& array1, const double* m1,
                                  const ConditionalLikelihoodArray& array2, const double* m2);
  void (*combineTipInternal)(ConditionalLikelihoodArray& dest,
                             const ConditionalLikelihoodArray& internal, const double* mInternal,
                             const TipData& tip, const double* mTip);
  void (*combineTipTip)(ConditionalLikelihoodArray& dest, const TipData& tip1, const double* m1,
                        const TipData& tip2, const double* m2);
  void (*combineAtNodeInternal)(ConditionalLikelihoodArray& dest,
                                const ConditionalLikelihoodArray& partial,
                                const ConditionalLikelihoodArray& third, const double* m);
  void (*combineAtNodeTip)(ConditionalLikelihoodArray& dest,
                           const ConditionalLikelihoodArray& partial, const TipData& tip,
                           const double* m);
  // Scales the values and adds to underflowMult; false when a pattern is beyond rescue.
  bool (*rescale)(ConditionalLikelihoodArray& array);
  double (*sumInternal)(const ConditionalLikelihoodArray& partial,
                        const ConditionalLikelihoodArray& third, const double* m,
                        const SiteModel& model, const PatternInfo& patterns);
  double (*sumTip)(const ConditionalLikelihoodArray& partial, const TipData& tip, const double* m,
                   const SiteModel& model, const PatternInfo& patterns);
  BranchDerivatives (*derivativesInternal)(const ConditionalLikelihoodArray& nearSide,
                                           const ConditionalLikelihoodArray& farNode,
                                           const double* p, const double* d1, const double* d2,
                                           const SiteModel& model, const PatternInfo& patterns);
  BranchDerivatives (*derivativesTip)(const ConditionalLikelihoodArray& nearSide,
                                      const TipData& tip, const double* p, const double* d1,
                                      const double* d2, const SiteModel& model,
                                      const PatternInfo& patterns);
};

extern const KernelTable kPortableKernels;
// Defined only in the file compiled for AVX2 and FMA; call it only after the processor check.
extern const KernelTable kAvx2Kernels;

}  // namespace kernels
}  // namespace tovek

#endif
