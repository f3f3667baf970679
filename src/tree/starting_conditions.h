#ifndef TOVEK_TREE_STARTING_CONDITIONS_H
#define TOVEK_TREE_STARTING_CONDITIONS_H

#include <string>

#include "base/random.h"
#include "tree/individual.h"

namespace tovek {

class ConstraintSet;
class HKYData;

// Sets the individual's model and tree from one line of a starting condition file: optional model
// items (a letter followed by numbers: r rates, b frequencies, a alpha, p invariable proportion,
// f flex rates and proportions, n nothing) and then optionally a tree description. The first line
// decides for the whole file whether lines hold a model part, a tree part and named taxa. Without
// a tree the individual gets a random tree.
//
// Line ends are LF, CR or CR LF. Lines that are empty or hold only blanks are not starting
// conditions: they are passed over everywhere, so the first line is the first non-blank one and
// line k is the k-th non-blank one, counted from 0; an index past the last line wraps around to
// the top (lineIndex modulo the number of lines).
//
// checkpointMode: the file is a population checkpoint; its first line is a header, every further
// line holds a model and a numbered tree, the wrap-around runs over those lines only, and nothing
// is reported.
//
// Raises ErrorException, naming the file, for every problem; the individual then keeps whatever
// was set before the problem. Sets the "given" flags of the model settings for every model part
// it reads.
void ReadStartingConditions(Individual& individual, const std::string& path, int lineIndex,
                            const HKYData& data, bool checkpointMode, ConstraintSet* constraints,
                            RandomGenerator& random);

}  // namespace tovek

#endif
