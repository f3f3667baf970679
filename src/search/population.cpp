/*
 * Keeps topology groups as index lists ended by -1, and creates and tears down the population with
 * its clock.
 */
#include "search/population.h"

#include <ctime>
#include <limits>

namespace tovek {

void TopologyGroup::Reset(int room) {
  capacity = room;
  // One slot more than asked for, so the end mark still fits when the group is full: room 3 gives
  // four slots, all -1 at first.
  members.assign(static_cast<size_t>(room) + 1, -1);
  count = 0;
  cursor = 0;
}

void TopologyGroup::Add(int individual) {
  if (count >= capacity) {
    capacity += kGroupGrowth;
    members.resize(static_cast<size_t>(capacity) + 1, -1);
  }
  members[count++] = individual;
  members[count] = -1;
}

Population::Population()
    : bestScore(std::numeric_limits<double>::lowest()),
      startTime(static_cast<int64_t>(std::time(nullptr))) {
  now = startTime;
}

Population::~Population() {
  // Trees and models first, then the files, then the arrays the trees named.
  current.clear();
  next.clear();
  freeTrees.clear();
  output.reset();
  workerEngines.clear();
  engine.reset();
}

int64_t Population::ElapsedSeconds() {
  now = static_cast<int64_t>(std::time(nullptr));
  return now - startTime;
}

}  // namespace tovek
