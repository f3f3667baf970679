#ifndef TOVEK_LIKELIHOOD_MODEL_OPTIMIZATION_H
#define TOVEK_LIKELIHOOD_MODEL_OPTIMIZATION_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovek {

class BranchOptimizer;
class LikelihoodEngine;
class Model;
class Tree;

// The largest value of a function of one variable found by a line search.
struct LineMaximum {
  double x;
  double value;
  int evaluations;
};

// Maximises f on [lower, upper] starting from x0 (whose value f0 is known): the maximum is first
// bracketed by steps of growing size from x0 (the first of size `step`), then located by Brent's
// combination of parabolic interpolation and golden sections to within `tolerance` in x. At most
// maxEvaluations calls of f. A value that is not a number counts as minus infinity.
LineMaximum MaximizeOnLine(const std::function<double(double)>& f, double lower, double upper,
                           double x0, double f0, double step, double tolerance, int maxEvaluations);

// One free model value as the optimizer moves it: its name for reports, its bounds, whether it
// moves on a logarithmic scale (rates and shapes: a relative change means the same everywhere),
// and the first step and tolerance of a search along it on that scale.
struct ModelCoordinate {
  std::string name;
  int group;  // the parameter kind of model/parameters.h
  int index;  // which value of the group
  double lower;
  double upper;
  bool logScale;
  double step;
  double tolerance;
};

// The free values of the model, one coordinate each: the relative rates (GT stays 1), the
// estimated frequencies as ratios to T's, the proportion of invariable sites, the gamma shape,
// the flex rates and the flex weights.
std::vector<ModelCoordinate> FreeModelCoordinates(const Model& model);

// What one round of the joint optimization reached.
struct JointRound {
  int round;
  double score;
  double modelGain;   // from the model values, at fixed branch lengths
  double branchGain;  // from the branch pass that followed
};

// Maximum-likelihood values of every free model parameter on a fixed topology, by one-dimensional
// searches per value alternating with branch passes. The tree's model is changed in place; the
// tree is left scored, with its logLikelihood current.
class ModelOptimizer {
 public:
  ModelOptimizer(LikelihoodEngine& engine, BranchOptimizer& branches)
      : engine_(engine), branches_(branches) {}

  // One sweep of Powell's method over the free coordinates at fixed branch lengths: a line search
  // along each direction of a set (at first the coordinates; the set is kept between calls and
  // renewed after as many replacements as there are coordinates), then one along the sweep's net
  // move. Values move only where the score rises. Returns the gain.
  double OptimizeModelValues(Tree& tree);

  // Rounds of OptimizeModelValues and a branch pass in which every branch reaches its own optimum,
  // until a round gains less than minRoundGain or maxRounds are done; report is called after each
  // round. With both a gamma shape and an invariable share free, a second climb then starts from
  // the most promising other share (MoveToOtherInvariantPeak); its end is kept, and reported as
  // one more round (the gain as model gain), only if it beats the first by minRoundGain. Returns
  // the total gain.
  double OptimizeJointly(Tree& tree, double minRoundGain, int maxRounds,
                         const std::function<void(const JointRound&)>& report);

  // With both a gamma shape and an invariable share free: the best shape at each share of a grid
  // up to the largest share allowed (away from the current share), at fixed branch lengths and
  // other values; the model moves to the best of them (true), even when it scores below the
  // current values. False, with the model as it was, when there is nothing to explore.
  bool MoveToOtherInvariantPeak(Tree& tree);

  // Asked before every round of OptimizeJointly: true ends the rounds there, with the tree at the
  // best values reached (an interrupt, a time limit). Without one the rounds run to convergence.
  void SetStopRequest(std::function<bool()> stop) { stop_ = std::move(stop); }
  // A stop request ended the last OptimizeJointly early.
  bool stopped() const { return stopped_; }

  // Likelihood evaluations made so far (for benchmarks).
  long long evaluations() const { return evaluations_; }

 private:
  double ScoreWholeTree(Tree& tree);
  // Rounds numbered from firstRound; returns the score reached.
  double Climb(Tree& tree, double minRoundGain, int maxRounds, int firstRound,
               const std::function<void(const JointRound&)>& report);

  LikelihoodEngine& engine_;
  BranchOptimizer& branches_;
  long long evaluations_ = 0;
  std::vector<std::vector<double>> directions_;
  int replacements_ = 0;
  // A parameter kind that OptimizeModelValues leaves as it is (-1: none).
  int frozenGroup_ = -1;
  std::function<bool()> stop_;
  bool stopped_ = false;
};

}  // namespace tovek

#endif
