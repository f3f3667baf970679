#include "likelihood/engine.h"

#include "data/data_matrix.h"

namespace tovek {

LikelihoodEngine::LikelihoodEngine(const HKYData& data, const MemoryPlan& plan)
    : data_(data),
      pool_(plan.rateCount, plan.arrayCount, plan.holderCount, plan.patternCount, plan.memLevel),
      evaluator_(pool_, data),
      branchSource_(*this),
      optimizer_(branchSource_) {}

std::unique_ptr<LikelihoodEngine> LikelihoodEngine::Create(const VornConfig& config,
                                                           const HKYData& data,
                                                           int populationSize) {
  const MemoryPlan plan = ComputeMemoryLevel(config, data, populationSize);
  return std::make_unique<LikelihoodEngine>(data, plan);
}

LikelihoodEngine::~LikelihoodEngine() = default;

}  // namespace tovek
