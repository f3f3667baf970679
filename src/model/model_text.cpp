/*
 * Writes a model as text in two forms: a compact tagged string and a PAUP* command block. Both
 * read the current values through the model's accessors and let its kind decide which sections
 * appear, without changing the model.
 */
#include "model/model_text.h"

#include "model/model.h"

namespace tovek {

void WriteModelString(const Model& model, std::ostream& out) {
  out << " r";
  // The sixth rate, GT, is the reference fixed at 1, so five values describe the matrix.
  for (int i = 0; i < 5; ++i) out << ' ' << model.rate(i);
  out << " b";
  for (int i = 0; i < 4; ++i) out << ' ' << model.frequencies()[i];
  if (model.kind().flexRates) {
    out << " f ";
    for (int c = 0; c < model.numratecats(); ++c) {
      out << ' ' << model.categoryRates()[c] << '\t' << model.categoryProportions()[c] << '\t';
    }
  } else if (model.numratecats() > 1) {
    out << " a " << model.alpha();
  }
  // A zero proportion is left out entirely, so a missing p section means 0.
  if (model.proportionInvariant() != 0.0) out << " p " << model.proportionInvariant();
  out << ' ';
}

void WritePaupBlock(const std::string& treeFileName, const Model& model, std::ostream& out) {
  const ModelSettings& kind = model.kind();
  out << "begin paup;\nclear;\ngett file=" << treeFileName << " storebr;\nlset userbr ";
  if (model.rateCount() == 2) {
    out << "nst=2 trat= " << TransitionTransversionRatio(model);
  } else if (model.rateCount() == 1) {
    out << "nst=1 ";
  } else {
    out << "nst=6 rmat=(";
    for (int i = 0; i < 5; ++i) out << (i > 0 ? " " : "") << model.rate(i);
    out << ")";
  }
  if (kind.equalFrequencies) {
    out << " base=eq ";
  } else if (kind.empiricalFrequencies) {
    out << " base=emp ";
  } else {
    const double* pi = model.frequencies();
    // The fourth frequency follows from the other three, as they sum to 1.
    out << " base=(" << pi[0] << ' ' << pi[1] << ' ' << pi[2] << ")";
  }
  if (kind.flexRates) {
    // The flex categories go inside square brackets, which PAUP* treats as a comment, so only pinv
    // takes effect as a setting.
    out << " pinv= " << model.proportionInvariant() << " [FLEX RATES:\t";
    for (int c = 0; c < model.numratecats(); ++c) {
      out << model.categoryRates()[c] << '\t' << model.categoryProportions()[c] << '\t';
    }
    out << "];\nend;\n";
    out << "[!THIS TREE INFERRED UNDER FLEX RATE MODEL WITH TOVEK.\nNO COMPARABLE MODEL IS "
           "AVAILABLE IN PAUP!]"
        << '\n';
    return;
  }
  if (model.numratecats() == 1) {
    out << " rates=equal";
  } else {
    out << " rates=gamma shape= " << model.alpha() << " ncat=" << model.numratecats();
  }
  out << " pinv= " << model.proportionInvariant() << ";\nend;\n";
}

double TransitionTransversionRatio(const Model& model) {
  const double* pi = model.frequencies();
  const double kappa = model.rate(1);
  // Expected transitions (A-G, C-T) over transversions, taking the transversion rate as 1. With
  // equal frequencies and kappa 2 this is 2 * 0.125 / 0.25 = 1.
  return kappa * (pi[0] * pi[2] + pi[1] * pi[3]) / ((pi[0] + pi[2]) * (pi[1] + pi[3]));
}

}  // namespace tovek
