// Building the branch sum table and taking Newton-step derivatives from it: the bookkeeping, the
// projections of the eigensystem and the parallel drivers; the per-pattern loops live in the
// variant files.
#include "likelihood/sum_table.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/bounds.h"
#include "base/error.h"
#include "likelihood/kernel_tuning.h"
#include "likelihood/kernel_variants.h"
#include "model/model.h"

namespace tovek {

namespace {

// 0 means no override: each call then uses its own default minimum.
int minPatternsOverride = 0;

int ThreadCount(int patterns, int defaultMinimum, int units) {
  return kernels::TeamSize(patterns, minPatternsOverride > 0 ? minPatternsOverride : defaultMinimum,
                           units);
}

const sumtable::Variant& ActiveVariant() {
  return ActiveKernelVariant() == KernelVariant::kAvx2 ? sumtable::kAvx2 : sumtable::kPortable;
}

// The eigenvalue whose term does not depend on t (the rate matrix's zero), and the other three in
// increasing index order.
void SplitEigenvalues(const EigenModel& model, int* zero, int* others) {
  // The zero eigenvalue may come out of the numerical decomposition as a tiny non-zero number, so
  // the smallest magnitude is taken instead of testing for 0. Values {-1.2, 0, -0.8, -2} give zero
  // = 1 and others = {0, 2, 3}.
  int z = 0;
  for (int k = 1; k < 4; ++k) {
    if (std::fabs(model.eigenvalues[k]) < std::fabs(model.eigenvalues[z])) z = k;
  }
  *zero = z;
  int n = 0;
  for (int k = 0; k < 4; ++k) {
    if (k != z) others[n++] = k;
  }
}

// The eigensystem folded into the two sides' projections. The zero eigenvalue's right vector is
// constant and its left vector proportional to pi, so its term is taken as pi_s x pi_t exactly.
void FillProjections(const EigenModel& model, const int* others, sumtable::BuildArgs& args) {
  // Slot 0 of each row holds the constant term and slots 1 to 3 follow the order of others, the
  // same order as exponents_. The frequency multiplies only the near side in those three slots, so
  // it enters each product once.
  for (int s = 0; s < 4; ++s) {
    args.nearRows[4 * s] = model.freqs[s];
    args.farColumns[4 * s] = model.freqs[s];
    for (int j = 0; j < 3; ++j) {
      args.nearRows[4 * s + 1 + j] = model.freqs[s] * model.vectors[s * 4 + others[j]];
      args.farColumns[4 * s + 1 + j] = model.inverseVectors[others[j] * 4 + s];
    }
  }
  double frequencySums[16];
  kernels::BuildFrequencySums(model.freqs, frequencySums);
  for (int set = 0; set < 16; ++set) {
    double* v = args.tipVectors + 4 * set;
    // This stands before the test for set 15, whose early continue would otherwise leave its
    // invariable-site entry unset.
    args.invariable[set] = model.invariantSites ? model.pinv * frequencySums[set] : 0.0;
    if (set == 15) {
      // Any state: the factor through the branch is exactly 1 for every length.
      v[0] = 1.0;
      v[1] = v[2] = v[3] = 0.0;
      continue;
    }
    // A set is a bit mask of states: set 5 holds states 0 and 2, so v[0] is the sum of their
    // frequencies and the other slots add the inverse-vector entries for t = 0 and t = 2.
    v[0] = frequencySums[set];
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int t = 0; t < 4; ++t) {
        if (set & (1 << t)) sum += model.inverseVectors[others[j] * 4 + t];
      }
      v[1 + j] = sum;
    }
  }
  for (int r = 0; r < model.rates; ++r) args.weights[r] = model.weights[r];
}

