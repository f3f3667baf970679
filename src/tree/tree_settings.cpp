/*
 * Gives every caller the same settings object, built on first use.
 */
#include "tree/tree_settings.h"

namespace tovek {

TreeSearchSettings& TreeSettings() {
  static TreeSearchSettings settings;
  return settings;
}

}  // namespace tovek
