// Choice of kernel variant, the checks and bookkeeping every kernel call shares, and the parallel
// loop drivers the variants run their pattern loops on.
#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "likelihood/kernel_tuning.h"
#include "likelihood/kernel_variants.h"
#include "likelihood/kernels.h"
#include "likelihood/likelihood_tuning.h"

namespace tovek {


namespace kernels {

namespace {

// Routes each likelihood kernel call through one function table, picked on first use from the
// processor's abilities and an environment variable, or set by the caller. The wrappers compare
// array shapes where two arrays meet, call the table entry and then record the new rescaling rank.
// Loops come back here to be split over OpenMP threads: plain ranges for work that fills arrays,
// fixed blocks for work that adds up. Scratch memory and block sums belong to the calling thread
// and are kept between calls, so a buffer is allocated again only when it must grow.
int minPatternsOverride = 0;

// A positive override wins for every kind. The 0 for kSerial must not reach TeamSize, which
// divides by it; ThreadCount returns before that can happen.
int MinPatternsPerThread(LoopKind kind) {
  if (minPatternsOverride > 0) return minPatternsOverride;
  switch (kind) {
    case LoopKind::kInternalInternal:
      return kMinPatternsPerThreadInternalInternal;
    case LoopKind::kTipInternal:
      return kMinPatternsPerThreadTipInternal;
    case LoopKind::kDerivativesInternal:
      return kMinPatternsPerThreadDerivatives;
    case LoopKind::kDerivativesTip:
      return kMinPatternsPerThreadDerivativesTip;
    case LoopKind::kSerial:
      break;
  }
  return 0;
}

// Fork and join cost tens of microseconds, so a loop gets only as many threads as have enough
// patterns to be worth it.
int ThreadCount(LoopKind kind, int patterns, int units) {
  if (kind == LoopKind::kSerial) return 1;
  return TeamSize(patterns, MinPatternsPerThread(kind), units);
}

// Ranges handed to threads start on a multiple of this many patterns (whole cache lines of
// underflow multipliers and values).
constexpr int kRangeGrain = 16;

// One growable buffer per slot, freed when its thread ends. The delete has to name the same
// alignment as the allocation in Reserve; a slot that was never used is null, which delete
// ignores.
struct ScratchBuffers {
  double* data[kScratchSlots] = {};
  std::size_t capacity[kScratchSlots] = {};
  ~ScratchBuffers() {
    for (int slot = 0; slot < kScratchSlots; ++slot) {
      ::operator delete(data[slot], std::align_val_t(kLikelihoodAlignment));
    }
  }
};

thread_local ScratchBuffers scratch;
thread_local std::vector<double> blockSums;

}  // namespace

// Splits the patterns into disjoint ranges that start on multiples of kRangeGrain. With 100
// patterns there are 7 units; a team of 3 takes units 0-2, 2-4 and 4-7 (end exclusive), that is
// patterns 0-32, 32-64 and 64-100. The body runs concurrently on these ranges, so it may write
// only to its own patterns, and no exception may leave it inside the parallel region.
void ForPatternRanges(LoopKind kind, int patterns, RangeBody body, const void* context) {
  if (patterns <= 0) return;
  const int units = (patterns + kRangeGrain - 1) / kRangeGrain;
  const int threads = ThreadCount(kind, patterns, units);
  if (threads == 1) {
    body(context, 0, patterns);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    // OpenMP may grant fewer threads than requested, so the shares follow the actual team size;
    // using the requested number would leave patterns unprocessed.
    const int team = omp_get_num_threads();
    const int t = omp_get_thread_num();
    // Multiplied in 64 bits, since units times the thread number could exceed an int.
    const long long firstUnit = static_cast<long long>(units) * t / team;
    const long long endUnit = static_cast<long long>(units) * (t + 1) / team;
    const int begin = static_cast<int>(firstUnit * kRangeGrain);
    int end = static_cast<int>(endUnit * kRangeGrain);
    // The last unit may be partly filled: 7 units reach to 112 when there are only 100 patterns.
    if (end > patterns) end = patterns;
    if (begin < end) body(context, begin, end);
  }
}

// Block boundaries depend only on the pattern count, and the block sums are added in block order.
// Floating-point addition is not associative, so this is what keeps the rounding of the total
// independent of the number of threads. Each block owns width consecutive slots, one per summed
// quantity; without patterns the result is all zeros.
void SumOverBlocks(LoopKind kind, int patterns, int width, BlockSumBody body, const void* context,
                   double* result) {
  for (int k = 0; k < width; ++k) result[k] = 0.0;
  if (patterns <= 0) return;
  const int blocks = (patterns + kSumBlockPatterns - 1) / kSumBlockPatterns;
  const std::size_t needed = static_cast<std::size_t>(blocks) * width;
  if (blockSums.size() < needed) blockSums.resize(needed);
  // Taken before the parallel region on purpose: blockSums is thread_local, so naming it inside
  // would give each worker its own vector instead of the caller's.
  double* sums = blockSums.data();
  // The vector keeps the values of earlier calls, and resize clears only the elements it adds.
  std::memset(sums, 0, needed * sizeof(double));
  const int threads = ThreadCount(kind, patterns, blocks);
  if (threads == 1) {
    for (int b = 0; b < blocks; ++b) {
      const int begin = b * kSumBlockPatterns;
      const int end = begin + kSumBlockPatterns < patterns ? begin + kSumBlockPatterns : patterns;
      body(context, begin, end, sums + static_cast<std::size_t>(b) * width);
    }
  } else {
#pragma omp parallel num_threads(threads)
    {
      const int team = omp_get_num_threads();
      const int t = omp_get_thread_num();
      const int first = static_cast<int>(static_cast<long long>(blocks) * t / team);
      const int last = static_cast<int>(static_cast<long long>(blocks) * (t + 1) / team);
      for (int b = first; b < last; ++b) {
        const int begin = b * kSumBlockPatterns;
        const int end = begin + kSumBlockPatterns < patterns ? begin + kSumBlockPatterns : patterns;
        body(context, begin, end, sums + static_cast<std::size_t>(b) * width);
      }
    }
  }
  // Runs on the calling thread after the team has joined, in ascending block order; an OpenMP
  // reduction would combine the parts in an unspecified order.
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < width; ++k) result[k] += sums[static_cast<std::size_t>(b) * width + k];
  }
}

