/*
 * Turns configuration strings into the flags and counts of one process-wide record, which each
 * model copies when it is built. The parsers depend on each other through that record: the flex
 * check reads the invariant-sites flag, and the category count is checked against what the
 * heterogeneity parser left behind. A rejected value throws before its parser has assigned
 * anything, so the record keeps its earlier contents.
 */
#include "model/model_settings.h"

#include "base/bounds.h"
#include "base/error.h"

namespace tovek {

ModelSettings& modelSettings() {
  static ModelSettings settings;
  return settings;
}

// Assigns into the existing object, so references already obtained from modelSettings() stay valid
// and see the initial values.
void ResetModelSettings() { modelSettings() = ModelSettings(); }

void ModelSettings::ParseStateFrequencies(const std::string& value) {
  if (value == "equal") {
    equalFrequencies = true;
    fixedFrequencies = true;
    empiricalFrequencies = false;
  } else if (value == "estimate") {
    equalFrequencies = false;
    fixedFrequencies = false;
    empiricalFrequencies = false;
  } else if (value == "empirical") {
    empiricalFrequencies = true;
    fixedFrequencies = true;
    equalFrequencies = false;
  } else if (value == "fixed") {
    fixedFrequencies = true;
    equalFrequencies = false;
    empiricalFrequencies = false;
  } else {
    throw ErrorException("Unknown setting for statefrequencies: %s", value.c_str());
  }
}

void ModelSettings::ParseRateMatrix(const std::string& value) {
  if (value == "6rate") {
    rateCount = 6;
  } else if (value == "2rate") {
    rateCount = 2;
  } else if (value == "1rate") {
    rateCount = 1;
  } else if (value == "fixed") {
    // The rate count is left alone, so it stays at 6 unless it was changed before.
    fixedRates = true;
  } else {
    throw ErrorException("Unknown setting for ratematrix: %s", value.c_str());
  }
}

void ModelSettings::ParseInvariantSites(const std::string& value) {
  if (value == "none") {
    invariantSites = false;
    fixedInvariant = false;
  } else if (value == "fixed") {
    invariantSites = true;
    fixedInvariant = true;
  } else if (value == "estimate") {
    invariantSites = true;
    fixedInvariant = false;
  } else {
    throw ErrorException("Unknown setting for proportioninvariant: %s", value.c_str());
  }
}

void ModelSettings::ParseRateHetModel(const std::string& value) {
  if (value == "gamma") {
    flexRates = false;
    fixedAlpha = false;
  } else if (value == "gammafixed") {
    flexRates = false;
    fixedAlpha = true;
  } else if (value == "flex") {
    // invariantSites starts out true, so flex is accepted only after ParseInvariantSites has been
    // given "none".
    if (invariantSites) {
      throw ErrorException(
          "Sorry, invariant sites models cannot be used with the \"flex\" model of rate "
          "heterogeneity");
    }
    flexRates = true;
  } else if (value == "none") {
    // A count of 1 is how "none" is recorded; SetCategoryCount recognises it by that value.
    numratecats = 1;
  } else {
    throw ErrorException("Unknown setting for ratehetmodel: %s", value.c_str());
  }
}

void ModelSettings::SetCategoryCount(int n) {
  // Here numratecats still holds the initial 4, or 1 after "none". After "none", a count of 4
  // throws and 1 passes; otherwise 4 passes and 1 throws with the message for the chosen
  // heterogeneity model.
  if (numratecats == 1 && n > 1) {
    throw ErrorException("ratehetmodel set to \"none\", but numratecats is equal to %d!", n);
  }
  if (numratecats > 1 && n == 1) {
    if (flexRates) {
      throw ErrorException("ratehetmodel set to \"flex\", but numratecats is equal to 1!");
    }
    if (fixedAlpha) {
      throw ErrorException("ratehetmodel set to \"gammafixed\", but numratecats is equal to 1!");
    }
    throw ErrorException("ratehetmodel set to \"gamma\", but numratecats is equal to 1!");
  }
  if (n <= 0) throw ErrorException("1 is the minimum value for numratecats.");
  // The category arrays of a model have a fixed size.
  if (n > kMaxRateCategories) {
    throw ErrorException("%d is the maximum value for numratecats (%d given).",
                         kMaxRateCategories, n);
  }
  numratecats = n;
}

}  // namespace tovek
