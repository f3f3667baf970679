/*
 * Puts starting values into the model's cells and prints a summary of the model's configuration.
 * Each setter compares its input with what kind_ or rateCount_ allows and throws before it writes,
 * so a rejected value leaves the cells as they were. Changed rates or frequencies set eigenDirty_,
 * while a new alpha rebuilds the rate categories at once. ResetToStartingValues goes through the
 * same setters in a fixed order, because the category proportions depend on the invariant
 * proportion.
 */
#include <cmath>

#include "base/error.h"
#include "base/logger.h"
#include "data/data_matrix.h"
#include "model/model.h"
#include "model/model_tuning.h"

namespace tovek {

void Model::SetRates(const double rates[5]) {
  if (rateCount_ == 1) {
    for (int i = 1; i < 5; ++i) {
      if (rates[i] != rates[0]) {
        throw ErrorException(
            "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n");
      }
    }
  } else if (rateCount_ == 2) {
    // The order is AC, AG, AT, CG, CT, so entries 0, 2, 3 are transversions and 1, 4 transitions:
    // 1 4 1 1 4 passes, 1 4 1 1 3 throws.
    if (rates[0] != rates[2] || rates[0] != rates[3] || rates[4] != rates[1]) {
      throw ErrorException(
          "Config file specifies ratematrix = 2rate, but starting model does not match!\n");
    }
  }
  for (int i = 0; i < 5; ++i) {
    // The negated comparison also rejects NaN, which a plain test for rates below 0 would let
    // through.
    if (!(rates[i] >= 0.0)) {
      throw ErrorException("Starting model has a negative relative rate (%g)!\n", rates[i]);
    }
  }
  // A rate of 0 would split the states into classes that never exchange.
  double bounded[5];
  // The floor is applied to a local copy, so the caller's array stays untouched.
  for (int i = 0; i < 5; ++i) bounded[i] = rates[i] < kMinRelativeRate ? kMinRelativeRate : rates[i];
  rates = bounded;
  // Aliased cells keep the last value written: the GT write leaves the single cell of a one-rate
  // model and the transversion cell of a two-rate model at 1.
  for (int i = 0; i < 5; ++i) *rateCells_[i] = rates[i];
  *rateCells_[5] = 1.0;
  eigenDirty_ = true;
}

void Model::SetFrequencies(const double freqs[3]) {
  // The fourth frequency is the rest, so three equal values other than 0.25 are not equal either.
  const double rest = 1.0 - (freqs[0] + freqs[1] + freqs[2]);
  // The three given values must match exactly; only the fourth gets a tolerance, because the
  // subtraction can round.
  if (kind_.equalFrequencies && (freqs[1] != freqs[0] || freqs[2] != freqs[0] ||
                                 std::fabs(rest - freqs[0]) > kFrequencySumTolerance)) {
    throw ErrorException(
        "Config file specifies equal statefrequencies, but starting model has nonequal "
        "frequencies!\n");
  }
  const double sum = freqs[0] + freqs[1] + freqs[2];
  if (!(freqs[0] >= 0.0) || !(freqs[1] >= 0.0) || !(freqs[2] >= 0.0) ||
      !(sum <= 1.0 + kFrequencySumTolerance)) {
    throw ErrorException(
        "Starting model has invalid base frequencies (%g %g %g): each must be at least 0 and "
        "their sum at most 1!\n",
        freqs[0], freqs[1], freqs[2]);
  }
  for (int i = 0; i < 3; ++i) frequencyCells_[i] = freqs[i];
  // With a sum at or just above 1, this is zero or slightly negative. BoundFrequencies then lifts
  // it to kMinFrequency at the expense of the largest: for 0.5, 0.3, 0.2 the 0.5 pays.
  frequencyCells_[3] = 1.0 - sum;
  BoundFrequencies(frequencyCells_);
  eigenDirty_ = true;
}

// Both arrays must hold numratecats entries. They are stored as given; neither the sum of the
// proportions nor the mean rate is normalised here.
void Model::SetFlexCategories(const double* proportions, const double* rates) {
  if (!kind_.flexRates) {
    throw ErrorException(
        "Flex rate values specified in start file,\nbut ratehetmodel is = flex in conf "
        "file.");
  }
  const int k = kind_.numratecats;
  for (int c = 0; c < k; ++c) {
    if (!(proportions[c] >= 0.0) || !(rates[c] >= 0.0)) {
      throw ErrorException("Starting model has a negative flex rate or proportion!\n");
    }
  }
  for (int c = 0; c < k; ++c) {
    categoryProportions_[c] = proportions[c];
    categoryRates_[c] = rates[c];
  }
}

void Model::SetAlpha(double value) {
  if (kind_.numratecats == 1) {
    throw ErrorException(
        "Config file specifies ratehetmodel = none, but starting model contains alpha!\n");
  }
  // A shape of 0 or less has no gamma distribution: the categories would be meaningless.
  if (!(value > 0.0)) {
    throw ErrorException("Starting model specifies alpha = %g, but alpha must be positive!\n",
                         value);
  }
  // Far beyond the bound the gamma categories cannot be computed and scores become infinite;
  // an optimizer that pushes the shape further gets the bound.
  if (value > kParameterMaxValue) value = kParameterMaxValue;
  alphaCell_ = value;
  ComputeGammaCategories(value);
  // ComputeGammaCategories has just reset the proportions to equal shares of the variable sites.
  // With 4 categories and an invariant proportion of 0.2 they are 0.2 each and stay so, while the
  // rates are multiplied by 1.25 to bring the weighted mean to 1.
  if (kind_.flexRates) NormaliseFlexCategories();
}

void Model::SetInvariantProportion(double value) {
  // Zero is accepted even without invariant sites, which lets ResetToStartingValues clear the cell
  // through this method.
  if (!kind_.invariantSites && value != 0.0) {
    throw ErrorException(
        "Config file specifies invariantsites = none, but starting model contains it!\n");
  }
  // At 1 or more no variable sites would remain and the times would be divided by zero.
  if (!(value >= 0.0 && value < 1.0)) {
    throw ErrorException(
        "Starting model specifies a proportion of invariable sites of %g, but it must be at "
        "least 0 and below 1!\n",
        value);
  }
  invariantCell_ = value;
  // The variable categories share what is left equally: 0.2 with 4 categories gives 0.2 each. This
  // overwrites flex proportions too, so values meant to last have to be set afterwards.
  for (int c = 0; c < kind_.numratecats; ++c) {
    categoryProportions_[c] = (1.0 - value) / kind_.numratecats;
  }
}

void Model::ResetToStartingValues(const HKYData& data) {
  // RestoreDefaults writes the cells directly, bypassing the setters, so the eigen flag and the
  // gamma categories have to be refreshed here. It must come first, since alphaCell_ is read just
  // below.
  for (auto& parameter : parameters_) parameter->RestoreDefaults();
  eigenDirty_ = true;
  if (kind_.numratecats > 1) ComputeGammaCategories(alphaCell_);
  if (!kind_.equalFrequencies) {
    const double* empirical = data.EmpiricalFrequencies();
    if (empirical == nullptr) {
      throw ErrorException("The empirical base frequencies of the data have not been computed.");
    }
    // Empirical values replace the restored defaults; only the first three are read, and the
    // fourth is derived.
    SetFrequencies(empirical);
  }
  ModelSettings& settings = modelSettings();
  // Gamma rates already average 1 and the proportions become 1/k, so this path can return without
  // normalising.
  if (!kind_.invariantSites) {
    SetInvariantProportion(0.0);
    settings.maxInvariant = 0.0;
    return;
  }
  const double constant = data.ConstantCount();
  // With 600 constant, 100 autapomorphic and 300 informative characters the share is 0.6: the
  // proportion starts at 0.15 and its maximum is 0.6, or kMaxInvariantProportion if that is lower.
  const double classified = constant + data.AutapomorphicCount() + data.InformativeCount();
  // Without any classified character there is no evidence for invariable sites.
  const double share = classified > 0.0 ? constant / classified : 0.0;
  SetInvariantProportion(0.25 * share);
  settings.maxInvariant = share < kMaxInvariantProportion ? share : kMaxInvariantProportion;
  if (kind_.flexRates) {
    // Has to follow SetInvariantProportion, because it divides by 1 - invariantCell_ and rescales
    // the rates to the new proportions.
    NormaliseFlexCategories();
  } else {
    SetEqualProportions();
  }
}

void Model::PrintModelReport() const {
  ScreenLogger& screen = Screen();
  screen.Print("\nMODEL REPORT:");
  screen.Print("\tNumber of states = 4 (nucleotide data)");
  const char* rates = "1 rate";
  // Tested before the rate count, so a fixed matrix is reported as fixed however many rates it
  // has.
  if (kind_.fixedRates) {
    rates = "specified by user (fixed)";
  } else if (rateCount_ == 6) {
    rates = "6 rates";
  } else if (rateCount_ == 2) {
    rates = "2 rates (transition and transversion)";
  }
  screen.Print("\tRelative Rate Matrix: %s", rates);
  const char* frequencies = "estimated";
  // The first flag that matches wins, so equal frequencies are reported as such even if another
  // flag is set as well.
  if (kind_.equalFrequencies) {
    frequencies = "equal (0.25, fixed)";
  } else if (kind_.empiricalFrequencies) {
    frequencies = "empirical values (fixed)";
  } else if (kind_.fixedFrequencies) {
    frequencies = "specified by user (fixed)";
  }
  screen.Print("\tEquilibrium State Frequencies: %s", frequencies);
  screen.Print("\tRate Heterogeneity Model:");
  // One category means no variation among the variable sites, so only the invariant class can be
  // left to report.
  if (kind_.numratecats == 1) {
    if (!kind_.invariantSites) {
      screen.Print("\t\tno rate heterogeneity");
    } else if (kind_.fixedInvariant) {
      screen.Print(
          "\t\tonly an invariant (invariable) site category,\n\t\tproportion specified by user "
          "(fixed)");
    } else {
      screen.Print("\t\tonly an invariant (invariable) site category,\n\t\tproportion estimated");
    }
  } else if (kind_.flexRates) {
    screen.Print("\t\t%d FLEX rate categories, rate and proportion of each estimated",
                 kind_.numratecats);
    if (kind_.invariantSites) {
      if (kind_.fixedInvariant) {
        screen.Print(
            "\t\twith an invariant (invariable) site category,\n\t\tproportion specified by user "
            "(fixed)");
      } else {
        screen.Print("\t\twith an invariant (invariable) site category, proportion estimated");
      }
    }
  } else {
    screen.Print("\t\t%d discrete gamma distributed rate cats, alpha param %s", kind_.numratecats,
                 kind_.fixedAlpha ? "specified by user (fixed)" : "estimated");
    if (kind_.invariantSites) screen.Print("\t\twith an invariant (invariable) site category");
  }
  screen.Print("\n");
}

}  // namespace tovek
