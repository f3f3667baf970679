/*
 * Checks how ResampleCounts redraws the pattern counts of a compressed matrix, using number
 * sources whose output is known. ReadPatterns builds the matrix and saves its real counts;
 * resampling then replaces the current counts while the saved ones stay as they were. The results
 * are compared with a separate plain walk over the cumulative shares, between repeated runs, and
 * at extreme deviates.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "data/data_matrix.h"
#include "data/data_test_util.h"

namespace tovek {
namespace {

using testing::TempDir;

// A small deterministic uniform source in (0, 1) that counts its draws.
struct Uniform {
  unsigned long long state;
  int draws = 0;
  double operator()() {
    ++draws;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, and the added half keeps the result above 0 even when
    // they are all zero.
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  }
};

// A two-taxon compressed data file with the given pattern counts.
void ReadPatterns(TempDir& dir, DataMatrix& data, const std::vector<int>& counts) {
  // For counts {9} the text is "2  1", "a  A", "b  A", "9 " and "4 ", one per line.
  std::string text = "2  " + std::to_string(counts.size()) + "\na  " + std::string(counts.size(), 'A') + "\nb  ";
  for (size_t j = 0; j < counts.size(); ++j) text += "ACGTRYMKSWHBVD"[j % 14];
  text += "\n";
  for (int c : counts) text += std::to_string(c) + " ";
  text += "\n";
  for (size_t j = 0; j < counts.size(); ++j) text += "4 ";
  text += "\n";
  ASSERT_TRUE(data.ReadDataFile(dir.Write("p.comp", text)));
  ASSERT_TRUE(data.AlreadyCompressed());
  data.ClassifyColumns();
  data.IndexConstantPatterns();
  // The counts must be saved before the first resampling, while they are still the real ones.
  data.SaveCounts();
}

std::vector<int> CountsOf(const DataMatrix& data) {
  return std::vector<int>(data.Counts(), data.Counts() + data.ColumnCount());
}

const std::vector<int> kReal = {5, 1, 0, 7, 2, 0, 3};

TEST(ResampleCounts, DrawsTheWeightByFirstMatchOfCumulativeShares) {
  TempDir dir;
  DNAData data;
  ReadPatterns(dir, data, kReal);
  ASSERT_EQ(data.TotalWeight(), 18);
  EXPECT_EQ(std::vector<int>(data.SavedCounts(), data.SavedCounts() + kReal.size()), kReal);

  Uniform uniform{12345};
  // std::ref passes this object rather than a copy, so its draw count can be read afterwards.
  data.ResampleCounts(std::ref(uniform));
  EXPECT_EQ(uniform.draws, 18);

  // The plain walk: the first pattern whose cumulative share reaches u.
  Uniform replay{12345};
  std::vector<double> cumulative;
  double sum = 0.0;
  for (int c : kReal) cumulative.push_back(sum += static_cast<double>(c) / 18);
  std::vector<int> expected(kReal.size(), 0);
  for (int draw = 0; draw < 18; ++draw) {
    const double u = replay();
    // The shares in eighteenths are 5, 6, 6, 13, 15, 15, 18. For u = 0.5, or 9/18, the walk stops
    // at index 3. A zero count repeats the share before it, so it is never the first match.
    size_t i = 0;
    while (i + 1 < cumulative.size() && u > cumulative[i]) ++i;
    ++expected[i];
  }
  EXPECT_EQ(CountsOf(data), expected);
}

TEST(ResampleCounts, ReplicatesSumToTheWeightAndRepeatFromTheSameState) {
  std::vector<std::vector<int>> replicates[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    DNAData data;
    ReadPatterns(dir, data, kReal);
    // One source serves all 50 replicates, so each continues where the last one stopped and the
    // first two can differ.
    Uniform uniform{987654321};
    for (int replicate = 0; replicate < 50; ++replicate) {
      data.ResampleCounts(std::ref(uniform));
      const std::vector<int> counts = CountsOf(data);
      EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 18);
      // Patterns of real count 0 are never drawn.
      EXPECT_EQ(counts[2], 0);
      EXPECT_EQ(counts[5], 0);
      replicates[run].push_back(counts);
    }
    EXPECT_EQ(uniform.draws, 50 * 18);
    // The real counts stay saved.
    EXPECT_EQ(std::vector<int>(data.SavedCounts(), data.SavedCounts() + kReal.size()), kReal);
  }
  EXPECT_EQ(replicates[0], replicates[1]);
  EXPECT_NE(replicates[0][0], replicates[0][1]);
}

TEST(ResampleCounts, SinglePatternAndDeviatesAtTheEdges) {
  TempDir dir;
  DNAData data;
  ReadPatterns(dir, data, {9});
  Uniform uniform{7};
  data.ResampleCounts(std::ref(uniform));
  EXPECT_EQ(CountsOf(data), std::vector<int>{9});

  // u = 0 and u above every share still land on a pattern with weight.
  DNAData edges;
  ReadPatterns(dir, edges, {0, 2, 0});
  int calls = 0;
  // The plain walk would put 0.0 on the first pattern and 1.5 on the last, both of count 0. Both
  // draws must land on the middle one.
  const double deviates[] = {0.0, 1.5};
  edges.ResampleCounts([&] { return deviates[calls++]; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(CountsOf(edges), (std::vector<int>{0, 2, 0}));
}

}  // namespace
}  // namespace tovek
