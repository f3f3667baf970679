/*
 * Decides when a search may end, either because it has converged or because its time is nearly
 * used up. TopologyStopThreshold gives the number of quiet generations that the convergence test
 * can wait for. The two tests keep no state of their own, and each prints its message just before
 * it returns true.
 */
#include "search/termination.h"

#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "search/adaptation.h"
#include "search/search_tuning.h"

namespace tovek {

int TopologyStopThreshold(int genthreshfortopoterm, double perTaxon, int taxonCount) {
  if (!(perTaxon > 0.0)) return genthreshfortopoterm;
  // 0.5 generations per taxon and 25 taxa give 12.5, rounded up to 13. The comparison is made in
  // double, so a huge product is never cast to int.
  const double scaled = std::ceil(perTaxon * taxonCount);
  return scaled < genthreshfortopoterm ? static_cast<int>(scaled) : genthreshfortopoterm;
}

bool ConvergenceReached(int generation, int lastTopoImprovement, int lastPrecisionReduction,
                        int genthreshfortopoterm, double scorethreshforterm,
                        const Adaptation& adaptation) {
  const int last = std::max(lastTopoImprovement, lastPrecisionReduction);
  const bool topologySettled =
      generation - last > genthreshfortopoterm || adaptation.topoProb == 0.0;
  // Written as a negated "less than" so that a NaN improvement does not count as converged.
  if (!topologySettled || !(adaptation.recentImprovement < scorethreshforterm) ||
      adaptation.precision != adaptation.minPrecision) {
    return false;
  }
  if (adaptation.topoProb > 0.0) {
    Screen().Print("Reached termination condition!\nlast topological improvement at gen %d",
                   lastTopoImprovement);
  } else {
    Screen().Print("Reached termination condition!\n");
  }
  Screen().Print("Improvement over last %d gen = %.5f", adaptation.StoredSpan(),
                 adaptation.recentImprovement);
  return true;
}

bool TimeLimitReached(int stoptime, int64_t elapsedSeconds) {
  // With a limit of 3600 seconds this turns true at 3481 elapsed, when 119 are left.
  if (static_cast<int64_t>(stoptime) - elapsedSeconds >= kTimeLimitReserveSeconds) return false;
  Screen().Print("time limit of %d seconds reached...", stoptime);
  return true;
}

}  // namespace tovek
