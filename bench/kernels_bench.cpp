// Speed of the likelihood kernels in ns per pattern, for every kernel variant, at a cache-resident
// and a memory-bound number of patterns, on one thread and on the whole team. A plain scalar loop
// and a simple hand-written AVX2 loop of the internal-internal combination run in the same process
// so that the figures can be read as ratios on any machine.
//
//   kernels_bench [repetitions [tables|threads]]   (only the per-kernel tables, or only the thread
//                                                   scaling; for one-core figures: taskset -c N)
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "likelihood/cl_array.h"
#include "likelihood/kernels.h"
#include "bench_timing.h"

namespace {

using tovek::bench::NsPerPattern;

using tovek::ConditionalLikelihoodArray;

constexpr int kRates = 4;

// Jukes-Cantor matrices for the four categories of a gamma-like set of rates.
std::vector<double> Matrices(double t) {
  // The four rates average 1, so t is the mean branch length over the categories.
  const double rates[kRates] = {0.14, 0.48, 1.0, 2.38};
  std::vector<double> m(kRates * 16);
  for (int r = 0; r < kRates; ++r) {
    // For rate 1 and t = 0.1, e is about 0.875, which gives 0.906 on the diagonal and 0.031
    // elsewhere; each row sums to 1.
    const double e = std::exp(-4.0 / 3.0 * rates[r] * t);
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b)
        m[r * 16 + a * 4 + b] = a == b ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
    }
  }
  return m;
}

// Patterns take one, three or four bytes, so a kernel cannot compute where one starts; offsets
// holds the first byte of each pattern. The pointers from data() are valid while this object lives
// and its vectors are not resized.
struct Tip {
  std::vector<unsigned char> encoding;
  std::vector<int> offsets;
  tovek::TipData data() const { return {encoding.data(), offsets.data()}; }
};

// Mostly known states, a few partial ambiguities and unknowns, as in real alignments.
Tip RandomTip(int patterns, std::mt19937& rng) {
  Tip tip;
  std::uniform_int_distribution<int> kind(0, 99), state(0, 3);
  for (int i = 0; i < patterns; ++i) {
    // The offset is recorded before the bytes are appended: a known state, a two-state ambiguity
    // and another known state start at 0, 1 and 4.
    tip.offsets.push_back(static_cast<int>(tip.encoding.size()));
    const int k = kind(rng);
    // Of 100 equally likely kinds, 90 are single known states, 4 are two-state sets, 2 are
    // three-state sets and 4 are unknown.
    if (k < 90) {
      tip.encoding.push_back(static_cast<unsigned char>(state(rng)));
    } else if (k < 94) {
      tip.encoding.insert(tip.encoding.end(), {254, 0, 2});
    } else if (k < 96) {
      tip.encoding.insert(tip.encoding.end(), {253, 0, 1, 3});
    } else {
      tip.encoding.push_back(252);
    }
  }
  return tip;
}

// Values stay at or above 0.05 and the multipliers are zero, so the arrays look freshly rescaled
// and the Rescale row measures a pass that finds nothing to scale.
void Fill(ConditionalLikelihoodArray& a, std::mt19937& rng) {
  std::uniform_real_distribution<double> value(0.05, 1.0);
  for (std::size_t k = 0; k < a.ValueCount(); ++k) a.values[k] = value(rng);
  for (int i = 0; i < a.patternCount; ++i) a.underflowMult[i] = 0;
  a.rescaleRank = 1;
}

// Keeps the reference loops scalar: GCC by a function attribute, which clang does not have; clang
// by a loop pragma.
#if defined(__clang__)
#define TOVEK_SCALAR_REFERENCE
#define TOVEK_SCALAR_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#else
// GCC takes the setting for a whole function, so the attribute goes on the definition and the loop
// macro is empty.
#define TOVEK_SCALAR_REFERENCE __attribute__((optimize("no-tree-vectorize")))
#define TOVEK_SCALAR_LOOP
#endif

