/*
 * Wires the pool, evaluator, branch source and optimizer into one engine, on a pool of its own or
 * on another engine's.
 */
#include "likelihood/engine.h"

#include "data/data_matrix.h"

namespace tovek {

// ownPool_ is declared before pool_, so the pool exists when pool_ and evaluator_ bind to it.
LikelihoodEngine::LikelihoodEngine(const HKYData& data, const MemoryPlan& plan)
    : data_(data),
      ownPool_(std::make_unique<ConditionalLikelihoodPool>(
          plan.rateCount, plan.arrayCount, plan.holderCount, plan.patternCount, plan.memLevel)),
      pool_(*ownPool_),
      evaluator_(pool_, data),
      branchSource_(*this),
      optimizer_(branchSource_) {}

// The engine that owns the pool must outlive this one.
LikelihoodEngine::LikelihoodEngine(LikelihoodEngine& shared)
    : data_(shared.data_),
      pool_(shared.pool_),
      evaluator_(pool_, data_),
      branchSource_(*this),
      optimizer_(branchSource_) {
  // Copied by value, so a later lowering in one engine does not reach the other.
  evaluator_.rescaleThreshold() = shared.evaluator_.rescaleThreshold();
  optimizer_.SetRejectionScore(shared.optimizer_.rejectionScore());
}

std::unique_ptr<LikelihoodEngine> LikelihoodEngine::Create(const VornConfig& config,
                                                           const HKYData& data,
                                                           int populationSize) {
  const MemoryPlan plan = ComputeMemoryLevel(config, data, populationSize);
  return std::make_unique<LikelihoodEngine>(data, plan);
}

LikelihoodEngine::~LikelihoodEngine() = default;

}  // namespace tovek
