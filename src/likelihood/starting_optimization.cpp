// Optimization passes on the starting solution: branch lengths, tree scale and gamma shape.
#include "likelihood/starting_optimization.h"

#include <cmath>
#include <stdexcept>

#include "base/logger.h"
#include "data/data_matrix.h"
#include "likelihood/branch_optimization.h"
#include "likelihood/engine.h"
#include "likelihood/likelihood_tuning.h"
#include "model/model.h"
#include "model/model_settings.h"
#include "tree/individual.h"
#include "tree/tree.h"

namespace tovek {

namespace {

// Scores the individual's tree at the root and takes over the score.
void Rescore(LikelihoodEngine& engine, Individual& individual) {
  // The engine leaves its result in the tree's logLikelihood, so the copy into the individual has
  // to follow Score. Clearing dirty afterwards records that the two agree until the tree or model
  // next changes.
  engine.Score(*individual.tree, 0);
  individual.score = individual.tree->logLikelihood;
  individual.dirty = false;
  if (engine.MemoryLevel() > 0) engine.ClearTempReservations(*individual.tree);
}

double ScoreAtRoot(LikelihoodEngine& engine, Tree& tree) {
  engine.Score(tree, 0);
  return tree.logLikelihood;
}

// The factor multiplies the current lengths, so calls compound. Arrays computed from the old
// lengths no longer fit, hence the whole tree is made dirty.
void ScaleTree(LikelihoodEngine& engine, Tree& tree, double factor) {
  tree.ScaleAllBranchLengths(factor);
  engine.MakeTreeDirty(tree);
}

// The model keeps the trial shape on return; a caller that only probes must set its own value
// again.
double ScoreWithAlpha(LikelihoodEngine& engine, Tree& tree, Model& model, double alpha) {
  model.SetAlpha(alpha);
  engine.MakeTreeDirty(tree);
  return ScoreAtRoot(engine, tree);
}

}  // namespace

void OptimizeStartingSolution(LikelihoodEngine& engine, Individual& individual, bool optimizeModel,
                              double precision) {
  const ModelSettings& settings = modelSettings();
  const bool rateHeterogeneity = optimizeModel && settings.numratecats > 1;
  if (rateHeterogeneity && !settings.flexGiven) {
    Screen().Print("optimizing starting branch lengths and rate heterogeneity parameters...");
  } else {
    Screen().Print("optimizing starting branch lengths...");
  }
  Tree& tree = *individual.tree;
  if (individual.dirty) {
    Rescore(engine, individual);
  } else if (engine.MemoryLevel() > 0) {
    engine.ClearTempReservations(tree);
  }

  if (precision < kSkipStartingOptimizationPrecision) {
    for (int pass = 1; pass <= kMaxStartingOptimizationPasses; ++pass) {
      // From the second pass on, this takes in the scale and shape changes of the previous pass,
      // so that they are not counted as branch gain.
      if (individual.dirty) Rescore(engine, individual);
      const double before = individual.score;
      engine.optimizer().OptimizeAllBranches(tree, precision);
      individual.dirty = true;
      Rescore(engine, individual);
      // A loss counts as zero here, whereas the scale gain below enters the sum with its sign.
      const double branchGain = individual.score - before > 0.0 ? individual.score - before : 0.0;

      const double scaleGain = OptimizeTreeScale(engine, tree, precision);
      // The scale step leaves the lengths changed and works on the tree alone, so the individual's
      // stored score is out of date.
      individual.dirty = true;
      double rateGain = 0.0;
      if (rateHeterogeneity && !settings.fixedAlpha && !settings.flexGiven) {
        rateGain = OptimizeAlpha(engine, tree);
        individual.dirty = true;
      }
      Screen().SetPrecision(8);
      const double passGain = branchGain + scaleGain + rateGain;
      if (rateHeterogeneity && !settings.flexRates) {
        Screen().Print("pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f alpha=%8.2f)", pass, passGain,
                       branchGain, scaleGain, rateGain);
      } else if (rateHeterogeneity && !settings.flexGiven) {
        Screen().Print("pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f flex rates=%8.2f)", pass,
                       passGain, branchGain, scaleGain, rateGain);
      } else {
        Screen().Print("pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f)", pass, passGain, branchGain,
                       scaleGain);
      }
      // Written as a negation so that a gain that is not a number also ends the passes.
      if (!(passGain > precision)) break;
    }
  }

  engine.MakeTreeDirty(tree);
  engine.optimizer().ClearReoptimizationList();
  individual.dirty = true;
}

double OptimizeTreeScale(LikelihoodEngine& engine, Tree& tree, double precision) {
  const int informative = engine.data().InformativeCount();
  const double start = ScoreAtRoot(engine, tree);
  double prev = start;
  // A large start value keeps the small-gain test from ending the search before a first step has
  // been taken.
  double lastGain = 9999.9;
  for (int step = 0; step < kMaxScaleOptimizationSteps; ++step) {
    // Slopes a little above and a little below the current scale; each trial is undone exactly.
    ScaleTree(engine, tree, 1.0001);
    const double d = (ScoreAtRoot(engine, tree) - prev) / 0.0001;
    ScaleTree(engine, tree, 0.9999000099990001);
    ScaleTree(engine, tree, 0.9999);
    const double e = (ScoreAtRoot(engine, tree) - prev) / -0.0001;
    ScaleTree(engine, tree, 1.000100010001);

    // d and e are one-sided slopes on either side of the current scale. Their mean is the first
    // derivative with respect to the factor at 1, and their difference over the step is the
    // second.
    const double D1 = (d + e) / 2.0;
    const double D2 = (d - e) / 0.0001;
    const double newton = -D1 / D2;
    // Stopping needs negative curvature, meaning a maximum is near. The trials have been undone by
    // then, so the lengths match prev, though the arrays are dirty.
    if (D2 < 0.0 && (std::fabs(newton) < 0.01 || lastGain < precision)) return prev - start;
    double factor;
    if (D2 < 0.0) {
      // With D1 = -30 and D2 = -200 the Newton step is -0.15; the factor 0.85 is raised to 0.95,
      // so one step shrinks the tree by at most 5%. Growth has no such limit.
      factor = 1.0 + newton < 0.95 ? 0.95 : 1.0 + newton;
    } else if (informative <= 500) {
      // Without negative curvature a Newton step could head for a minimum, so a fixed step follows
      // the sign of the slope, a smaller one when there are more than 500 informative patterns.
      factor = D1 > 0.0 ? 1.05 : 0.95;
    } else {
      factor = D1 > 0.0 ? 1.01 : 0.99;
    }
    ScaleTree(engine, tree, factor);
    const double now = ScoreAtRoot(engine, tree);
    lastGain = now - prev;
    prev = now;
  }
  return prev - start;
}

double OptimizeAlpha(LikelihoodEngine& engine, Tree& tree) {
  if (tree.model == nullptr) throw std::logic_error("OptimizeAlpha: the tree has no model");
  Model& model = *tree.model;
  double a = model.alpha();
  if (tree.logLikelihood == -1.0) ScoreAtRoot(engine, tree);
  const double start = tree.logLikelihood;
  double prev = start;
  for (int step = 0; step < kMaxAlphaOptimizationSteps; ++step) {
    // The slope below the shape needs a positive shape there.
    if (a <= 0.001) break;
    const double d = (ScoreWithAlpha(engine, tree, model, a + 0.001) - prev) / 0.001;
    const double e = (ScoreWithAlpha(engine, tree, model, a - 0.001) - prev) / -0.001;
    const double D1 = (d + e) / 2.0;
    const double D2 = (d - e) / 0.001;
    double newton = -D1 / D2;
    // A slope below 50 in size ends the search whatever the curvature; a tiny step ends it only
    // near a maximum.
    if ((std::fabs(newton) < 0.001 && D2 < 0.0) || std::fabs(D1) < 50.0) break;
    double shape;
    if (D2 < 0.0) {
      // Long steps are halved: a = 0.5, D1 = 100 and D2 = -200 give a step of 0.5, cut to 0.25, so
      // the shape becomes 0.75.
      if (std::fabs(newton) > 0.1) newton /= 2.0;
      shape = a + newton;
      // Halving keeps the shape positive: from a = 0.06 a step of -0.04 would give 0.02, so 0.03
      // is used instead.
      if (shape < 0.05) shape = a / 2.0;
    } else {
      shape = D1 > 0.0 ? a * 1.1 : a * 0.91;
    }
    a = shape;
    prev = ScoreWithAlpha(engine, tree, model, a);
  }
  // A break after the trials leaves the model at a - 0.001, so the accepted shape is put back and
  // the arrays made from the trial shape are dropped.
  model.SetAlpha(a);
  engine.MakeTreeDirty(tree);
  return prev - start;
}

}  // namespace tovek
