#include "likelihood/engine.h"

#include "base/bounds.h"
#include "data/data_matrix.h"
#include "likelihood/branch_optimization.h"

namespace tovek {

namespace {
LikelihoodEngine* installedEngine = nullptr;
}  // namespace

LikelihoodEngine::LikelihoodEngine(const HKYData& data, const MemoryPlan& plan)
    : data_(data),
      pool_(plan.rateCount, plan.arrayCount, plan.holderCount, plan.patternCount, plan.memLevel),
      evaluator_(pool_, data) {}

std::unique_ptr<LikelihoodEngine> LikelihoodEngine::Create(const VornConfig& config,
                                                           const HKYData& data,
                                                           int populationSize) {
  const MemoryPlan plan = ComputeMemoryLevel(config, data, populationSize);
  auto engine = std::make_unique<LikelihoodEngine>(data, plan);
  rescaleThreshold = kInitialRescaleThreshold;
  return engine;
}

LikelihoodEngine::~LikelihoodEngine() { Uninstall(); }

void LikelihoodEngine::Install() {
  installedEngine = this;
  InstallArrayHolderPool(this);
}

void LikelihoodEngine::Uninstall() {
  if (installedEngine != this) return;
  installedEngine = nullptr;
  if (InstalledArrayHolderPool() == this) InstallArrayHolderPool(nullptr);
}

LikelihoodEngine* LikelihoodEngine::Installed() { return installedEngine; }

void LikelihoodEngine::OptimizeAroundChange(Tree& tree, TreeNode* node, TreeNode* second,
                                            double precision) {
  InstalledBranchOptimizer().OptimizeAroundChange(tree, node, second, precision);
}

}  // namespace tovek