// The reference loops: the same arithmetic as CombineInternalInternal at four categories.
TOVEK_SCALAR_REFERENCE void ScalarCombine(double* dest, const double* x1, const double* m1,
                                          const double* x2, const double* m2, int patterns) {
  TOVEK_SCALAR_LOOP
  for (int i = 0; i < patterns; ++i) {
    for (int r = 0; r < kRates; ++r) {
      // Values are laid out by pattern, then category, then state: pattern 3 in category 2 starts
      // at (3 * 4 + 2) * 4 = 56.
      const int at = (i * kRates + r) * 4;
      for (int s = 0; s < 4; ++s) {
        double f1 = 0.0, f2 = 0.0;
        for (int t = 0; t < 4; ++t) {
          f1 += m1[r * 16 + s * 4 + t] * x1[at + t];
          f2 += m2[r * 16 + s * 4 + t] * x2[at + t];
        }
        // The two children are independent given the state at the node, so their summed
        // likelihoods multiply.
        dest[at + s] = f1 * f2;
      }
    }
  }
}

// Matrices column-major (c[r*16 + t*4 + s]); one register per category.
__attribute__((target("avx2,fma"))) void Avx2Combine(double* dest, const double* x1,
                                                     const double* c1, const double* x2,
                                                     const double* c2, int patterns) {
  // The CPU must support AVX2 and FMA, which ReferenceRows checks before calling. The aligned
  // loads and stores also need c1, c2 and dest on 32-byte boundaries; x1 and x2 are read one value
  // at a time and have no such need.
  for (int i = 0; i < patterns; ++i) {
    for (int r = 0; r < kRates; ++r) {
      const int at = (i * kRates + r) * 4;
      __m256d f1 = _mm256_setzero_pd(), f2 = _mm256_setzero_pd();
      for (int t = 0; t < 4; ++t) {
        // Column t holds the chances of reaching state t from all four parent states. Scaling it
        // by the likelihood of t and adding the four columns yields four row sums at once, without
        // adding across a register.
        f1 = _mm256_fmadd_pd(_mm256_load_pd(c1 + r * 16 + t * 4), _mm256_broadcast_sd(x1 + at + t),
                             f1);
        f2 = _mm256_fmadd_pd(_mm256_load_pd(c2 + r * 16 + t * 4), _mm256_broadcast_sd(x2 + at + t),
                             f2);
      }
      _mm256_store_pd(dest + at, _mm256_mul_pd(f1, f2));
    }
  }
}

// Reads the first "model name" line of the Linux processor listing; where the file or the line is
// absent, the loop ends and the text is "unknown".
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The offset of 2 steps over the colon and the space after it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string CpuFlags() {
  // Fills the processor data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  const std::pair<const char*, bool> flags[] = {
      {"sse4.2", __builtin_cpu_supports("sse4.2")},
      {"avx", __builtin_cpu_supports("avx")},
      {"avx2", __builtin_cpu_supports("avx2")},
      {"fma", __builtin_cpu_supports("fma")},
      {"avx512f", __builtin_cpu_supports("avx512f")},
  };
  std::string present;
  for (const auto& flag : flags) {
    if (flag.second) present += (present.empty() ? "" : " ") + std::string(flag.first);
  }
  return present;
}

// One set of operands shared by all kernel rows at a given size. The fixed seed means that two
// sets of equal size hold the same numbers, so variants and thread counts are compared on
// identical input.
struct Inputs {
  explicit Inputs(int patterns)
      : a1(patterns, kRates), a2(patterns, kRates), dest(patterns, kRates), full(patterns, kRates) {
    std::mt19937 rng(17);
    Fill(a1, rng);
    Fill(a2, rng);
    Fill(dest, rng);
    tip1 = RandomTip(patterns, rng);
    tip2 = RandomTip(patterns, rng);
    counts.assign(patterns, 1);
    // Every seventh pattern counts three times, so the weights are not all equal in the summing
    // kernels.
    for (int i = 0; i < patterns; i += 7) counts[i] = 3;
    // The constant patterns come first, and info() passes the index of the last one: 1000 patterns
    // give 101 entries and a last index of 100.
    constantStates.assign(patterns / 10 + 1, 1);
  }
  ConditionalLikelihoodArray a1, a2, dest, full;
  Tip tip1, tip2;
  std::vector<double> p1 = Matrices(0.1), p2 = Matrices(0.03);
  std::vector<double> d1 = Matrices(0.2), d2 = Matrices(0.3);
  std::vector<int> counts, constantStates;
  double freqs[4] = {0.3, 0.2, 0.2, 0.3};
  // Four categories of 0.2 and the invariable share of 0.2 in model() add up to 1.
  double weights[kRates] = {0.2, 0.2, 0.2, 0.2};
  tovek::SiteModel model() const { return {freqs, weights, 0.2, true}; }
  tovek::PatternInfo info() const {
    return {counts.data(), static_cast<int>(constantStates.size()) - 1, constantStates.data()};
  }
};

