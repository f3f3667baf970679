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
// 0 when the last call succeeded; see the functions for the codes.
int& ErrorCode();

}  // namespace deviate

}  // namespace tovek

#endif
