#ifndef TOVEK_SEARCH_MEMBER_H
#define TOVEK_SEARCH_MEMBER_H

#include <cstdint>

#include "tree/individual.h"

namespace tovek {

// An individual of the population with the genetic algorithm's bookkeeping of one generation
// step: who its parent is, which topology group it belongs to, whether its parent's tree object
// went to it, and what its mutation did.
struct Member : Individual {
  // Bits of the mutation classes applied (kMutation* of mutation.h, model/model_mutation.h).
  uint32_t mutationType = 0;
  int32_t branchesChanged = 0;
  // This generation step handed the individual's tree object on, or chose it to reproduce.
  bool treeTaken = false;
  bool willReproduce = false;
  int32_t parentIndex = -1;
  int32_t topologyGroup = -1;
};

}  // namespace tovek

#endif
