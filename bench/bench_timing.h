#ifndef TOVEK_BENCH_BENCH_TIMING_H
#define TOVEK_BENCH_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <functional>

namespace tovek {
namespace bench {

// Best of `repetitions` timings, each of enough calls to cover about 4 million patterns.
inline double NsPerPattern(int patterns, int repetitions, const std::function<void()>& call) {
  const int calls = std::max(1, 4000000 / patterns);
  call();
  double best = 1e300;
  for (int rep = 0; rep < repetitions; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c) call();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / (static_cast<double>(calls) * patterns));
  }
  return best;
}

}  // namespace bench
}  // namespace tovek

#endif  // TOVEK_BENCH_BENCH_TIMING_H
