#ifndef TOVEK_LIKELIHOOD_KERNELS_H
#define TOVEK_LIKELIHOOD_KERNELS_H

#include <string>
#include <vector>

#include "likelihood/cl_array.h"

// Per-pattern arithmetic of the likelihood engine. Transition matrices are C blocks of 16 doubles,
// category r at r x 16, P[a][b] at a x 4 + b (a at the end whose array is being built). The number
// of patterns and categories comes from the arrays, which must all agree.
namespace tovek {

// A tip's compact encoding: per pattern a byte 0..3 (known state), 254 or 253 followed by two or
// three state indices, or 252 (any state); offsets[i] is where pattern i's entry starts.
struct TipData {
  const unsigned char* encoding;
  const int* offsets;
};

struct SiteModel {
  const double* freqs;       // four base frequencies
  const double* catWeights;  // C category weights, summing to 1 - pinv
  double pinv;               // proportion of invariable sites
  bool invariantSites;       // the run's models have a class of invariable sites
};

struct PatternInfo {
  const int* counts;          // weight of every pattern
  int lastConstantPattern;    // constant patterns are 0..lastConstantPattern; -1 for none
  const int* constantStates;  // state bits (A 1, C 2, G 4, T 8) of each constant pattern
};

struct BranchDerivatives {
  double first;
  double second;
};

void CombineInternalInternal(ConditionalLikelihoodArray& dest,
                             const ConditionalLikelihoodArray& array1, const double* matrices1,
                             const ConditionalLikelihoodArray& array2, const double* matrices2);
void CombineTipInternal(ConditionalLikelihoodArray& dest,
                        const ConditionalLikelihoodArray& internal, const double* internalMatrices,
                        TipData tip, const double* tipMatrices);
void CombineTipTip(ConditionalLikelihoodArray& dest, TipData tip1, const double* matrices1,
                   TipData tip2, const double* matrices2);
// Full arrays at a node: the node's two-sided array times the third neighbour's factor.
void CombineAtNodeInternal(ConditionalLikelihoodArray& dest,
                           const ConditionalLikelihoodArray& partial,
                           const ConditionalLikelihoodArray& third, const double* matrices);
void CombineAtNodeTip(ConditionalLikelihoodArray& dest, const ConditionalLikelihoodArray& partial,
                      TipData tip, const double* matrices);

// Scales up every pattern whose largest value is below 1e-5; raises EngineFailure (underflow) when
// one is below 1e-150.
void Rescale(ConditionalLikelihoodArray& array);

double SumSiteLikelihoodsInternal(const ConditionalLikelihoodArray& partial,
                                  const ConditionalLikelihoodArray& third, const double* matrices,
                                  const SiteModel& model, const PatternInfo& patterns);
double SumSiteLikelihoodsTip(const ConditionalLikelihoodArray& partial, TipData tip,
                             const double* matrices, const SiteModel& model,
                             const PatternInfo& patterns);

// First and second derivative of lnL with respect to the length of the branch between the near
// side and the far node; p, d1, d2 are the branch's matrices and their derivatives.
BranchDerivatives BranchDerivativesInternal(const ConditionalLikelihoodArray& nearSide,
                                            const ConditionalLikelihoodArray& farNode,
                                            const double* p, const double* d1, const double* d2,
                                            const SiteModel& model, const PatternInfo& patterns);
BranchDerivatives BranchDerivativesTip(const ConditionalLikelihoodArray& nearSide, TipData tip,
                                       const double* p, const double* d1, const double* d2,
                                       const SiteModel& model, const PatternInfo& patterns);

// Implementations of the kernels. The best one the processor supports is chosen at the first
// kernel call unless the environment variable TOVEK_KERNEL names another ("portable", "avx2").
enum class KernelVariant { kPortable, kAvx2 };

// Every variant compiled into the program, and those of them this processor can run.
std::vector<KernelVariant> BuiltKernelVariants();
std::vector<KernelVariant> AvailableKernelVariants();
std::string KernelVariantName(KernelVariant variant);
KernelVariant ActiveKernelVariant();
// Returns false (and changes nothing) when the processor cannot run the variant.
bool SelectKernelVariant(KernelVariant variant);

// Threads: a parallel kernel gives each thread at least this many patterns (its default depends
// on the kernel's cost per pattern); 0 restores the defaults. For tests and benchmarks.
void SetKernelMinPatternsPerThread(int patterns);

}  // namespace tovek

#endif
