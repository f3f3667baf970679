// Maximum-likelihood model values on a fixed topology: a line search per free value, alternating
// with branch passes.
#include "likelihood/model_optimization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/bounds.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/branch_passes.h"
#include "likelihood/engine.h"
#include "likelihood/likelihood_tuning.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "model/model_tuning.h"
#include "model/parameters.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// Brent's minimisation of g on [a, b] from the best point x and two further points w and v (the
// bracketing's), to within tolerance; at most `budget` evaluations of g. Returns the best point.
LineMaximum BrentMinimize(const std::function<double(double)>& g, double a, double b, double x,
                          double fx, double w, double fw, double v, double fv, double tolerance,
                          int budget) {
  const double kGolden = 0.3819660112501051;
  int used = 0;
  double d = 0.0;
  // A first step of any length may be parabolic: the bracketing already found three points.
  double e = b - a;
  while (used < budget) {
    const double xm = 0.5 * (a + b);
    const double tol1 = tolerance + 1e-12 * std::fabs(x);
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
    bool golden = true;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      const double previous = e;
      if (q > 0.0 && std::fabs(p) < std::fabs(0.5 * q * previous) && p > q * (a - x) &&
          p < q * (b - x)) {
        e = d;
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = xm >= x ? tol1 : -tol1;
        golden = false;
      }
    }
    if (golden) {
      e = x >= xm ? a - x : b - x;
      d = kGolden * e;
    }
    const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
    const double fu = g(u);
    ++used;
    if (fu <= fx) {
      if (u >= x) {
        a = x;
      } else {
        b = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return LineMaximum{x, -fx, used};
}

// The model's free values, in the form the setters take them.
struct ModelValues {
  double rates[5];  // AC, AG, AT, CG, CT (GT is 1)
  double frequencies[4];
  double alpha;
  double invariant;
  double flexRates[kMaxRateCategories];
  double flexProportions[kMaxRateCategories];
};

ModelValues ReadValues(const Model& model) {
  ModelValues values{};
  for (int i = 0; i < 5; ++i) values.rates[i] = model.rate(i);
  for (int i = 0; i < 4; ++i) values.frequencies[i] = model.frequencies()[i];
  values.alpha = model.alpha();
  values.invariant = model.proportionInvariant();
  for (int c = 0; c < model.numratecats(); ++c) {
    values.flexRates[c] = model.categoryRates()[c];
    values.flexProportions[c] = model.categoryProportions()[c];
  }
  return values;
}

bool HasGroup(const Model& model, int group) {
  for (int i = 0; i < model.parameterCount(); ++i) {
    if (model.parameter(i).type() == group) return true;
  }
  return false;
}

bool IsTwoRateModel(const Model& model) { return model.rateCount() == 2; }

// Writes the values of every free group into the model and brings what depends on them up to
// date (the invariable share before the gamma categories, whose proportions follow from it).
void ApplyValues(Model& model, const ModelValues& values) {
  if (HasGroup(model, kParameterRates)) {
    if (IsTwoRateModel(model)) {
      const double kappa = values.rates[1];
      const double rates[5] = {1.0, kappa, 1.0, 1.0, kappa};
      model.SetRates(rates);
    } else {
      model.SetRates(values.rates);
    }
  }
  if (HasGroup(model, kParameterFrequencies)) model.SetFrequencies(values.frequencies);
  if (HasGroup(model, kParameterInvariant)) model.SetInvariantProportion(values.invariant);
  if (HasGroup(model, kParameterAlpha)) model.SetAlpha(values.alpha);
  if (HasGroup(model, kParameterFlexRates) || HasGroup(model, kParameterFlexProportions)) {
    model.SetFlexCategories(values.flexProportions, values.flexRates);
    model.NormaliseFlexCategories();
  }
}

// The factor on every branch length that the model searches move with the model values: the
// shape and the invariable share change the expected number of substitutions per branch, and
// searches that cannot move the tree length with them creep.
constexpr int kTreeScaleGroup = 0;

// The value of one coordinate (a frequency as its ratio to T's).
double CoordinateValue(const ModelValues& values, const ModelCoordinate& c) {
  switch (c.group) {
    case kTreeScaleGroup:
      return 1.0;
    case kParameterRates:
      return values.rates[c.index];
    case kParameterFrequencies:
      return values.frequencies[c.index] / values.frequencies[3];
    case kParameterAlpha:
      return values.alpha;
    case kParameterInvariant:
      return values.invariant;
    case kParameterFlexRates:
      return values.flexRates[c.index];
    default:
      return values.flexProportions[c.index];
  }
}

// Sets one coordinate; a frequency ratio leaves the other ratios to T as they are.
void SetCoordinate(ModelValues& values, const ModelCoordinate& c, double x) {
  switch (c.group) {
    case kTreeScaleGroup:
      break;
    case kParameterRates:
      values.rates[c.index] = x;
      break;
    case kParameterFrequencies: {
      double weights[4];
      for (int j = 0; j < 4; ++j) weights[j] = values.frequencies[j] / values.frequencies[3];
      weights[c.index] = x;
      const double sum = weights[0] + weights[1] + weights[2] + weights[3];
      for (int j = 0; j < 4; ++j) values.frequencies[j] = weights[j] / sum;
      break;
    }
    case kParameterAlpha:
      values.alpha = x;
      break;
    case kParameterInvariant:
      values.invariant = x;
      break;
    case kParameterFlexRates:
      values.flexRates[c.index] = x;
      break;
    default:
      values.flexProportions[c.index] = x;
      break;
  }
}

double ToLine(const ModelCoordinate& c, double x) { return c.logScale ? std::log(x) : x; }
double FromLine(const ModelCoordinate& c, double u) { return c.logScale ? std::exp(u) : u; }

// The free values as one point on the scale of the line searches.
std::vector<double> Encode(const std::vector<ModelCoordinate>& coordinates,
                           const ModelValues& values) {
  std::vector<double> point;
  for (const ModelCoordinate& c : coordinates) point.push_back(ToLine(c, CoordinateValue(values, c)));
  return point;
}

ModelValues Decode(const std::vector<ModelCoordinate>& coordinates,
                   const std::vector<double>& point, ModelValues values) {
  for (std::size_t k = 0; k < coordinates.size(); ++k) {
    SetCoordinate(values, coordinates[k], FromLine(coordinates[k], point[k]));
  }
  return values;
}

}  // namespace

LineMaximum MaximizeOnLine(const std::function<double(double)>& f, double lower, double upper,
                           double x0, double f0, double step, double tolerance,
                           int maxEvaluations) {
  int evaluations = 0;
  // Minimised as -f; a value that is not a number is as bad as can be.
  auto g = [&](double x) {
    ++evaluations;
    const double value = f(x);
    return std::isnan(value) ? std::numeric_limits<double>::infinity() : -value;
  };
  x0 = std::min(std::max(x0, lower), upper);
  double g0 = std::isnan(f0) ? std::numeric_limits<double>::infinity() : -f0;
  if (!(upper - lower > tolerance) || maxEvaluations < 1) return LineMaximum{x0, f0, 0};

  // Bracketing: a point on each side of x0, then steps growing by the golden ratio downhill.
  double h = std::max(step, 2.0 * tolerance);
  double x1 = std::min(x0 + h, upper);
  double g1 = x1 > x0 ? g(x1) : std::numeric_limits<double>::infinity();
  double behind, behindValue, best, bestValue, ahead, aheadValue;
  double direction;
  if (g1 < g0) {
    behind = x0;
    behindValue = g0;
    best = x1;
    bestValue = g1;
    direction = 1.0;
  } else {
    double x2 = std::max(x0 - h, lower);
    double g2 = x2 < x0 ? g(x2) : std::numeric_limits<double>::infinity();
    if (!(g2 < g0)) {
      const double a = x2 < x0 ? x2 : x0;
      const double b = x1 > x0 ? x1 : x0;
      const bool rightBetter = g1 <= g2;
      LineMaximum result =
          BrentMinimize(g, a, b, x0, g0, rightBetter ? x1 : x2, rightBetter ? g1 : g2,
                        rightBetter ? x2 : x1, rightBetter ? g2 : g1, tolerance,
                        maxEvaluations - evaluations);
      result.evaluations = evaluations;
      return result;
    }
    behind = x0;
    behindValue = g0;
    best = x2;
    bestValue = g2;
    direction = -1.0;
  }
  const double kGrowth = 1.618033988749895;
  while (true) {
    h *= kGrowth;
    ahead = std::min(std::max(best + direction * h, lower), upper);
    if (ahead == best) {
      // The bound itself is the best point so far.
      aheadValue = bestValue;
      break;
    }
    aheadValue = g(ahead);
    if (!(aheadValue < bestValue) || evaluations >= maxEvaluations) break;
    behind = best;
    behindValue = bestValue;
    best = ahead;
    bestValue = aheadValue;
  }
  const double a = std::min(behind, ahead);
  const double b = std::max(behind, ahead);
  const bool aheadBetter = aheadValue <= behindValue;
  LineMaximum result = BrentMinimize(
      g, a, b, best, bestValue, aheadBetter ? ahead : behind, aheadBetter ? aheadValue : behindValue,
      aheadBetter ? behind : ahead, aheadBetter ? behindValue : aheadValue, tolerance,
      maxEvaluations - evaluations);
  result.evaluations = evaluations;
  return result;
}

std::vector<ModelCoordinate> FreeModelCoordinates(const Model& model) {
  std::vector<ModelCoordinate> coordinates;
  static const char* const kRateNames[5] = {"AC", "AG", "AT", "CG", "CT"};
  static const char* const kRatioNames[3] = {"piA/piT", "piC/piT", "piG/piT"};
  const int k = model.numratecats();
  const double lowest = kMinFrequency / (1.0 - 3.0 * kMinFrequency);
  // The order: the rate matrix first (it shapes every branch), the rate heterogeneity last.
  if (HasGroup(model, kParameterRates)) {
    if (IsTwoRateModel(model)) {
      coordinates.push_back(
          {"kappa", kParameterRates, 1, kMinRelativeRate, kParameterMaxValue, true, 0.1, 1e-4});
    } else {
      for (int i = 0; i < 5; ++i) {
        coordinates.push_back({kRateNames[i], kParameterRates, i, kMinRelativeRate,
                               kParameterMaxValue, true, 0.1, 1e-4});
      }
    }
  }
  if (HasGroup(model, kParameterFrequencies)) {
    for (int i = 0; i < 3; ++i) {
      coordinates.push_back(
          {kRatioNames[i], kParameterFrequencies, i, lowest, 1.0 / lowest, true, 0.1, 1e-4});
    }
  }
  if (HasGroup(model, kParameterInvariant)) {
    const double upper = std::min(modelSettings().maxInvariant, kMaxModelInvariant);
    if (upper > 0.0) {
      coordinates.push_back({"pinv", kParameterInvariant, 0, 0.0, upper, false, 0.01, 1e-5});
    }
  }
  if (HasGroup(model, kParameterAlpha)) {
    coordinates.push_back(
        {"alpha", kParameterAlpha, 0, kMinModelAlpha, kParameterMaxValue, true, 0.1, 1e-4});
  }
  if (HasGroup(model, kParameterFlexRates)) {
    for (int c = 0; c < k; ++c) {
      coordinates.push_back({"flex rate " + std::to_string(c + 1), kParameterFlexRates, c,
                             kMinRelativeRate, kParameterMaxValue, true, 0.1, 1e-4});
    }
  }
  if (HasGroup(model, kParameterFlexProportions)) {
    for (int c = 0; c < k; ++c) {
      coordinates.push_back({"flex weight " + std::to_string(c + 1), kParameterFlexProportions, c,
                             kMinRelativeRate, 1.0, true, 0.1, 1e-4});
    }
  }
  return coordinates;
}

double ModelOptimizer::ScoreWholeTree(Tree& tree) {
  ++evaluations_;
  engine_.MakeTreeDirty(tree);
  const double score = engine_.Score(tree, 0);
  if (engine_.MemoryLevel() > 0) engine_.ClearTempReservations(tree);
  return score;
}

double ModelOptimizer::OptimizeModelValues(Tree& tree) {
  if (tree.model == nullptr) throw std::logic_error("OptimizeModelValues: the tree has no model");
  Model& model = *tree.model;
  std::vector<ModelCoordinate> coordinates;
  for (const ModelCoordinate& c : FreeModelCoordinates(model)) {
    if (c.group != frozenGroup_) coordinates.push_back(c);
  }
  if (coordinates.empty()) return 0.0;
  coordinates.push_back({"tree scale", kTreeScaleGroup, 0, kMinTreeScale, 1.0 / kMinTreeScale,
                         true, 0.1, 1e-4});
  const std::size_t n = coordinates.size();
  const ModelValues base = ReadValues(model);
  std::vector<double> lengths(tree.slotCount, 0.0);
  for (int i = 1; i < tree.slotCount; ++i) lengths[i] = tree.nodes[i]->branchLength;
  // A branch that came in beyond the length bounds (a starting tree's) stays where it is at the
  // start: clamping it there would make the starting point score other than the tree did.
  std::vector<double> shortest(tree.slotCount, minBranchLength);
  std::vector<double> longest(tree.slotCount, maxBranchLength);
  for (int i = 1; i < tree.slotCount; ++i) {
    shortest[i] = std::min(minBranchLength, lengths[i]);
    longest[i] = std::max(maxBranchLength, lengths[i]);
  }
  std::vector<double> point = Encode(coordinates, base);
  // Bounds on the line scale; a value that came in outside them is searched from where it is.
  std::vector<double> lower(n), upper(n);
  for (std::size_t k = 0; k < n; ++k) {
    lower[k] = std::min(ToLine(coordinates[k], coordinates[k].lower), point[k]);
    upper[k] = std::max(ToLine(coordinates[k], coordinates[k].upper), point[k]);
  }
  if (directions_.size() != n || (!directions_.empty() && directions_[0].size() != n) ||
      replacements_ >= static_cast<int>(n)) {
    // Start (again) from the coordinate directions.
    directions_.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < n; ++k) directions_[k][k] = 1.0;
    replacements_ = 0;
  }
  const double start = ScoreWholeTree(tree);
  double score = start;

  auto apply = [&](std::vector<double> at) {
    // A point along a direction may step past a bound by a rounding error.
    for (std::size_t k = 0; k < n; ++k) at[k] = std::min(std::max(at[k], lower[k]), upper[k]);
    ApplyValues(model, Decode(coordinates, at, base));
    const double factor = std::exp(at[n - 1]);
    for (int i = 1; i < tree.slotCount; ++i) {
      tree.nodes[i]->branchLength =
          std::min(std::max(lengths[i] * factor, shortest[i]), longest[i]);
    }
  };
  auto scoreAt = [&](const std::vector<double>& at) {
    apply(at);
    return ScoreWholeTree(tree);
  };
  // A search from the point along d: t ranges as far as the bounds let every component go, the
  // first step and the tolerance are those of the component that moves most for its scale.
  auto searchAlong = [&](const std::vector<double>& d) {
    double tLow = -std::numeric_limits<double>::infinity();
    double tHigh = std::numeric_limits<double>::infinity();
    double step = std::numeric_limits<double>::infinity();
    double tolerance = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
      if (d[k] == 0.0) continue;
      const double a = (lower[k] - point[k]) / d[k];
      const double b = (upper[k] - point[k]) / d[k];
      tLow = std::max(tLow, std::min(a, b));
      tHigh = std::min(tHigh, std::max(a, b));
      step = std::min(step, coordinates[k].step / std::fabs(d[k]));
      tolerance = std::min(tolerance, coordinates[k].tolerance / std::fabs(d[k]));
    }
    if (!(tHigh > tLow) || !std::isfinite(step)) return 0.0;
    const LineMaximum found = MaximizeOnLine(
        [&](double t) {
          std::vector<double> at(point);
          for (std::size_t k = 0; k < n; ++k) at[k] += t * d[k];
          return scoreAt(at);
        },
        tLow, tHigh, 0.0, score, step, tolerance, kModelLineMaxEvaluations);
    if (!(found.value > score)) return 0.0;
    const double gain = found.value - score;
    for (std::size_t k = 0; k < n; ++k) point[k] += found.x * d[k];
    score = found.value;
    return gain;
  };

  // Powell's method: a search along every direction of the set, then along the sweep's net move,
  // which replaces the direction that gained most; correlated values (the shape and the
  // invariable share, the rates among themselves) then no longer make the searches creep.
  const std::vector<double> from = point;
  double largest = 0.0;
  std::size_t largestAt = n;
  for (std::size_t k = 0; k < n; ++k) {
    const double gain = searchAlong(directions_[k]);
    if (gain > largest) {
      largest = gain;
      largestAt = k;
    }
  }
  std::vector<double> move(n);
  double scale = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    move[k] = point[k] - from[k];
    scale = std::max(scale, std::fabs(move[k]) / coordinates[k].step);
  }
  if (n > 1 && scale > 0.0 && largestAt < n) {
    for (double& m : move) m /= scale;
    if (searchAlong(move) > 0.0) {
      directions_[largestAt] = directions_.back();
      directions_.back() = move;
      ++replacements_;
    }
  }
  // The tree's arrays and score belong to the values kept.
  score = scoreAt(point);
  return score - start;
}

