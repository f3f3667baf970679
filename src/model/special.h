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

double GAMLN(double x);
double IncompleteGamma(double x, double alpha, double lnGammaAlpha);
double PointNormal(double p);
double PointChi2(double p, double v);
// 0 when the last call succeeded. IncompleteGamma: 1 alpha <= 0, 2 x < 0. PointNormal: 1 p within
// 1e-20 of 0 or 1. PointChi2: 1 p out of range, 2 v <= 0, 3 the incomplete gamma failed, 4 the
// iteration did not converge.
int& ErrorCode();

}  // namespace deviate

}  // namespace tovek

#endif