struct Row {
  std::string kernel;
  std::function<void(Inputs&)> call;
};

// Collects results of the summing kernels; printing it at the end keeps their work in use.
double sink = 0.0;

// The order of the rows matters, because main picks rows for the thread figures by index. A row
// inserted before the last one shifts those choices.
std::vector<Row> KernelRows() {
  using namespace tovek;
  return {
      {"CombineInternalInternal",
       [](Inputs& in) {
         CombineInternalInternal(in.dest, in.a1, in.p1.data(), in.a2, in.p2.data());
       }},
      {"CombineTipInternal",
       [](Inputs& in) {
         CombineTipInternal(in.dest, in.a1, in.p1.data(), in.tip1.data(), in.p2.data());
       }},
      {"CombineTipTip",
       [](Inputs& in) {
         CombineTipTip(in.dest, in.tip1.data(), in.p1.data(), in.tip2.data(), in.p2.data());
       }},
      {"CombineAtNodeInternal",
       [](Inputs& in) { CombineAtNodeInternal(in.full, in.a1, in.a2, in.p1.data()); }},
      {"CombineAtNodeTip",
       [](Inputs& in) { CombineAtNodeTip(in.full, in.a1, in.tip1.data(), in.p1.data()); }},
      {"Rescale (nothing to do)", [](Inputs& in) { Rescale(in.a1); }},
      {"SumSiteLikelihoodsInternal",
       [](Inputs& in) {
         sink += SumSiteLikelihoodsInternal(in.a1, in.a2, in.p1.data(), in.model(), in.info());
       }},
      {"SumSiteLikelihoodsTip",
       [](Inputs& in) {
         sink += SumSiteLikelihoodsTip(in.a1, in.tip1.data(), in.p1.data(), in.model(), in.info());
       }},
      {"BranchDerivativesInternal",
       [](Inputs& in) {
         sink += BranchDerivativesInternal(in.a1, in.a2, in.p1.data(), in.d1.data(), in.d2.data(),
                                           in.model(), in.info())
                     .first;
       }},
      {"BranchDerivativesTip",
       [](Inputs& in) {
         sink += BranchDerivativesTip(in.a1, in.tip1.data(), in.p1.data(), in.d1.data(),
                                      in.d2.data(), in.model(), in.info())
                     .first;
       }},
  };
}