// Work is split by whole groups, so no two threads write to the same part of the table.
void RunBuild(const sumtable::BuildArgs& args, int patterns) {
  const sumtable::Variant& variant = ActiveVariant();
  const int threads = ThreadCount(patterns, kMinPatternsPerThreadSumTableBuild, args.groups);
  if (threads == 1) {
    variant.build(args, 0, args.groups);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    // The runtime may grant fewer threads than requested, so the ranges come from the actual team.
    // Ten groups over four threads give 0-2, 2-5, 5-7 and 7-10, end excluded; the product is
    // formed in 64 bits so that it cannot overflow.
    const int team = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const int begin = static_cast<int>(static_cast<long long>(args.groups) * t / team);
    const int end = static_cast<int>(static_cast<long long>(args.groups) * (t + 1) / team);
    if (begin < end) variant.build(args, begin, end);
  }
}

}  // namespace

// The result is a snapshot: after the eigensystem is brought up to date everything is copied, so
// later changes to the model do not reach it.
EigenModel EigenModel::Of(Model& model) {
  model.PrepareEigensystem();
  EigenModel m;
  std::memcpy(m.eigenvalues, model.eigenvalues(), sizeof m.eigenvalues);
  std::memcpy(m.vectors, model.eigenvectors(), sizeof m.vectors);
  std::memcpy(m.inverseVectors, model.inverseEigenvectors(), sizeof m.inverseVectors);
  std::memcpy(m.freqs, model.frequencies(), sizeof m.freqs);
  m.rates = model.numratecats();
  for (int r = 0; r < m.rates; ++r) {
    m.timeFactors[r] = model.EffectiveTimeFactor(r);
    m.weights[r] = model.categoryProportions()[r];
  }
  m.pinv = model.proportionInvariant();
  m.invariantSites = model.kind().invariantSites;
  return m;
}

BranchSumTable::~BranchSumTable() {
  kernels::ReleaseAligned(table_, capacity_);
  kernels::ReleaseAligned(index_, indexCapacity_);
  kernels::ReleaseAligned(blockSums_, blockSumCapacity_);
}

sumtable::BuildArgs BranchSumTable::Prepare(const ConditionalLikelihoodArray& nearSide,
                                            const EigenModel& model,
                                            const PatternInfo& patterns) {
  // Cleared first, so that an exception further down leaves a table that Derivatives refuses to
  // use.
  built_ = false;
  if (model.rates != nearSide.rateCount || model.rates < 1 || model.rates > kMaxRateCategories) {
    throw std::logic_error(Format("BranchSumTable: a model of %d categories for arrays of %d",
                                  model.rates, nearSide.rateCount));
  }
  const int S = nearSide.patternCount;
  // The extra kLanes entries leave room for the padding of the last group.
  kernels::ReserveAligned(index_, indexCapacity_, static_cast<std::size_t>(S) + sumtable::kLanes);
  int used = 0;
  // Patterns keep their data order; the AVX2 build relies on this to tell from a group's first
  // pattern whether it can contain constant ones.
  for (int i = 0; i < S; ++i) {
    if (patterns.counts[i] != 0) index_[used++] = i;
  }
  used_ = used;
  // Rounded up to whole groups: 10 used patterns make 3 groups, and slots 10 and 11 are marked -1.
  groups_ = (used + sumtable::kLanes - 1) / sumtable::kLanes;
  for (int k = used; k < groups_ * sumtable::kLanes; ++k) index_[k] = -1;
  rates_ = model.rates;
  // With 4 rate categories a group takes (2 + 12) x 4 = 56 doubles.
  kernels::ReserveAligned(table_, capacity_,
                          static_cast<std::size_t>(groups_) * sumtable::GroupStride(rates_));
  int zero, others[3];
  SplitEigenvalues(model, &zero, others);
  for (int r = 0; r < rates_; ++r) {
    for (int j = 0; j < 3; ++j) {
      exponents_[r * 3 + j] = model.eigenvalues[others[j]] * model.timeFactors[r];
    }
  }
  // Zero initialization leaves farValues null, which marks a tip to the build; BuildInternal fills
  // it in afterwards. The pointers refer to this table's buffers and the caller's arrays, so the
  // inputs serve only the build that follows.
  sumtable::BuildArgs args{};
  FillProjections(model, others, args);
  args.table = table_;
  args.index = index_;
  args.groups = groups_;
  args.rates = rates_;
  args.nearValues = nearSide.values;
  args.nearUnderflow = nearSide.underflowMult;
  args.counts = patterns.counts;
  args.lastConstantPattern = patterns.lastConstantPattern;
  args.constantStates = patterns.constantStates;
  return args;
}