// The pointer stays valid until the same thread asks for more on the same slot. Growing discards
// the old contents, and new memory is uninitialised.
double* Scratch(int slot, std::size_t doubles) {
  ReserveAligned(scratch.data[slot], scratch.capacity[slot], doubles);
  return scratch.data[slot];
}

// Entry (a, b) of each rate's 4 x 4 matrix goes to (b, a): for rate 1, element 18 (row 0, column
// 2) lands at 24 (row 2, column 0). The output must not overlap the input, as entries would be
// overwritten before they are read.
void TransposeMatrices(const double* matrices, int rates, double* out) {
  for (int r = 0; r < rates; ++r) {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) out[r * 16 + b * 4 + a] = matrices[r * 16 + a * 4 + b];
    }
  }
}

// Sums, for every set of allowed tip states, the matrix columns of those states, so a kernel can
// look up a tip's contribution. Bit k of the set stands for state k: set 5 adds columns 0 and 2 of
// each row. The layout is set, then rate, then the four row states; set 0 yields zeros.
void BuildTipTable(const double* matrices, int rates, double anyStateValue, double* table) {
  for (int set = 0; set < kTipSets; ++set) {
    for (int r = 0; r < rates; ++r) {
      double* entry = table + (static_cast<std::size_t>(set) * rates + r) * 4;
      for (int s = 0; s < 4; ++s) {
        // With all states allowed the exact row sum is known beforehand, 1 for transition
        // probabilities and 0 for their derivatives. The caller passes it, which avoids the
        // rounding error of adding four terms.
        if (set == 15) {
          entry[s] = anyStateValue;
          continue;
        }
        double sum = 0.0;
        bool first = true;
        for (int k = 0; k < 4; ++k) {
          if (!(set & (1 << k))) continue;
          const double p = matrices[r * 16 + s * 4 + k];
          sum = first ? p : sum + p;
          first = false;
        }
        entry[s] = sum;
      }
    }
  }
}

