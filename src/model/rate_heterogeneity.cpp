#include "model/model.h"

#include "base/bounds.h"
#include "model/special.h"

namespace tovek {

// Discrete gamma of Yang (1994), the mean rate of each of K equal-probability categories: the
// category boundaries are gamma quantiles (shape alpha, mean 1), and the mean within a category
// follows from the incomplete gamma ratio of shape alpha + 1 at the boundaries.
void Model::ComputeGammaCategories(double alphaShape) {
  const int k = kind_.numratecats;
  if (k < 2) {
    // A single category has nothing to discretise.
    categoryRates_[0] = 1.0;
    SetEqualProportions();
    return;
  }
  double cumulative[kMaxRateCategories];
  const double lnGammaNext = LnGamma(alphaShape + 1.0);
  for (int i = 0; i < k - 1; ++i) {
    const double boundary =
        PointChi2(static_cast<double>(i + 1) / k, 2.0 * alphaShape) / (2.0 * alphaShape);
    cumulative[i] = IncompleteGamma(boundary * alphaShape, alphaShape + 1.0, lnGammaNext);
  }
  categoryRates_[0] = k * cumulative[0];
  for (int i = 1; i < k - 1; ++i) categoryRates_[i] = k * (cumulative[i] - cumulative[i - 1]);
  categoryRates_[k - 1] = k * (1.0 - cumulative[k - 2]);
  SetEqualProportions();
}

void Model::NormaliseFlexCategories() {
  const int k = kind_.numratecats;
  double sum = 0.0;
  for (int c = 0; c < k; ++c) sum += categoryProportions_[c];
  if (kind_.invariantSites) sum /= 1.0 - invariantCell_;
  for (int c = 0; c < k; ++c) categoryProportions_[c] /= sum;
  double mean = 0.0;
  for (int c = 0; c < k; ++c) mean += categoryProportions_[c] * categoryRates_[c];
  for (int c = 0; c < k; ++c) categoryRates_[c] /= mean;
}

void Model::SetEqualProportions() {
  const int k = kind_.numratecats;
  for (int c = 0; c < k; ++c) categoryProportions_[c] = (1.0 - invariantCell_) / k;
}

}  // namespace tovek
