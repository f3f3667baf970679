#ifndef TOVEK_LIKELIHOOD_KERNEL_TUNING_H
#define TOVEK_LIKELIHOOD_KERNEL_TUNING_H

// Tuning of the likelihood kernels and sum tables: the fewest patterns worth a thread and the cache
// sizes the loops are laid out for.
namespace tovek {

// Parallel likelihood kernels: the fewest patterns worth giving one thread, per kind of loop (a
// fork and join costs some microseconds; these are the break-even points measured on AVX2).
constexpr int kMinPatternsPerThreadInternalInternal = 512;
constexpr int kMinPatternsPerThreadTipInternal = 768;
constexpr int kMinPatternsPerThreadDerivatives = 256;
constexpr int kMinPatternsPerThreadDerivativesTip = 512;

// A thread's share of a combined array up to this size is worked on in chunks that stay in the
// first-level cache; larger shares stream through memory pattern after pattern.
constexpr unsigned long kChunkedRangeBytes = 256ul << 10;

// Branch sum tables: the fewest patterns worth giving one thread when building a table and when
// taking a Newton step from it (a step costs a few nanoseconds per pattern).
constexpr int kMinPatternsPerThreadSumTableBuild = 1024;
constexpr int kMinPatternsPerThreadNewtonStep = 1024;

// Sum tables at least this large do not stay in a core's private caches; Newton steps then fetch
// them ahead in software.
constexpr unsigned long kSumTablePrefetchBytes = 512ul << 10;

}  // namespace tovek

#endif
