// How many conditional likelihood arrays the memory budget holds, and which memory level that
// gives.
#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/logger.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "likelihood/pool.h"
#include "model/model_settings.h"

namespace tovek {

MemoryThresholds ComputeMemoryThresholds(int taxonCount, int populationSize) {
  const long long internal = taxonCount - 2;
  const long long p = populationSize;
  MemoryThresholds t;
  t.level0 = 2 * internal * p;
  t.level1 = internal + 2 * p + internal * p;
  t.level2 = 2 * internal + 2 * p;
  t.level3 = static_cast<long long>(1.5 * static_cast<double>(internal) - 2.0 +
                                    2.0 * static_cast<double>(p));
  return t;
}

MemoryPlan ComputeMemoryLevel(double availableMemory, double megsCLAMemory, int taxonCount,
                              int patternCount, int rateCount, int populationSize) {
  ScreenLogger& screen = Screen();
  double megs;
  if (availableMemory > 0.0) {
    screen.Print("\nTotal system memory specified as %.1f megs", availableMemory);
    megs = 0.8 * availableMemory;
  } else {
    screen.Print("\nMemory to be used for conditional likelihood arrays specified as %.1f megs",
                 megsCLAMemory);
    megs = megsCLAMemory;
  }

  // Bytes of one array: 4 states x C categories of doubles plus one int per pattern.
  const long long patterns = patternCount;
  const long long bytes = (patterns + 8 * patterns * rateCount) * 4;
  const MemoryThresholds t = ComputeMemoryThresholds(taxonCount, populationSize);
  // Without patterns an array costs nothing, so any budget holds everything.
  const long long fitting =
      bytes > 0 ? static_cast<long long>(megs * 1048576.0 / static_cast<double>(bytes)) : t.level0;

  int level = -1;
  if (fitting >= t.level0) {
    level = 0;
  } else if (fitting >= t.level1) {
    level = 1;
  } else if (fitting >= t.level2) {
    level = 2;
  } else if (fitting >= t.level3) {
    level = 3;
  }
  const long long internal = taxonCount - 2;
  long long arrays = level == 0 ? 3 * internal * populationSize : fitting;
  if (arrays < 0) arrays = 0;

  screen.SetPrecision(4);
  screen.Print(
      "allocating memory...\nusing %.1f megs for conditional likelihood arrays.  Memlevel= %d",
      static_cast<double>(bytes) * static_cast<double>(arrays) / 1048576.0, level);
  screen.Print("For this dataset:");
  const double m = static_cast<double>(bytes) / 1048576.0;
  const double need0 = std::ceil(m * static_cast<double>(t.level0));
  const double need1 = std::ceil(m * static_cast<double>(t.level1));
  const double need2 = std::ceil(m * static_cast<double>(t.level2));
  const double need3 = std::ceil(m * static_cast<double>(t.level3));
  screen.Print("level 0: >= %.0f megs", need0);
  // Each level's range from its smallest budget up; a level narrower than a megabyte starts
  // where it ends.
  screen.Print("level 1: %.0f megs to %.0f megs", std::min(need1, need0 - 1), need0 - 1);
  screen.Print("level 2: %.0f megs to %.0f megs", std::min(need2, need1 - 1), need1 - 1);
  screen.Print("level 3: %.0f megs to %.0f megs", std::min(need3, need2 - 1), need2 - 1);
  screen.Print("not enough mem: <= %.0f megs\n", need3 - 1);

  if (level == -1) {
    // The budget comes from availablememory whenever that is set, so that is the key to raise.
    throw ErrorException("Not enough memory specified in config file (%s)!",
                         availableMemory > 0.0 ? "availablememory" : "megsclamemory");
  }

  MemoryPlan plan;
  plan.memLevel = level;
  plan.arrayCount = static_cast<int>(arrays);
  plan.holderCount = static_cast<int>(6 * internal * populationSize);
  plan.rateCount = rateCount;
  plan.patternCount = patternCount;
  return plan;
}

MemoryPlan ComputeMemoryLevel(const VornConfig& config, const HKYData& data, int populationSize) {
  return ComputeMemoryLevel(config.availablememory, config.megsclamemory, data.TaxonCount(),
                            data.ColumnCount(), modelSettings().numratecats, populationSize);
}

}  // namespace tovek