void BranchSumTable::BuildInternal(const ConditionalLikelihoodArray& nearSide,
                                   const ConditionalLikelihoodArray& farNode,
                                   const EigenModel& model, const PatternInfo& patterns) {
  // Checked before Prepare, so a mismatch leaves an earlier table as it was.
  if (farNode.patternCount != nearSide.patternCount || farNode.rateCount != nearSide.rateCount) {
    throw std::logic_error("BranchSumTable: the two sides have different shapes");
  }
  sumtable::BuildArgs args = Prepare(nearSide, model, patterns);
  args.farValues = farNode.values;
  args.farUnderflow = farNode.underflowMult;
  RunBuild(args, used_);
  built_ = true;
}

void BranchSumTable::BuildTip(const ConditionalLikelihoodArray& nearSide, TipData tip,
                              const EigenModel& model, const PatternInfo& patterns) {
  sumtable::BuildArgs args = Prepare(nearSide, model, patterns);
  args.tip = tip;
  RunBuild(args, used_);
  built_ = true;
}

BranchDerivatives BranchSumTable::Derivatives(double t) {
  if (!built_) throw std::logic_error("BranchSumTable: derivatives asked of an unbuilt table");
  const int terms = 3 * rates_;
  double e0[kMaxRateCategories * 3], e1[kMaxRateCategories * 3], e2[kMaxRateCategories * 3];
  for (int m = 0; m < terms; ++m) {
    const double a = exponents_[m];
    // Each derivative of exp(a t) with respect to t brings down another factor a, so one
    // exponential per term yields all three values.
    e0[m] = std::exp(a * t);
    e1[m] = a * e0[m];
    e2[m] = a * e1[m];
  }
  const int blocks = (groups_ + sumtable::kBlockGroups - 1) / sumtable::kBlockGroups;
  // With no pattern of non-zero count there is nothing to sum, and both derivatives are 0.
  if (blocks == 0) return {0.0, 0.0};
  kernels::ReserveAligned(blockSums_, blockSumCapacity_, static_cast<std::size_t>(blocks) * 2);
  // The step functions add into their block's pair of sums, so values from the previous call must
  // be cleared.
  std::memset(blockSums_, 0, static_cast<std::size_t>(blocks) * 2 * sizeof(double));
  const std::size_t tableBytes =
      static_cast<std::size_t>(groups_) * sumtable::GroupStride(rates_) * sizeof(double);
  const sumtable::StepArgs args{
      table_, groups_, rates_, e0, e1, e2, tableBytes >= kSumTablePrefetchBytes};
  const sumtable::Variant& variant = ActiveVariant();
  // The unit of work is a block, not a group: 130 groups form blocks of 64, 64 and 2. One thread
  // computes a whole block and writes only that block's pair of sums.
  const int threads = ThreadCount(used_, kMinPatternsPerThreadNewtonStep, blocks);
  if (threads == 1) {
    variant.step(args, 0, blocks, blockSums_);
  } else {
    double* sums = blockSums_;
#pragma omp parallel num_threads(threads)
    {
      const int team = omp_get_num_threads();
      const int th = omp_get_thread_num();
      const int begin = static_cast<int>(static_cast<long long>(blocks) * th / team);
      const int end = static_cast<int>(static_cast<long long>(blocks) * (th + 1) / team);
      if (begin < end) variant.step(args, begin, end, sums);
    }
  }
  // Added serially after the threads have joined; an OpenMP reduction would combine partial sums
  // in an unspecified order and could change the rounding.
  double first = 0.0, second = 0.0;
  for (int b = 0; b < blocks; ++b) {
    first += blockSums_[2 * b];
    second += blockSums_[2 * b + 1];
  }
  return {first, second};
}

void SetSumTableMinPatternsPerThread(int patterns) {
  // Negative values are treated like 0. The setting is shared by all tables and has no lock, so it
  // should not be changed while a build or step is running.
  minPatternsOverride = patterns > 0 ? patterns : 0;
}

}  // namespace tovek