// Fills 16 sums indexed by state set, such as sums[6] = freqs[1] + freqs[2]; the empty set gets 0.
void BuildFrequencySums(const double* freqs, double* sums) {
  for (int set = 0; set < 16; ++set) {
    double sum = 0.0;
    for (int s = 0; s < 4; ++s) {
      if (set & (1 << s)) sum += freqs[s];
    }
    sums[set] = sum;
  }
}

}  // namespace kernels

namespace {

using kernels::KernelTable;

// Both features are tested because AVX2 support does not imply FMA.
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const KernelTable* TableOf(KernelVariant variant) {
  return variant == KernelVariant::kAvx2 ? &kernels::kAvx2Kernels : &kernels::kPortableKernels;
}

// While this is false the two variables below are only placeholders. All three are set together,
// so that the reported variant matches the table in use.
bool activeChosen = false;
KernelVariant activeVariant = KernelVariant::kPortable;
const KernelTable* activeTable = &kernels::kPortableKernels;

// The best supported variant, unless TOVEK_KERNEL names another one that the processor can run.
void ChooseInitialVariant() {
  activeChosen = true;
  KernelVariant choice = CpuHasAvx2() ? KernelVariant::kAvx2 : KernelVariant::kPortable;
  const char* requested = std::getenv("TOVEK_KERNEL");
  if (requested != nullptr) {
    // The name must match exactly, including case. An unknown name, or one this processor cannot
    // run, leaves the default choice without a message.
    for (KernelVariant v : AvailableKernelVariants()) {
      if (KernelVariantName(v) == requested) choice = v;
    }
  }
  activeVariant = choice;
  activeTable = TableOf(choice);
}

// Every kernel call passes through here, which delays processor detection and the reading of the
// environment until the first use.
const KernelTable& Active() {
  if (!activeChosen) ChooseInitialVariant();
  return *activeTable;
}

// A mismatch is a programming error, hence std::logic_error and not EngineFailure: lowering the
// rescaling threshold and trying again would not cure it.
void CheckShape(const ConditionalLikelihoodArray& dest, const ConditionalLikelihoodArray& other,
                const char* kernel) {
  if (dest.patternCount != other.patternCount || dest.rateCount != other.rateCount) {
    throw std::logic_error(Format("%s: arrays of %d x %d and %d x %d values", kernel,
                                  dest.patternCount, dest.rateCount, other.patternCount,
                                  other.rateCount));
  }
}

// Saturates instead of wrapping: 32768 cast to int16_t would turn into -32768, and such an array
// would seem far from needing a rescale.
int16_t RankAfter(int rank) { return static_cast<int16_t>(rank > 32767 ? 32767 : rank); }

}  // namespace

// Lists variants without asking the processor; AvailableKernelVariants gives those that can run
// here.
std::vector<KernelVariant> BuiltKernelVariants() {
  return {KernelVariant::kPortable, KernelVariant::kAvx2};
}

std::vector<KernelVariant> AvailableKernelVariants() {
  std::vector<KernelVariant> variants{KernelVariant::kPortable};
  if (CpuHasAvx2()) variants.push_back(KernelVariant::kAvx2);
  return variants;
}

std::string KernelVariantName(KernelVariant variant) {
  return variant == KernelVariant::kAvx2 ? "avx2" : "portable";
}