bool ModelOptimizer::MoveToOtherInvariantPeak(Tree& tree) {
  if (tree.model == nullptr) throw std::logic_error("MoveToOtherInvariantPeak: the tree has no model");
  Model& model = *tree.model;
  if (!HasGroup(model, kParameterInvariant) || !HasGroup(model, kParameterAlpha)) return false;
  const double upper = std::min(modelSettings().maxInvariant, kMaxModelInvariant);
  if (!(upper > 0.0)) return false;
  const ModelValues kept = ReadValues(model);
  double best = -std::numeric_limits<double>::infinity();
  ModelValues bestValues = kept;
  // The best shape at each share of a grid away from the current one.
  for (int j = 0; j < kInvariantShareGridPoints; ++j) {
    const double share = upper * (j + 0.5) / kInvariantShareGridPoints;
    if (std::fabs(share - kept.invariant) < 0.5 * upper / kInvariantShareGridPoints) continue;
    ModelValues values = kept;
    values.invariant = share;
    auto scoreAt = [&](double u) {
      values.alpha = std::exp(u);
      ApplyValues(model, values);
      return ScoreWholeTree(tree);
    };
    const double f0 = scoreAt(std::log(kept.alpha));
    const LineMaximum found =
        MaximizeOnLine(scoreAt, std::log(kMinModelAlpha), std::log(kParameterMaxValue),
                       std::log(kept.alpha), f0, 0.2, 1e-3, kModelLineMaxEvaluations);
    if (found.value > best) {
      best = found.value;
      values.alpha = std::exp(found.x);
      bestValues = values;
    }
  }
  if (!std::isfinite(best)) {
    ApplyValues(model, kept);
    ScoreWholeTree(tree);
    return false;
  }
  ApplyValues(model, bestValues);
  directions_.clear();
  ScoreWholeTree(tree);
  return true;
}

