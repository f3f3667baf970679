#ifndef TOVEK_TREE_TREE_SETTINGS_H
#define TOVEK_TREE_TREE_SETTINGS_H

namespace tovek {

// Process-wide copies of the configuration values that the tree operations read; the population
// sets them from the run settings before any search starts.
struct TreeSearchSettings {
  // Shape of the gamma multiplier of branch-length changes (larger: factors closer to 1).
  double gammashapebrlen = 1000.0;
  // Expected number of branches a branch-length mutation changes.
  double meanbrlenmuts = 5.0;
  // Weights of the history-based choice of rearrangements.
  double uniqueswapbias = 1.0;
  double distanceswapbias = 1.0;
};

TreeSearchSettings& TreeSettings();

}  // namespace tovek

#endif