KernelVariant ActiveKernelVariant() {
  // Forces the initial choice; otherwise the placeholder variant could be reported.
  Active();
  return activeVariant;
}

// A refusal leaves the current choice untouched. A selection made before the first kernel call
// also keeps TOVEK_KERNEL from being consulted.
bool SelectKernelVariant(KernelVariant variant) {
  if (variant == KernelVariant::kAvx2 && !CpuHasAvx2()) return false;
  activeChosen = true;
  activeVariant = variant;
  activeTable = TableOf(variant);
  return true;
}

// Zero or a negative number restores the separate minimum of each loop kind.
void SetKernelMinPatternsPerThread(int patterns) {
  kernels::minPatternsOverride = patterns > 0 ? patterns : 0;
}

void CombineInternalInternal(ConditionalLikelihoodArray& dest,
                             const ConditionalLikelihoodArray& array1, const double* matrices1,
                             const ConditionalLikelihoodArray& array2, const double* matrices2) {
  CheckShape(dest, array1, "CombineInternalInternal");
  CheckShape(dest, array2, "CombineInternalInternal");
  Active().combineInternalInternal(dest, array1, matrices1, array2, matrices2);
  // Ranks add up over both subtrees, plus 2 for this combination: ranks 4 and 6 give 12. A tip
  // counts as 0, so the tip versions below follow the same rule.
  dest.rescaleRank = RankAfter(array1.rescaleRank + array2.rescaleRank + 2);
}

void CombineTipInternal(ConditionalLikelihoodArray& dest,
                        const ConditionalLikelihoodArray& internal, const double* internalMatrices,
                        TipData tip, const double* tipMatrices) {
  CheckShape(dest, internal, "CombineTipInternal");
  Active().combineTipInternal(dest, internal, internalMatrices, tip, tipMatrices);
  dest.rescaleRank = RankAfter(internal.rescaleRank + 2);
}

void CombineTipTip(ConditionalLikelihoodArray& dest, TipData tip1, const double* matrices1,
                   TipData tip2, const double* matrices2) {
  Active().combineTipTip(dest, tip1, matrices1, tip2, matrices2);
  dest.rescaleRank = 2;
}

// Only the third array comes with matrices. Unlike the pairwise combinations, this leaves
// dest.rescaleRank as it was.
void CombineAtNodeInternal(ConditionalLikelihoodArray& dest,
                           const ConditionalLikelihoodArray& partial,
                           const ConditionalLikelihoodArray& third, const double* matrices) {
  CheckShape(dest, partial, "CombineAtNodeInternal");
  CheckShape(dest, third, "CombineAtNodeInternal");
  Active().combineAtNodeInternal(dest, partial, third, matrices);
}

void CombineAtNodeTip(ConditionalLikelihoodArray& dest, const ConditionalLikelihoodArray& partial,
                      TipData tip, const double* matrices) {
  CheckShape(dest, partial, "CombineAtNodeTip");
  Active().combineAtNodeTip(dest, partial, tip, matrices);
}

// The rank is cleared before the kernel runs, so it is 0 even on failure. The exception lets
// callers such as BuildFullArrayRecovering make the tree dirty and retry with a lower threshold.
void Rescale(ConditionalLikelihoodArray& array) {
  array.rescaleRank = 0;
  if (!Active().rescale(array)) throw EngineFailure(EngineFailure::Cause::kUnderflow);
}

double SumSiteLikelihoodsInternal(const ConditionalLikelihoodArray& partial,
                                  const ConditionalLikelihoodArray& third, const double* matrices,
                                  const SiteModel& model, const PatternInfo& patterns) {
  CheckShape(partial, third, "SumSiteLikelihoodsInternal");
  return Active().sumInternal(partial, third, matrices, model, patterns);
}

double SumSiteLikelihoodsTip(const ConditionalLikelihoodArray& partial, TipData tip,
                             const double* matrices, const SiteModel& model,
                             const PatternInfo& patterns) {
  return Active().sumTip(partial, tip, matrices, model, patterns);
}