double ModelOptimizer::Climb(Tree& tree, double minRoundGain, int maxRounds, int firstRound,
                             const std::function<void(const JointRound&)>& report) {
  double score = tree.logLikelihood;
  int round = firstRound;
  for (; round < firstRound + maxRounds; ++round) {
    if (stop_ && stop_()) {
      stopped_ = true;
      break;
    }
    const double before = score;
    const ModelValues kept = ReadValues(*tree.model);
    std::vector<double> keptLengths(tree.slotCount, 0.0);
    for (int i = 1; i < tree.slotCount; ++i) keptLengths[i] = tree.nodes[i]->branchLength;
    const double modelGain = OptimizeModelValues(tree);
    const double afterModel = tree.logLikelihood;
    ConvergeAllBranches(branches_, tree, kConvergedBranchTolerance, false);
    score = engine_.Score(tree, 0);
    if (engine_.MemoryLevel() > 0) engine_.ClearTempReservations(tree);
    if (score < before) {
      // Each step only moves where the score rises, so a lower round means a score that did not
      // reproduce; the climb ends on the values it had.
      ApplyValues(*tree.model, kept);
      for (int i = 1; i < tree.slotCount; ++i) tree.nodes[i]->branchLength = keptLengths[i];
      directions_.clear();
      score = ScoreWholeTree(tree);
      break;
    }
    if (report) report(JointRound{round, score, modelGain, score - afterModel});
    if (!(score - before >= minRoundGain)) break;
  }
  return score;
}

