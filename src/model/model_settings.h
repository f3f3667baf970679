#ifndef TOVEK_MODEL_MODEL_SETTINGS_H
#define TOVEK_MODEL_MODEL_SETTINGS_H

#include <string>

namespace tovek {

// The run-wide kind of substitution model. Filled once from the configuration by the parsers
// below, then read by every Model; only the "given" flags and maxInvariant change later.
struct ModelSettings {
  int stateCount = 4;
  int rateCount = 6;
  int numratecats = 4;
  bool equalFrequencies = false;
  bool empiricalFrequencies = false;
  bool fixedFrequencies = false;
  bool fixedRates = false;
  bool flexRates = false;
  bool fixedInvariant = false;
  bool fixedAlpha = false;
  bool invariantSites = true;
  // Parts of a model supplied by the starting condition file.
  bool ratesGiven = false;
  bool frequenciesGiven = false;
  bool alphaGiven = false;
  bool flexGiven = false;
  bool invariantGiven = false;
  // Upper bound of the proportion of invariable sites: the share of constant characters.
  double maxInvariant = 0.0;

  // Each compares the whole configuration string (case-sensitive) and raises ErrorException on an
  // unknown value or a contradictory combination. Called in this order.
  void ParseStateFrequencies(const std::string& value);
  void ParseRateMatrix(const std::string& value);
  void ParseInvariantSites(const std::string& value);
  void ParseRateHetModel(const std::string& value);
  void SetCategoryCount(int n);
};

// The one record of the process.
ModelSettings& modelSettings();
// Back to the initial values (before a configuration is read; tests).
void ResetModelSettings();

}  // namespace tovek

#endif
