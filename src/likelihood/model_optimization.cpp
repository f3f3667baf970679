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
#include "model/model.h"
#include "model/model_settings.h"
#include "model/parameters.h"
#include "tree/tree.h"

namespace tovek {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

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

// Writes the values of every free group into the model and brings what depends on them up to
// date (the invariable share before the gamma categories, whose proportions follow from it).
void ApplyValues(Model& model, const ModelValues& values) {
  if (HasGroup(model, kParameterRates)) model.SetRates(values.rates);
  if (HasGroup(model, kParameterFrequencies)) model.SetFrequencies(values.frequencies);
  if (HasGroup(model, kParameterInvariant)) model.SetInvariantProportion(values.invariant);
  if (HasGroup(model, kParameterAlpha)) model.SetAlpha(values.alpha);
  if (HasGroup(model, kParameterFlexRates) || HasGroup(model, kParameterFlexProportions)) {
    model.SetFlexCategories(values.flexProportions, values.flexRates);
    model.NormaliseFlexCategories();
  }
}

// The value of one coordinate, and the values with that coordinate set to x.
double CoordinateValue(const ModelValues& values, const ModelCoordinate& c, bool twoRates) {
  switch (c.group) {
    case kParameterRates:
      return twoRates ? values.rates[1] : values.rates[c.index];
    case kParameterFrequencies:
      return values.frequencies[c.index];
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

ModelValues WithCoordinate(ModelValues values, const ModelCoordinate& c, bool twoRates, double x) {
  switch (c.group) {
    case kParameterRates:
      if (twoRates) {
        values.rates[1] = x;
        values.rates[4] = x;
      } else {
        values.rates[c.index] = x;
      }
      break;
    case kParameterFrequencies: {
      // The other frequencies keep their proportions to each other.
      const double old = values.frequencies[c.index];
      const double factor = (1.0 - x) / (1.0 - old);
      for (int j = 0; j < 4; ++j) values.frequencies[j] *= factor;
      values.frequencies[c.index] = x;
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
  return values;
}

bool IsTwoRateModel(const Model& model) { return model.rateCount() == 2; }

// The free values as one point of a space without bounds on the scale the line searches use:
// logarithms of rates, shapes and flex values, log ratios of the frequencies to T's, the
// invariable share as it is.
std::vector<double> Encode(const Model& model, const ModelValues& values) {
  std::vector<double> point;
  if (HasGroup(model, kParameterRates)) {
    if (IsTwoRateModel(model)) {
      point.push_back(std::log(values.rates[1]));
    } else {
      for (double r : values.rates) point.push_back(std::log(r));
    }
  }
  if (HasGroup(model, kParameterFrequencies)) {
    for (int i = 0; i < 3; ++i) {
      point.push_back(std::log(values.frequencies[i] / values.frequencies[3]));
    }
  }
  if (HasGroup(model, kParameterInvariant)) point.push_back(values.invariant);
  if (HasGroup(model, kParameterAlpha)) point.push_back(std::log(values.alpha));
  const int k = model.numratecats();
  if (HasGroup(model, kParameterFlexRates)) {
    for (int c = 0; c < k; ++c) point.push_back(std::log(values.flexRates[c]));
  }
  if (HasGroup(model, kParameterFlexProportions)) {
    for (int c = 0; c < k; ++c) point.push_back(std::log(values.flexProportions[c]));
  }
  return point;
}

// The values of a point, each brought within its coordinate's bounds.
ModelValues Decode(const Model& model, const std::vector<ModelCoordinate>& coordinates,
                   const std::vector<double>& point, ModelValues values) {
  auto bounded = [&](int group, double x) {
    for (const ModelCoordinate& c : coordinates) {
      if (c.group == group) return std::min(std::max(x, c.lower), c.upper);
    }
    return x;
  };
  std::size_t at = 0;
  if (HasGroup(model, kParameterRates)) {
    if (IsTwoRateModel(model)) {
      values.rates[1] = values.rates[4] = bounded(kParameterRates, std::exp(point[at++]));
    } else {
      for (double& r : values.rates) r = bounded(kParameterRates, std::exp(point[at++]));
    }
  }
  if (HasGroup(model, kParameterFrequencies)) {
    double weights[4] = {0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 3; ++i) weights[i] = std::exp(point[at++]);
    const double sum = weights[0] + weights[1] + weights[2] + weights[3];
    for (int i = 0; i < 4; ++i) values.frequencies[i] = std::max(weights[i] / sum, kMinModelFrequency);
    const double total = values.frequencies[0] + values.frequencies[1] + values.frequencies[2] +
                         values.frequencies[3];
    for (double& f : values.frequencies) f /= total;
  }
  if (HasGroup(model, kParameterInvariant)) {
    values.invariant = bounded(kParameterInvariant, point[at++]);
  }
  if (HasGroup(model, kParameterAlpha)) values.alpha = bounded(kParameterAlpha, std::exp(point[at++]));
  const int k = model.numratecats();
  if (HasGroup(model, kParameterFlexRates)) {
    for (int c = 0; c < k; ++c) values.flexRates[c] = bounded(kParameterFlexRates, std::exp(point[at++]));
  }
  if (HasGroup(model, kParameterFlexProportions)) {
    for (int c = 0; c < k; ++c) {
      values.flexProportions[c] = bounded(kParameterFlexProportions, std::exp(point[at++]));
    }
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
  static const char* const kStateNames[4] = {"A", "C", "G", "T"};
  const int k = model.numratecats();
  // The order: the rate matrix first (it shapes every branch), the rate heterogeneity last.
  if (HasGroup(model, kParameterRates)) {
    if (IsTwoRateModel(model)) {
      coordinates.push_back({"kappa", kParameterRates, 0, kMinModelRate, kParameterMaxValue, true});
    } else {
      for (int i = 0; i < 5; ++i) {
        coordinates.push_back(
            {kRateNames[i], kParameterRates, i, kMinModelRate, kParameterMaxValue, true});
      }
    }
  }
  if (HasGroup(model, kParameterFrequencies)) {
    for (int i = 0; i < 4; ++i) {
      coordinates.push_back({std::string("pi") + kStateNames[i], kParameterFrequencies, i,
                             kMinModelFrequency, 1.0 - 3.0 * kMinModelFrequency, false});
    }
  }
  if (HasGroup(model, kParameterInvariant)) {
    const double upper = std::min(modelSettings().maxInvariant, kMaxModelInvariant);
    if (upper > 0.0) coordinates.push_back({"pinv", kParameterInvariant, 0, 0.0, upper, false});
  }
  if (HasGroup(model, kParameterAlpha)) {
    coordinates.push_back({"alpha", kParameterAlpha, 0, kMinModelAlpha, kParameterMaxValue, true});
  }
  if (HasGroup(model, kParameterFlexRates)) {
    for (int c = 0; c < k; ++c) {
      coordinates.push_back({"flex rate " + std::to_string(c + 1), kParameterFlexRates, c,
                             kMinModelRate, kParameterMaxValue, true});
    }
  }
  if (HasGroup(model, kParameterFlexProportions)) {
    for (int c = 0; c < k; ++c) {
      coordinates.push_back({"flex weight " + std::to_string(c + 1), kParameterFlexProportions, c,
                             kMinModelRate, 1.0, true});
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
  const bool twoRates = IsTwoRateModel(model);
  const double start = ScoreWholeTree(tree);
  double score = start;
  const std::vector<ModelCoordinate> coordinates = FreeModelCoordinates(model);
  const std::vector<double> from = Encode(model, ReadValues(model));
  for (const ModelCoordinate& c : coordinates) {
    const ModelValues values = ReadValues(model);
    const double current = CoordinateValue(values, c, twoRates);
    double lower = c.lower;
    double upper = c.upper;
    if (c.group == kParameterFrequencies) {
      // No other frequency may fall below the least one allowed.
      double smallest = 1.0;
      for (int j = 0; j < 4; ++j) {
        if (j != c.index) smallest = std::min(smallest, values.frequencies[j]);
      }
      if (smallest > 0.0) {
        upper = std::min(upper, 1.0 - (1.0 - current) * kMinModelFrequency / smallest);
      }
    }
    auto toLine = [&](double x) { return c.logScale ? std::log(x) : x; };
    auto fromLine = [&](double u) { return c.logScale ? std::exp(u) : u; };
    // A value already outside the bounds (read from a starting model) is searched from there.
    lower = std::min(lower, current);
    upper = std::max(upper, current);
    if (c.logScale && !(current > 0.0)) continue;
    auto scoreAt = [&](double u) {
      ApplyValues(model, WithCoordinate(values, c, twoRates, fromLine(u)));
      return ScoreWholeTree(tree);
    };
    const LineMaximum found = MaximizeOnLine(
        scoreAt, toLine(lower), toLine(upper), toLine(current), score,
        c.logScale ? kModelLineLogStep : kModelLineStep,
        c.logScale ? kModelLineLogTolerance : kModelLineTolerance, kModelLineMaxEvaluations);
    if (found.value > score) {
      ApplyValues(model, WithCoordinate(values, c, twoRates, fromLine(found.x)));
      score = found.value;
    } else {
      ApplyValues(model, values);
    }
  }
  // Correlated values (the shape and the invariable share, the rates among themselves) make the
  // searches along single coordinates creep; the net move of the sweep points along the ridge, so
  // a search along it follows (Powell's idea).
  const ModelValues swept = ReadValues(model);
  const std::vector<double> to = Encode(model, swept);
  bool moved = false;
  for (std::size_t i = 0; i < to.size(); ++i) moved = moved || to[i] != from[i];
  if (moved && coordinates.size() > 1) {
    auto along = [&](double t) {
      std::vector<double> point(to.size());
      for (std::size_t i = 0; i < to.size(); ++i) point[i] = from[i] + t * (to[i] - from[i]);
      ApplyValues(model, Decode(model, coordinates, point, swept));
      return ScoreWholeTree(tree);
    };
    const LineMaximum found = MaximizeOnLine(along, 0.0, kModelRidgeMaxStretch, 1.0, score, 1.0,
                                             kModelRidgeTolerance, kModelLineMaxEvaluations);
    if (found.value > score) {
      along(found.x);
    } else {
      ApplyValues(model, swept);
    }
  }
  // The tree's arrays and score belong to the values kept.
  score = ScoreWholeTree(tree);
  return score - start;
}

double ModelOptimizer::OptimizeJointly(Tree& tree, double minRoundGain, int maxRounds,
                                       const std::function<void(const JointRound&)>& report) {
  const double start = ScoreWholeTree(tree);
  double score = start;
  for (int round = 1; round <= maxRounds; ++round) {
    const double before = score;
    const double modelGain = OptimizeModelValues(tree);
    const double afterModel = tree.logLikelihood;
    ConvergeAllBranches(branches_, tree, kConvergedBranchTolerance, false);
    score = engine_.Score(tree, 0);
    if (engine_.MemoryLevel() > 0) engine_.ClearTempReservations(tree);
    if (report) report(JointRound{round, score, modelGain, score - afterModel});
    if (!(score - before >= minRoundGain)) break;
  }
  return score - start;
}

}  // namespace tovek