double ModelOptimizer::OptimizeJointly(Tree& tree, double minRoundGain, int maxRounds,
                                       const std::function<void(const JointRound&)>& report) {
  const double start = ScoreWholeTree(tree);
  stopped_ = false;
  int rounds = 0;
  const double first = Climb(tree, minRoundGain, maxRounds, 1, [&](const JointRound& round) {
    rounds = round.round;
    if (report) report(round);
  });
  // The shape and the invariable share often have a second peak (more invariable sites and a
  // larger shape, or the reverse) that searches from the first do not reach: a climb from the
  // most promising other share, kept only if it ends higher.
  if (rounds >= maxRounds || stopped_) return first - start;
  const ModelValues kept = ReadValues(*tree.model);
  std::vector<double> keptLengths(tree.slotCount, 0.0);
  for (int i = 1; i < tree.slotCount; ++i) keptLengths[i] = tree.nodes[i]->branchLength;
  if (!MoveToOtherInvariantPeak(tree)) return first - start;
  // The other values first settle at the new share, so that the climb does not simply slide
  // back to the first peak.
  frozenGroup_ = kParameterInvariant;
  const double settled = Climb(tree, minRoundGain, maxRounds - rounds, rounds + 1, nullptr);
  frozenGroup_ = -1;
  directions_.clear();
  // A climb cut short by a stop request still keeps whichever peak's values are higher.
  const double second =
      stopped_ ? settled : Climb(tree, minRoundGain, maxRounds - rounds, rounds + 1, nullptr);
  if (second > first + minRoundGain) {
    if (report) report(JointRound{rounds + 1, second, second - first, 0.0});
    return second - start;
  }
  ApplyValues(*tree.model, kept);
  for (int i = 1; i < tree.slotCount; ++i) tree.nodes[i]->branchLength = keptLengths[i];
  directions_.clear();
  return ScoreWholeTree(tree) - start;
}

}  // namespace tovek
