/*
 * Learns how often each kind of mutation should be tried from the score gains of earlier
 * offspring. In a generation, BeginGeneration prepares slot 0 of the histories, RecordOffspring
 * credits offspring to it, and FinishGeneration closes the generation. That order matters, because
 * improvements are measured against lastGenerationScore, which the last step overwrites. At
 * interval ends UpdateProbabilities adds the mean gain per offspring to the configured weights and
 * normalises the sums. ReducePrecision lowers the precision separately, but consults the topoProb
 * that this learning produced.
 */
#include "search/adaptation.h"

#include "base/error.h"
#include "base/settings.h"
#include "search/search_tuning.h"

namespace tovek {

namespace {

// A share of a total; a total of 0 (every weight 0) gives no share rather than NaN.
double Share(double part, double total) { return total != 0.0 ? part / total : 0.0; }

double SumOf(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}

// Sums in 64 bits, so that many int32 counts cannot overflow the total.
int64_t SumOf(const std::vector<int32_t>& values) {
  int64_t sum = 0;
  for (int32_t v : values) sum += v;
  return sum;
}

}  // namespace

unsigned MutationClassesOf(uint32_t mutationType) {
  unsigned classes = 0;
  if (mutationType & 0x01) classes |= 1u << kNniClass;
  if (mutationType & 0x04) classes |= 1u << kRandomSprClass;
  if (mutationType & 0x08) classes |= 1u << kLimitedSprClass;
  if (mutationType & 0x20) classes |= 1u << kBit32Class;
  if (mutationType & 0x40) classes |= 1u << kRecombinationClass;
  // Compared for equality, unlike the other tests: a type of 0x84 belongs to kRandomSprClass
  // alone, and a branch-length offspring is one with no other bit set.
  if (mutationType == 0x80) classes |= 1u << kBranchLengthClass;
  if (mutationType & kModelClassMask) classes |= 1u << kModelClass;
  return classes;
}

// The step divides the way from start to final precision evenly: from 0.5 to 0.01 in 10 reductions
// is 0.049 each.
Adaptation::Adaptation(const VornConfig& settings)
    : intervalLength(settings.intervallength),
      intervalsToStore(settings.intervalstostore),
      startPrecision(settings.startoptprec),
      precision(settings.startoptprec),
      minPrecision(settings.minoptprec),
      precisionStep(settings.numberofprecreductions > 0
                        ? (settings.startoptprec - settings.minoptprec) /
                              settings.numberofprecreductions
                        : settings.precreductionfactor),
      precisionReductions(settings.numberofprecreductions),
      topoWeight(settings.topoweight),
      modelWeight(settings.modweight),
      brlenWeight(settings.brlenweight),
      nniWeight(settings.randnniweight),
      nniWeightCopy(settings.randnniweight),
      sprWeight(settings.randsprweight),
      limSprWeight(settings.limsprweight),
      limSprRange(settings.limsprrange) {
  // Tested before the histories are sized, since a negative count would turn into a huge vector
  // length, and an interval length of 0 would later be a divisor.
  if (intervalLength < 1 || intervalsToStore < 1) {
    throw ErrorException(
        "intervallength and intervalstostore must both be at least 1 (they are %d and %d)",
        intervalLength, intervalsToStore);
  }
  // The branch-length share is not stored but is what the other two leave: weights 1.0, 0.05 and
  // 0.2 give topoProb 0.8 and modelProb 0.04, leaving 0.16.
  const double classTotal = topoWeight + modelWeight + brlenWeight;
  topoProb = Share(topoWeight, classTotal);
  modelProb = Share(modelWeight, classTotal);
  const double topologyTotal = nniWeight + sprWeight + limSprWeight;
  nniProb = Share(nniWeight, topologyTotal);
  sprProb = Share(sprWeight, topologyTotal);
  limSprProb = Share(limSprWeight, topologyTotal);

  improvementHistory.assign(intervalsToStore, 0.0);
  for (ClassHistory& c : classes) {
    c.improvement.assign(intervalsToStore, 0.0);
    c.count.assign(intervalsToStore, 0);
  }
}

void Adaptation::BeginGeneration(int generation, double startingScore, double bestScore) {
  // With intervalLength 100 the shift comes at generations 101, 201 and so on; generation 1 also
  // meets the modulo test but has no earlier interval to move.
  if ((generation - 1) % intervalLength == 0 && generation > 1) ShiftHistory();
  if (generation == 1) intervalStartScore = lastGenerationScore = startingScore;
  // Overwrites slot 0 rather than adding to it, because the difference already spans the whole
  // interval so far.
  SetCurrentImprovement(bestScore - intervalStartScore);
}

void Adaptation::RecordOffspring(uint32_t mutationType, double improvement) {
  const unsigned member = MutationClassesOf(mutationType);
  for (int k = 0; k < kMutationClassCount; ++k) {
    // A type with several bits is counted once in each of its classes, so the class counts can add
    // up to more than the offspring made.
    if ((member & (1u << k)) == 0) continue;
    if (improvement > 0.0) classes[k].improvement[0] += improvement;
    classes[k].count[0] += 1;
  }
}

bool Adaptation::FinishGeneration(int generation, double bestScore, std::ostream* probLog) {
  // Done in every generation, before the early return, so that the next one's improvements are
  // measured against this score even in mid-interval.
  lastGenerationScore = bestScore;
  if (!IsIntervalEnd(generation)) return false;
  UpdateRecentImprovement();
  bool relearned = false;
  // With 5 intervals of 100 generations the threshold is 250, so the first relearning happens at
  // the interval end 300.
  if (generation >= 0.5 * intervalsToStore * intervalLength) {
    UpdateProbabilities();
    if (probLog != nullptr) WriteProbLogLine(generation, *probLog);
    relearned = true;
  }
  intervalStartScore = bestScore;
  return relearned;
}

void Adaptation::SetCurrentImprovement(double improvement) { improvementHistory[0] = improvement; }

void Adaptation::UpdateRecentImprovement() {
  recentImprovement = SumOf(improvementHistory);
  if (recentImprovement < 0.0) recentImprovement = 0.0;
}

void Adaptation::ShiftHistory() {
  auto shift = [](auto& values) {
    // Runs from the oldest slot down; the other direction would copy slot 0 into all of them. The
    // oldest value drops out.
    for (size_t k = values.size(); k-- > 1;) values[k] = values[k - 1];
    if (!values.empty()) values[0] = 0;
  };
  shift(improvementHistory);
  for (ClassHistory& c : classes) {
    shift(c.improvement);
    shift(c.count);
  }
}

void Adaptation::UpdateProbabilities() {
  const ClassHistory& nni = classes[kNniClass];
  const ClassHistory& spr = classes[kRandomSprClass];
  const ClassHistory& limSpr = classes[kLimitedSprClass];
  const ClassHistory& model = classes[kModelClass];
  const ClassHistory& brlen = classes[kBranchLengthClass];

  const double nniGain = SumOf(nni.improvement);
  const double sprGain = SumOf(spr.improvement);
  const double limSprGain = SumOf(limSpr.improvement);
  const int64_t nniCount = SumOf(nni.count);
  const int64_t sprCount = SumOf(spr.count);
  const int64_t limSprCount = SumOf(limSpr.count);
  const int64_t topoCount = nniCount + sprCount + limSprCount;
  const int64_t modelCount = SumOf(model.count);
  const int64_t brlenCount = SumOf(brlen.count);

  // The three topology classes are pooled per offspring, so one that was tried often does not win
  // by its count alone.
  const double topoGain = topoCount != 0 ? (nniGain + sprGain + limSprGain) / topoCount : 0.0;
  const double modelGain = modelCount != 0 ? SumOf(model.improvement) / modelCount : 0.0;
  const double brlenGain = brlenCount > 0 ? SumOf(brlen.improvement) / brlenCount : 0.0;

  // The weight acts as a base that the gain is added to: a topoWeight of 1.0 and a total gain of
  // 30 over 100 offspring give 1.3. A class without gain keeps its plain weight.
  const double t = topoWeight + topoGain;
  const double m = modelWeight + modelGain;
  const double b = brlenWeight + brlenGain;
  const double total = t + m + b;

  // The topology/model split is only relearned from intervals that tried model mutations.
  if (model.count[0] > 0 || modelWeight == 0.0) {
    // When this is skipped both values stay as they were, but the floors below are still applied
    // to them.
    modelProb = Share(m, total);
    topoProb = Share(t, total);
  }

  // With either weight at 0 the floors are left out, since they would bring a switched-off class
  // back.
  if (modelWeight != 0.0 && topoWeight != 0.0) {
    const double least = kMinMutationClassProb;
    // What one class lacks is taken from the other, keeping their sum: with a floor of 0.05,
    // topoProb 0.01 and modelProb 0.80 become 0.05 and 0.76.
    if (topoProb < least) {
      modelProb -= least - topoProb;
      topoProb = least;
    }
    if (modelProb < least) {
      topoProb -= least - modelProb;
      modelProb = least;
    }
    // The remainder is the branch-length probability. If it is 0.01 with a floor of 0.05, d is
    // 0.04, and each of the other two gives 0.02 when both stay above the floor; otherwise one of
    // them gives all of d.
    const double rest = 1.0 - (modelProb + topoProb);
    if (rest < least) {
      const double d = least - rest;
      if (modelProb - d / 2.0 > least && topoProb - d / 2.0 > least) {
        modelProb -= d / 2.0;
        topoProb -= d / 2.0;
      } else if (modelProb - d / 2.0 >= least) {
        modelProb -= d;
      } else {
        topoProb -= d;
      }
    }
  }

  // A class that made no offspring has no gain either, so dividing by 1 leaves just its weight.
  // This split within topology is relearned on every call, whatever the model counts are.
  const double n = nniGain / (nniCount != 0 ? nniCount : 1) + nniWeight;
  const double l = limSprGain / (limSprCount != 0 ? limSprCount : 1) + limSprWeight;
  const double s = sprGain / (sprCount != 0 ? sprCount : 1) + sprWeight;
  nniProb = Share(n, n + l + s);
  sprProb = Share(s, n + l + s);
  limSprProb = Share(l, n + l + s);
}

bool Adaptation::ReducePrecision() {
  if (precision == minPrecision || precisionReductions == 0) return false;
  // Does not apply when topoWeight is 0, where a low topoProb is the configured state and would
  // block reductions for good.
  if (topoProb <= kPrecisionReductionMinTopoProb && topoWeight != 0.0) return false;
  // A step that is not positive would never reach the final precision.
  if (!(precisionStep > 0.0)) return false;
  precision -= precisionStep;
  // Rounding can leave the last step slightly off minPrecision; assigning it exactly is what lets
  // the equality test above recognise the final precision.
  if (precision - kPrecisionFloorMargin < minPrecision) precision = minPrecision;
  return true;
}

void Adaptation::SetModelWeightZero() {
  // Set before the update, because a zero weight both lets the split be relearned without model
  // offspring and turns the floors off. modelProb then becomes 0 if the stored intervals hold no
  // model gain.
  modelWeight = 0.0;
  UpdateProbabilities();
}

void Adaptation::WriteProbLogLine(int generation, std::ostream& out) const {
  out << generation << '\t' << modelProb << '\t' << topoProb << '\t' << 1.0 - modelProb - topoProb
      << '\t' << nniProb << '\t' << sprProb << '\t' << limSprProb << '\n';
}

}  // namespace tovek
