#ifndef TOVEK_LIKELIHOOD_SUM_TABLE_H
#define TOVEK_LIKELIHOOD_SUM_TABLE_H

#include <cstddef>

#include "base/bounds.h"
#include "likelihood/cl_array.h"
#include "likelihood/kernels.h"

namespace tovek {

class Model;

namespace sumtable {
struct BuildArgs;
}

// What the eigenbasis form of the site likelihood needs from a model: P_r(t) = V exp(lambda x
// timeFactors[r] x t) V^-1 for every category r.
struct EigenModel {
  double eigenvalues[4];
  double vectors[16];         // V row by row, the eigenvectors as columns
  double inverseVectors[16];  // V^-1 row by row
  double timeFactors[kMaxRateCategories];
  double weights[kMaxRateCategories];
  double freqs[4];
  double pinv = 0.0;
  bool invariantSites = false;
  int rates = 0;

  // The model's current eigensystem (brought up to date first) and site quantities.
  static EigenModel Of(Model& model);
};

// The derivatives of lnL with respect to the length t of one branch, precomputed so that a Newton
// step costs a few multiply-adds per pattern. For pattern i and category r the site likelihood is
//   L_i(t) = c_i + sum over r and the three non-zero eigenvalues k of A[i][r][k] exp(a_rk t),
//   A[i][r][k] = w_r (sum_s pi_s x[i][r][s] V[s][k]) (sum_t V^-1[k][t] y[i][r][t]),
// with a_rk = lambda_k x timeFactors[r], x the near-side array and y the far side (a tip's state
// indicator). c_i gathers the zero eigenvalue, whose term is constant, and the invariable-site
// term. Patterns of count 0 are left out. The table holds copies, so it stays valid while only
// this branch's length changes; it must be rebuilt when either side or the model changes.
class BranchSumTable {
 public:
  BranchSumTable() = default;
  ~BranchSumTable();
  BranchSumTable(const BranchSumTable&) = delete;
  BranchSumTable& operator=(const BranchSumTable&) = delete;

  // Raises EngineFailure (out of memory) when the storage cannot be had.
  void BuildInternal(const ConditionalLikelihoodArray& nearSide,
                     const ConditionalLikelihoodArray& farNode, const EigenModel& model,
                     const PatternInfo& patterns);
  void BuildTip(const ConditionalLikelihoodArray& nearSide, TipData tip, const EigenModel& model,
                const PatternInfo& patterns);

  // First and second derivative of lnL at branch length t, summed over patterns in fixed blocks
  // in pattern order, so the result does not depend on the number of threads.
  BranchDerivatives Derivatives(double t);

  bool built() const { return built_; }
  void Invalidate() { built_ = false; }
  // Patterns in the table (those of non-zero count).
  int patternCount() const { return used_; }

 private:
  // Sizes the table for the near side and returns the build inputs both kinds of far side share.
  sumtable::BuildArgs Prepare(const ConditionalLikelihoodArray& nearSide, const EigenModel& model,
                              const PatternInfo& patterns);

  double* table_ = nullptr;
  std::size_t capacity_ = 0;  // doubles
  int* index_ = nullptr;      // the data pattern of each table slot, -1 for padding
  std::size_t indexCapacity_ = 0;
  double* blockSums_ = nullptr;
  std::size_t blockSumCapacity_ = 0;
  int used_ = 0;
  int groups_ = 0;
  int rates_ = 0;
  double exponents_[kMaxRateCategories * 3] = {};  // a_rk, category after category
  bool built_ = false;
};

// Threads: a table build or a step gives each thread at least this many patterns; 0 restores the
// defaults. For tests and benchmarks.
void SetSumTableMinPatternsPerThread(int patterns);

namespace sumtable {

// Table layout: patterns in groups of kLanes; a group holds kLanes constants c_i, kLanes counts
// (as doubles), then for every category r and non-zero eigenvalue k the kLanes values A[i][r][k].
constexpr int kLanes = 4;
inline std::size_t GroupStride(int rates) {
  return static_cast<std::size_t>(2 + 3 * rates) * kLanes;
}
// Groups summed in order into one block sum; blocks are added in block order.
constexpr int kBlockGroups = 64;

// Build inputs, with the eigensystem folded into the per-side projections: the near side's row
// for state s is (pi_s, pi_s V[s][k1], pi_s V[s][k2], pi_s V[s][k3]), the far side's column for
// state t is (pi_t, V^-1[k1][t], V^-1[k2][t], V^-1[k3][t]), the k the non-zero eigenvalues.
struct BuildArgs {
  double* table;
  const int* index;
  int groups;
  int rates;
  const double* nearValues;
  const int* nearUnderflow;
  const double* farValues;  // internal far side, or null for a tip
  const int* farUnderflow;
  TipData tip;
  double nearRows[16];    // row s at 4s
  double farColumns[16];  // column t at 4t
  double tipVectors[64];  // the far side's four projections of each tip state set, set at 4 x set
  double weights[kMaxRateCategories];
  double invariable[16];  // pinv x frequency sum of each constant-state set (0 without +I)
  const int* counts;
  int lastConstantPattern;
  const int* constantStates;
};

struct StepArgs {
  const double* table;
  int groups;
  int rates;
  // exp(a t), a exp(a t) and a^2 exp(a t) of every category and non-zero eigenvalue.
  const double* e0;
  const double* e1;
  const double* e2;
  // The table is too large for the private caches: ask for it ahead of the loop.
  bool prefetch;
};

struct Variant {
  void (*build)(const BuildArgs& args, int groupBegin, int groupEnd);
  // Adds the two derivative sums of each block into sums[2b], sums[2b+1].
  void (*step)(const StepArgs& args, int blockBegin, int blockEnd, double* sums);
};

extern const Variant kPortable;
// Defined only in the file compiled for AVX2 and FMA; used only when the kernels run that variant.
extern const Variant kAvx2;

}  // namespace sumtable

}  // namespace tovek

#endif
