#include "likelihood/cl_array.h"

#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/error.h"

namespace tovek {

namespace {

// Arrays of many patterns are streamed through memory by every kernel; on huge pages the
// hardware prefetcher is not stopped at every 4 KB boundary and the TLB covers them.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t ValueAlignment(std::size_t bytes) {
  return bytes >= 2 * kHugePage ? kHugePage : kLikelihoodAlignment;
}

// Rounds up to a whole number of aligned groups.
std::size_t AlignedBytes(std::size_t bytes) {
  return (bytes + kLikelihoodAlignment - 1) / kLikelihoodAlignment * kLikelihoodAlignment;
}

double* AllocateValues(std::size_t bytes, std::size_t alignment) {
  void* p = ::operator new(bytes, std::align_val_t(alignment), std::nothrow);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr && alignment == kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<double*>(p);
}

}  // namespace

ConditionalLikelihoodArray::ConditionalLikelihoodArray(int patterns, int rates)
    : patternCount(patterns),
      rateCount(rates),
      stateCount(4),
      values(nullptr),
      underflowMult(nullptr),
      rescaleRank(1) {
  if (patterns < 0 || rates < 1) {
    throw std::invalid_argument("ConditionalLikelihoodArray: needs patterns >= 0 and rates >= 1");
  }
  const std::size_t wanted = ValueCount() * sizeof(double) + 1;
  valueAlignment_ = ValueAlignment(wanted);
  values = AllocateValues(AlignedBytes(wanted), valueAlignment_);
  underflowMult = new (std::nothrow) int[static_cast<std::size_t>(patterns) + 1];
  if (values == nullptr || underflowMult == nullptr) {
    ::operator delete(values, std::align_val_t(valueAlignment_));
    delete[] underflowMult;
    throw EngineFailure(EngineFailure::Cause::kOutOfMemory);
  }
}

ConditionalLikelihoodArray::~ConditionalLikelihoodArray() {
  ::operator delete(values, std::align_val_t(valueAlignment_));
  delete[] underflowMult;
}

}  // namespace tovek