BranchDerivatives BranchDerivativesInternal(const ConditionalLikelihoodArray& nearSide,
                                            const ConditionalLikelihoodArray& farNode,
                                            const double* p, const double* d1, const double* d2,
                                            const SiteModel& model, const PatternInfo& patterns) {
  CheckShape(nearSide, farNode, "BranchDerivativesInternal");
  return Active().derivativesInternal(nearSide, farNode, p, d1, d2, model, patterns);
}

BranchDerivatives BranchDerivativesTip(const ConditionalLikelihoodArray& nearSide, TipData tip,
                                       const double* p, const double* d1, const double* d2,
                                       const SiteModel& model, const PatternInfo& patterns) {
  return Active().derivativesTip(nearSide, tip, p, d1, d2, model, patterns);
}

}  // namespace tovek

// The team-size rule and the aligned buffers the sum tables share with the kernels, kept after the
// kernel drivers: defined among them, the memory-bound combination at a node measured a third
// slower in the kernel benchmark (code placement alone).
namespace tovek {
namespace kernels {

// The smallest of patterns / minimum, the OpenMP limit and the number of units, but at least 1.
// For 5000 patterns, a minimum of 1000, 8 threads and 3 units the result is 3; 900 patterns would
// give 1. The minimum must be positive, and a call from inside a parallel region stays on its own
// thread.
int TeamSize(int patterns, int minimum, int units) {
  if (omp_in_parallel()) return 1;
  int threads = patterns / minimum;
  const int maxThreads = omp_get_max_threads();
  if (threads > maxThreads) threads = maxThreads;
  if (threads > units) threads = units;
  return threads < 1 ? 1 : threads;
}

namespace {

// Grows without copying: the old block is freed first, so the two never exist together and the
// contents are lost.
template <typename T>
void Reserve(T*& buffer, std::size_t& capacity, std::size_t needed) {
  if (needed <= capacity) return;
  ::operator delete(buffer, std::align_val_t(kLikelihoodAlignment));
  // Cleared before allocating, so that a failed allocation leaves a valid empty buffer and the old
  // block is not freed twice.
  buffer = nullptr;
  capacity = 0;
  // Rounds the size up to a whole multiple of the alignment; if that were 64, 10 doubles (80
  // bytes) would take 128.
  const std::size_t bytes =
      (needed * sizeof(T) + kLikelihoodAlignment - 1) / kLikelihoodAlignment * kLikelihoodAlignment;
  buffer =
      static_cast<T*>(::operator new(bytes, std::align_val_t(kLikelihoodAlignment), std::nothrow));
  // The nothrow form returns null, which becomes an EngineFailure that the recovery code catches,
  // unlike std::bad_alloc.
  if (buffer == nullptr) throw EngineFailure(EngineFailure::Cause::kOutOfMemory);
  capacity = needed;
}

// Leaves an empty buffer that can be reserved again; releasing it twice does no harm.
template <typename T>
void Release(T*& buffer, std::size_t& capacity) {
  ::operator delete(buffer, std::align_val_t(kLikelihoodAlignment));
  buffer = nullptr;
  capacity = 0;
}

}  // namespace

// The buffer must be null with capacity 0, or come from an earlier call. Capacity counts elements,
// not bytes.
void ReserveAligned(double*& buffer, std::size_t& capacity, std::size_t needed) {
  Reserve(buffer, capacity, needed);
}
void ReserveAligned(int*& buffer, std::size_t& capacity, std::size_t needed) {
  Reserve(buffer, capacity, needed);
}
void ReleaseAligned(double*& buffer, std::size_t& capacity) { Release(buffer, capacity); }
void ReleaseAligned(int*& buffer, std::size_t& capacity) { Release(buffer, capacity); }

}  // namespace kernels
}  // namespace tovek
