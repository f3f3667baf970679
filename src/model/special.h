#ifndef TOVEK_MODEL_SPECIAL_H
#define TOVEK_MODEL_SPECIAL_H

// Special functions of the gamma distribution. Two sets compute the same functions and differ in
// their error handling: the first (namespace tovek) serves the discrete gamma rates, the second
// (namespace tovek::deviate) serves GammaMultiplier.
namespace tovek {

double LnGamma(double x);
double IncompleteGamma(double x, double alpha, double lnGammaAlpha);
double PointNormal(double p);
double PointChi2(double p, double v);

namespace deviate {

// Each sets *error (when given) to 0 on success, else to the reason. IncompleteGamma: 1 alpha <= 0,
// 2 x < 0. PointNormal: 1 p within 1e-20 of 0 or 1. PointChi2: 1 p out of range, 2 v <= 0, 3 the
// incomplete gamma failed, 4 the iteration did not converge.
double GAMLN(double x);
double IncompleteGamma(double x, double alpha, double lnGammaAlpha, int* error = nullptr);
double PointNormal(double p, int* error = nullptr);
double PointChi2(double p, double v, int* error = nullptr);

}  // namespace deviate

}  // namespace tovek

#endif