// The reference loops and the best variant's CombineInternalInternal on one thread, timed in turn
// within every repetition, so that a change of load on a shared machine touches all three alike.
void ReferenceRows(Inputs& in, int patterns, int repetitions) {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Avx2Combine loads these with aligned instructions, hence the 32-byte alignment. They hold the
  // transposes of p1 and p2, since that loop wants columns next to each other in memory.
  alignas(32) double t1[kRates * 16], t2[kRates * 16];
  for (int r = 0; r < kRates; ++r) {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        t1[r * 16 + b * 4 + a] = in.p1[r * 16 + a * 4 + b];
        t2[r * 16 + b * 4 + a] = in.p2[r * 16 + a * 4 + b];
      }
    }
  }
  // Both reference loops are serial, so the library kernel is held to one thread as well; the old
  // team size is put back after the timings.
  const int team = omp_get_max_threads();
  omp_set_num_threads(1);
  double scalar = 1e300, reference = 1e300, ours = 1e300;
  for (int rep = 0; rep < repetitions; ++rep) {
    // One repetition is requested per call and the minimum is taken here, which lets the three
    // loops alternate instead of running one after the other.
    scalar = std::min(scalar, NsPerPattern(patterns, 1, [&] {
      ScalarCombine(in.dest.values, in.a1.values, in.p1.data(), in.a2.values, in.p2.data(),
                    patterns);
    }));
    // Without AVX2 and FMA the minimum stays at 1e300, so the printing below repeats this
    // condition.
    if (avx2) {
      reference = std::min(reference, NsPerPattern(patterns, 1, [&] {
        Avx2Combine(in.dest.values, in.a1.values, t1, in.a2.values, t2, patterns);
      }));
    }
    ours = std::min(ours, NsPerPattern(patterns, 1, [&] {
      tovek::CombineInternalInternal(in.dest, in.a1, in.p1.data(), in.a2, in.p2.data());
    }));
  }
  omp_set_num_threads(team);
  std::printf("  timed in turn, 1 thread:\n");
  std::printf("  %-28s %10.2f\n", "reference scalar loop", scalar);
  if (avx2) std::printf("  %-28s %10.2f\n", "reference AVX2 loop", reference);
  std::printf("  %-28s %10.2f  (%s)\n", "CombineInternalInternal", ours,
              tovek::KernelVariantName(tovek::ActiveKernelVariant()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int team = omp_get_max_threads();
  std::printf("cpu: %s\n", CpuModel().c_str());
  std::printf("flags: %s\n", CpuFlags().c_str());
  std::printf("cores: %u online, OpenMP team %d\n", std::thread::hardware_concurrency(), team);
  std::printf("categories: %d; ns per pattern, best of %d\n", kRates, repetitions);

  const std::string only = argc > 2 ? argv[2] : "";
  const std::vector<tovek::KernelVariant> variants = tovek::AvailableKernelVariants();
  // An array holds 16 doubles per pattern, so 1000 patterns take 128 kB and 200,000 take 25.6 MB.
  // NsPerPattern makes 4000 and 20 calls per repetition for them, after one untimed call.
  for (int patterns : {1000, 200000}) {
    if (only == "threads") break;
    Inputs in(patterns);
    std::printf("\npatterns %d\n  %-28s", patterns, "kernel");
    // With a team of one, the second column would repeat the first and is left out.
    std::vector<int> threadCounts{1};
    if (team > 1) threadCounts.push_back(team);
    for (tovek::KernelVariant v : variants) {
      for (int threads : threadCounts) {
        std::printf(" %10s",
                    (tovek::KernelVariantName(v) + "/" + std::to_string(threads) + "t").c_str());
      }
    }
    std::printf("\n");
    for (const Row& row : KernelRows()) {
      std::printf("  %-28s", row.kernel.c_str());
      for (tovek::KernelVariant v : variants) {
        // The variant is a process-wide choice, so it is set before the timings of its columns, in
        // the same order as the headings above.
        tovek::SelectKernelVariant(v);
        for (int threads : threadCounts) {
          omp_set_num_threads(threads);
          std::printf(" %10.2f", NsPerPattern(patterns, repetitions, [&] { row.call(in); }));
          std::fflush(stdout);
        }
      }
      std::printf("\n");
    }
    omp_set_num_threads(team);
    // ReferenceRows uses whichever variant is active, so the last one in the list is selected
    // again here.
    tovek::SelectKernelVariant(variants.back());
    ReferenceRows(in, patterns, repetitions);
  }
  // With the "threads" argument the loop above leaves at once, and this is then the line that
  // chooses the variant for the scaling figures.
  tovek::SelectKernelVariant(variants.back());

  // Thread scaling of the parallel kernels, and a small loop that must not get slower with threads.
  const std::vector<Row> rows = KernelRows();
  // These are CombineInternalInternal, CombineTipInternal, BranchDerivativesInternal and
  // BranchDerivativesTip in the list of KernelRows.
  const int parallelRows[] = {0, 1, 8, 9};
  for (int patterns : {100000, 500}) {
    if (only == "tables") break;
    Inputs in(patterns);
    std::vector<int> threadCounts{1, 2, 4, 8};
    // The intermediate sizes are used for the large input on a team of at least eight. A team of 6
    // gives 1 and 6, a team of 16 gives 1, 2, 4, 8 and 16, and 500 patterns give 1 and the whole
    // team.
    if (patterns < 1000 || team < 8) threadCounts = {1};
    if (team > 1 && team != 8) threadCounts.push_back(team);
    std::printf("\nthreads at %d patterns (%s): ns per pattern, speedup\n", patterns,
                tovek::KernelVariantName(tovek::ActiveKernelVariant()).c_str());
    for (int row : parallelRows) {
      std::printf("  %-28s", rows[row].kernel.c_str());
      double single = 0.0;
      for (int threads : threadCounts) {
        omp_set_num_threads(threads);
        const double ns = NsPerPattern(patterns, repetitions, [&] { rows[row].call(in); });
        // One thread comes first in each list, so the base of the speedup is known before it is
        // used: 8 ns alone and 2 ns on a team print as x4.00.
        if (threads == 1) single = ns;
        std::printf("  %dt %7.2f x%-5.2f", threads, ns, single / ns);
      }
      std::printf("\n");
    }
    omp_set_num_threads(team);
  }

  std::printf("\n(checksum %g)\n", sink);
  return 0;
}
