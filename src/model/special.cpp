/*
 * Computes log gamma, the incomplete gamma ratio, and normal and chi-square quantiles. The
 * numerical cores sit in the first unnamed namespace and expect checked arguments; the two public
 * sets check their input, call the cores and translate a failure into a sentinel value or an error
 * code. A chi-square quantile first takes the log gamma of v/2, then picks a starting value and
 * refines it with repeated incomplete gamma calls. Apart from a factorial table built on first
 * use, nothing is kept between calls.
 */
#include "model/special.h"
#include "model/model_tuning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>


namespace tovek {

namespace {

constexpr double kLn2 = 0.6931471805;
constexpr double kHalfLnTwoPi = 0.918938533204673;

// Regularised lower incomplete gamma ratio for x > 0, alpha > 0 (AS 32): the series below
// max(1, alpha), the continued fraction above.
double IncompleteGammaRatio(double x, double alpha, double lnGammaAlpha) {
  if (std::isinf(x)) return 1.0;
  // x^alpha e^-x / gamma(alpha), formed in logs so that large powers cannot overflow before they
  // cancel. lnGammaAlpha therefore has to belong to this same alpha.
  const double factor = std::exp(alpha * std::log(x) - x - lnGammaAlpha);
  // Here each series factor x / r is below 1, so the terms shrink from the start. For x = 1, alpha
  // = 1 the sum 1 + 1/2 + 1/6 + ... nears 1.718, and times e^-1 it gives 0.632.
  if (x <= 1.0 || x < alpha) {
    double sum = 1.0;
    double term = 1.0;
    double r = alpha;
    for (int i = 0; i < kIncompleteGammaMaxTerms; ++i) {
      r += 1.0;
      term *= x / r;
      sum += term;
      if (term <= kIncompleteGammaAccuracy) break;
    }
    return sum * factor / alpha;
  }
  double a = 1.0 - alpha;
  double b = a + x + 1.0;
  double term = 0.0;
  // Numerators and denominators of two successive convergents for the upper tail. With x = 2,
  // alpha = 1 they start as 1, 2, 3, 6, so gin = 0.5 and the result is 1 - 2e^-2 * 0.5 = 0.865.
  double pn[6] = {1.0, x, x + 1.0, x * b, 0.0, 0.0};
  double gin = pn[2] / pn[3];
  for (int i = 0; i < kIncompleteGammaMaxTerms; ++i) {
    a += 1.0;
    b += 2.0;
    term += 1.0;
    const double an = a * term;
    pn[4] = b * pn[2] - an * pn[0];
    pn[5] = b * pn[3] - an * pn[1];
    // A zero denominator yields no convergent, so gin keeps the previous one and the recurrence
    // goes on.
    if (pn[5] != 0.0) {
      const double rn = pn[4] / pn[5];
      if (std::fabs(gin - rn) <=
          std::min(kIncompleteGammaAccuracy, kIncompleteGammaAccuracy * rn)) {
        break;
      }
      gin = rn;
    }
    for (int j = 0; j < 4; ++j) pn[j] = pn[j + 2];
    // The recurrence lets these values grow; dividing all four by one constant leaves their
    // ratios, and so the result, unchanged.
    if (std::fabs(pn[4]) >= kIncompleteGammaOverflow) {
      for (int j = 0; j < 4; ++j) pn[j] /= kIncompleteGammaOverflow;
    }
  }
  return 1.0 - factor * gin;
}

// The AS 70 rational approximation for a tail probability q in (0, 0.5].
double NormalTailQuantile(double q) {
  // For q = 0.025, y = sqrt(ln 1600) = 2.716 and the correction brings it to about 1.96. The
  // result is a magnitude; the caller supplies the sign.
  const double y = std::sqrt(std::log(1.0 / (q * q)));
  return y + ((((y * -0.453642210148e-4 - 0.0204231210245) * y - 0.342242088547) * y - 1.0) * y -
              0.322232431088) /
                 ((((y * 0.0038560700634 + 0.10353775285) * y + 0.531103462366) * y +
                   0.588581570495) *
                      y +
                  0.099348462606);
}

enum class Chi2Failure { kNone, kIncompleteGamma, kNoConvergence };

// AS 91 once the arguments are checked and g = ln gamma(v/2) is known. The two sets plug in their
// own normal quantile and incomplete gamma (which reports failure by returning false).
template <typename Normal, typename Incomplete>
double Chi2Quantile(double p, double v, double g, Normal normal, Incomplete incomplete,
                    Chi2Failure* failure) {
  *failure = Chi2Failure::kNone;
  const double xx = 0.5 * v;
  const double c = xx - 1.0;
  double ch;
  // The starting value depends on p and v. This branch solves the leading term of the lower tail
  // for ch; with p = 0.5 it applies to v below about 0.86.
  if (v < -1.24 * std::log(p)) {
    ch = std::pow(p * xx * std::exp(g + xx * kLn2), 1.0 / xx);
    // Stopping here also keeps a ch that underflowed to 0 away from the logarithm and the
    // divisions of the refinement.
    if (ch < kPointChi2Precision) return ch;
  } else if (v > 0.32) {
    const double x = normal(p);
    const double p1 = 0.222222 / v;
    // Wilson-Hilferty: the cube root of ch / v is nearly normal with variance 2 / (9v). For p =
    // 0.95, v = 10, x = 1.645 gives ch = 18.3.
    ch = v * std::pow(x * std::sqrt(p1) + 1.0 - p1, 3.0);
    if (ch > 2.2 * v + 6.0) ch = -2.0 * (std::log(1.0 - p) - c * std::log(0.5 * ch) + g);
  } else {
    ch = 0.4;
    const double a = std::log(1.0 - p);
    int iteration = 0;
    for (;; ++iteration) {
      if (iteration == kPointChi2MaxIterations) {
        *failure = Chi2Failure::kNoConvergence;
        return -1.0;
      }
      const double q = ch;
      const double p1 = 1.0 + ch * (4.67 + ch);
      const double p2 = ch * (6.73 + ch * (6.66 + ch));
      const double t = -0.5 + (4.67 + 2.0 * ch) / p1 - (6.73 + ch * (13.32 + 3.0 * ch)) / p2;
      ch -= (1.0 - std::exp(a + g + 0.5 * ch + c * kLn2) * p2 / p1) / t;
      // Agreement within 1% is enough, because this value only starts the refinement below.
      if (std::fabs(q / ch - 1.0) <= 0.01) break;
    }
  }
  for (int iteration = 0; iteration < kPointChi2MaxIterations; ++iteration) {
    const double q = ch;
    const double p1 = 0.5 * ch;
    double lower;
    // A step that took ch to a negative value or NaN is caught here, since both incomplete gamma
    // functions refuse such an x.
    if (!incomplete(p1, xx, g, &lower)) {
      *failure = Chi2Failure::kIncompleteGamma;
      return -1.0;
    }
    const double p2 = p - lower;
    // The remaining probability error divided by the chi-square density at ch, which is the plain
    // Newton step; s1 to s6 add the higher-order Taylor terms.
    const double t = p2 * std::exp(xx * kLn2 + g + p1 - c * std::log(ch));
    const double b = t / ch;
    const double a = 0.5 * t - b * c;
    const double s1 = (210 + a * (140 + a * (105 + a * (84 + a * (70 + 60 * a))))) / 420;
    const double s2 = (420 + a * (735 + a * (966 + a * (1141 + 1278 * a)))) / 2520;
    const double s3 = (210 + a * (462 + a * (707 + 932 * a))) / 2520;
    const double s4 = (252 + a * (672 + 1182 * a) + c * (294 + a * (889 + 1740 * a))) / 5040;
    const double s5 = (84 + 264 * a + c * (175 + 606 * a)) / 2520;
    const double s6 = (120 + c * (346 + 127 * c)) / 5040;
    ch += t * (1 + 0.5 * t * s1 -
               b * c * (s1 - b * (s2 - b * (s3 - b * (s4 - b * (s5 - b * s6))))));
    if (std::fabs(q / ch - 1.0) <= kPointChi2Precision) return ch;
  }
  *failure = Chi2Failure::kNoConvergence;
  return -1.0;
}

bool PointChi2ArgumentsValid(double p, double v) {
  return p >= kPointChi2MinP && p <= kPointChi2MaxP && v > 0.0;
}

}  // namespace

double LnGamma(double x) {
  if (!(x > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  // Returned directly, because the formula below would subtract infinity from infinity.
  if (std::isinf(x)) return x;
  // Stirling's series needs x >= 7; shift up with gamma(x + 1) = x gamma(x).
  double lnShift = 0.0;
  // For x = 5.5, f becomes 5.5 * 6.5 and x ends at 7.5; ln f is taken off the series result at the
  // end.
  if (x < 7.0) {
    double f = 1.0;
    while (x < 7.0) {
      f *= x;
      x += 1.0;
    }
    lnShift = std::log(f);
  }
  const double z = 1.0 / (x * x);
  return (x - 0.5) * std::log(x) - x + kHalfLnTwoPi +
         (((-0.000595238095238 * z + 0.000793650793651) * z - 0.002777777777778) * z +
          0.083333333333333) /
             x -
         lnShift;
}

// The ratio lies between 0 and 1, so -1 can signal bad arguments; PointChi2 below tests for that
// sign.
double IncompleteGamma(double x, double alpha, double lnGammaAlpha) {
  if (x == 0.0) return 0.0;
  if (!(x > 0.0) || !(alpha > 0.0)) return -1.0;
  return IncompleteGammaRatio(x, alpha, lnGammaAlpha);
}

// Evaluates the smaller tail and lets p decide the sign, so 0.025 and 0.975 give about -1.96 and
// 1.96. A tail under kPointNormalMinTail yields -9999 at either end.
double PointNormal(double p) {
  const double q = std::min(p, 1.0 - p);
  if (q < kPointNormalMinTail) return -9999.0;
  const double z = NormalTailQuantile(q);
  return p < 0.5 ? -z : z;
}

// Returns -1 for arguments out of range and when the iteration fails. Only an incomplete gamma
// failure is also printed; lack of convergence shows in the return value alone.
double PointChi2(double p, double v) {
  if (!PointChi2ArgumentsValid(p, v)) return -1.0;
  const double g = LnGamma(0.5 * v);
  Chi2Failure failure;
  const double ch = Chi2Quantile(
      p, v, g, [](double q) { return PointNormal(q); },
      [](double x, double alpha, double lnGammaAlpha, double* result) {
        *result = IncompleteGamma(x, alpha, lnGammaAlpha);
        return *result >= 0.0;
      },
      &failure);
  if (failure == Chi2Failure::kIncompleteGamma) {
    std::cout << "\nerr IncompleteGamma" << std::flush;
  }
  return ch;
}

namespace deviate {

namespace {

// Below this x, GAMLN shifts the argument up before Stirling's series.
constexpr double kStirlingStart = 15.0;
constexpr double kLargeArgument = 1000.0;

// ln((x - 1)!) for the integers x = 1 .. 100, from products formed in extended precision.
const std::array<double, 101>& LnFactorialTable() {
  // Built once, on the first call. Entry 0 is a filler, since GAMLN turns x <= 0 away before it
  // indexes the table.
  static const std::array<double, 101> table = [] {
    std::array<double, 101> values{};
    long double factorial = 1.0L;
    values[0] = std::numeric_limits<double>::infinity();
    for (int x = 1; x <= 100; ++x) {
      if (x > 1) factorial *= x - 1;
      values[x] = static_cast<double>(std::log(factorial));
    }
    return values;
  }();
  return table;
}

}  // namespace

double GAMLN(double x) {
  if (x <= 0.0) {
    std::fputs("GAMLN  ARGUMENT IS LESS THAN OR EQUAL TO ZERO \n", stderr);
    return 0.0;
  }
  if (!std::isfinite(x)) return x;
  if (x <= 100.0 && x == std::floor(x)) return LnFactorialTable()[static_cast<int>(x)];
  double lnShift = 0.0;
  if (x < kStirlingStart) {
    double f = 1.0;
    while (x < kStirlingStart) {
      f *= x;
      x += 1.0;
    }
    lnShift = std::log(f);
  }
  const double z = 1.0 / (x * x);
  double series;
  // Beyond kLargeArgument the higher powers of z are negligible, so two terms of the series
  // suffice.
  if (x < kLargeArgument) {
    series = (-691.0 / 360360.0 * z + 1.0 / 1188.0) * z - 1.0 / 1680.0;
    series = ((series * z + 1.0 / 1260.0) * z - 1.0 / 360.0) * z + 1.0 / 12.0;
    series /= x;
  } else {
    series = (-1.0 / 360.0 * z + 1.0 / 12.0) / x;
  }
  return (x - 0.5) * std::log(x) - x + kHalfLnTwoPi + series - lnShift;
}

namespace {

// Also serves success, with code 0, so that an old code in *error is overwritten.
double Failed(int* error, int code, double value) {
  if (error != nullptr) *error = code;
  return value;
}

}  // namespace

double IncompleteGamma(double x, double alpha, double lnGammaAlpha, int* error) {
  if (x == 0.0) return Failed(error, 0, 0.0);
  if (!(alpha > 0.0)) return Failed(error, 1, 0.0);
  if (!(x > 0.0)) return Failed(error, 2, 0.0);
  return Failed(error, 0, IncompleteGammaRatio(x, alpha, lnGammaAlpha));
}

// The median is answered exactly, where the rational approximation would leave a small residue.
double PointNormal(double p, int* error) {
  if (p == 0.5) return Failed(error, 0, 0.0);
  const double q = std::min(p, 1.0 - p);
  if (!(q >= kPointNormalMinTail)) return Failed(error, 1, 0.0);
  const double z = NormalTailQuantile(q);
  return Failed(error, 0, p < 0.5 ? -z : z);
}

// p is checked before v, so with both out of range the code is 1. Every nonzero code comes with a
// return value of -1.
double PointChi2(double p, double v, int* error) {
  const double g = GAMLN(0.5 * v);
  if (!(p >= kPointChi2MinP && p <= kPointChi2MaxP)) return Failed(error, 1, -1.0);
  if (!(v > 0.0)) return Failed(error, 2, -1.0);
  Chi2Failure failure;
  const double ch = Chi2Quantile(
      p, v, g, [](double q) { return PointNormal(q); },
      [](double x, double alpha, double lnGammaAlpha, double* result) {
        int code = 0;
        *result = IncompleteGamma(x, alpha, lnGammaAlpha, &code);
        return code == 0;
      },
      &failure);
  if (failure == Chi2Failure::kIncompleteGamma) return Failed(error, 3, ch);
  if (failure == Chi2Failure::kNoConvergence) return Failed(error, 4, ch);
  return Failed(error, 0, ch);
}

}  // namespace deviate

}  // namespace tovek
