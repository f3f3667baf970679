#ifndef TOVEK_SEARCH_TERMINATION_H
#define TOVEK_SEARCH_TERMINATION_H

#include <cstdint>

namespace tovek {

class Adaptation;

// The generations without a significant topological improvement that the convergence rule waits
// for: genthreshfortopoterm, or with perTaxon above 0 the smaller of that and perTaxon generations
// per taxon (rounded up).
int TopologyStopThreshold(int genthreshfortopoterm, double perTaxon, int taxonCount);

// The convergence rule, tested at interval ends when enforcetermconditions is on: no significant
// topology change (or precision reduction) for more than genthreshfortopoterm generations (or no
// topology mutations at all), recent improvement below scorethreshforterm, and the final
// precision reached. Prints the termination messages and returns true when the search is done.
bool ConvergenceReached(int generation, int lastTopoImprovement, int lastPrecisionReduction,
                        int genthreshfortopoterm, double scorethreshforterm,
                        const Adaptation& adaptation);

// True, with its message, when less than the reserve for the final optimization and output is
// left of stoptime seconds after elapsedSeconds of search.
bool TimeLimitReached(int stoptime, int64_t elapsedSeconds);

}  // namespace tovek

#endif
