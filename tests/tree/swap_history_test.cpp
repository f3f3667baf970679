/*
 * Checks the history of tree swaps: which recorded moves count as the same, the order of the
 * record list, the sparse index laid over it, and saving and restoring through a checkpoint. The
 * tests feed moves in through Record, then compare CountOf, the two counters and the list itself
 * with values worked out by hand or by plain counting in a map. Splits rely on a layout set
 * through a static call, so the fixture sets the number of taxa before a test builds a split, and
 * tests on more taxa set it again first.
 */
#include "tree/swap_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "base/error.h"
#include "tree/bipartition.h"

namespace tovek {
namespace {

// Splits over n taxa from a text with taxon 1 always in the set (so already standardized).
Bipartition Split(const std::string& text) { return Bipartition::FromText(text); }

class SwapHistoryTest : public ::testing::Test {
 protected:
  // The layout is static state of Bipartition, so it outlives a test; SetUp puts it back to 5 taxa
  // for tests that don't choose their own.
  void SetUpLayout(int n) { Bipartition::SetLayout(n); }
  void SetUp() override { SetUpLayout(5); }
};

// The records in list order as comparable tuples.
std::vector<std::tuple<std::string, int, int, int, int>> Listing(const SwapHistory& h) {
  std::vector<std::tuple<std::string, int, int, int, int>> out;
  for (const SwapRecord& r : h.records()) {
    out.emplace_back(r.split.ToText(), r.count, r.cutNode, r.targetNode, r.distance);
  }
  return out;
}

TEST_F(SwapHistoryTest, AnNniIsKnownByItsSplitAlone) {
  SwapHistory h;
  h.Record(Split("**---"), 3, 4, 1);
  h.Record(Split("**---"), 6, 2, 1);
  ASSERT_EQ(h.records().size(), 1u);
  EXPECT_EQ(h.records().front().count, 2);
  // The second recording only raised the count; the record keeps the nodes of the first one, 3 and
  // not 6.
  EXPECT_EQ(h.records().front().cutNode, 3);
  EXPECT_EQ(h.uniqueSwaps(), 1);
  EXPECT_EQ(h.totalSwaps(), 2);
  // At distance 1 the nodes play no part in the look-up, so cut 7 and target 7, which were not
  // recorded, still find the count of 2.
  EXPECT_EQ(h.CountOf(Split("**---"), 7, 7, 1), 2);
  EXPECT_EQ(h.CountOf(Split("*-*--"), 3, 4, 1), 0);
}

TEST_F(SwapHistoryTest, LongerMovesAreKnownByCutAndTargetAndSortedByCut) {
  SwapHistory h;
  // Node numbers serve purely as keys here: Record takes cut node 9 although a five-taxon tree has
  // no such node.
  h.Record(Split("**---"), 9, 4, 3);
  h.Record(Split("**---"), 4, 4, 3);
  h.Record(Split("*--**"), 2, 4, 3);
  EXPECT_EQ(h.uniqueSwaps(), 3);
  const auto listing = Listing(h);
  // Unsigned words from word 0: "*--**" (taxa 1,4,5) is smaller than "**---" (taxa 1,2).
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0], std::make_tuple(std::string("*--**"), 1, 2, 4, 3));
  EXPECT_EQ(listing[1], std::make_tuple(std::string("**---"), 1, 4, 4, 3));
  EXPECT_EQ(listing[2], std::make_tuple(std::string("**---"), 1, 9, 4, 3));
  EXPECT_EQ(h.CountOf(Split("**---"), 9, 4, 3), 1);
  EXPECT_EQ(h.CountOf(Split("**---"), 9, 5, 3), 0);
  EXPECT_EQ(h.CountOf(Split("**---"), 5, 4, 3), 0);
  // Same split, cut and target count as the same move whatever the distance.
  h.Record(Split("**---"), 9, 4, 2);
  EXPECT_EQ(h.CountOf(Split("**---"), 9, 4, 3), 2);
  EXPECT_EQ(h.uniqueSwaps(), 3);
  EXPECT_EQ(h.totalSwaps(), 4);
}

// 99 distinct splits over 40 taxa (taxon 1 always in), in the order of the history.
std::vector<Bipartition> OrderedSplits(int count) {
  std::vector<Bipartition> splits;
  for (int i = 0; i < count; ++i) {
    // Each i sets its own pattern of 12 bits, spread over positions 1, 4, ..., 34. For i = 0 the
    // value 5 (binary 101) marks positions 1 and 7; for i = 99 it is 3668, still below 4096, so no
    // bit is lost and no two splits are equal.
    std::string text(40, '-');
    text[0] = '*';
    for (int b = 0; b < 12; ++b) {
      if ((i * 37 + 5) >> b & 1) text[1 + b * 3] = '*';
    }
    splits.push_back(Bipartition::FromText(text));
  }
  std::sort(splits.begin(), splits.end(), Bipartition::Less);
  return splits;
}

TEST_F(SwapHistoryTest, IndexIsBuiltAtOneHundredRecordsWithEveryTenth) {
  SetUpLayout(40);
  SwapHistory h;
  const std::vector<Bipartition> splits = OrderedSplits(100);
  // Insert in a scrambled order; the list sorts them.
  std::vector<int> order(100);
  // 61 and 100 have no common factor, so this visits each rank exactly once: 0, 61, 22, 83 and so
  // on.
  for (int i = 0; i < 100; ++i) order[i] = (i * 61) % 100;
  for (int k = 0; k < 99; ++k) h.Record(splits[order[k]], 5, 6, 2);
  // With 99 records there is no index yet; the next one builds it, with a step of 10, the square
  // root of 100.
  EXPECT_TRUE(h.index().empty());
  h.Record(splits[order[99]], 5, 6, 2);
  ASSERT_EQ(h.index().size(), 10u);
  int rank = 0;
  std::vector<int> indexedRanks;
  for (auto pos = h.records().begin(); pos != h.records().end(); ++pos, ++rank) {
    EXPECT_TRUE(pos->split.Equals(splits[rank])) << "rank " << rank;
    // Index entries are positions in the record list, so this compares identity and not contents.
    if (std::find(h.index().begin(), h.index().end(), pos) != h.index().end()) {
      indexedRanks.push_back(rank);
    }
  }
  EXPECT_EQ(indexedRanks, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
  // Ranks between two indexed ones must be reachable as well, by walking on from an entry.
  for (const Bipartition& s : splits) EXPECT_EQ(h.CountOf(s, 5, 6, 2), 1);
}

// A record whose key (split and cut) equals that of the indexed record after it must still be
// found, not recorded a second time.
TEST_F(SwapHistoryTest, RecordJustBeforeAnIndexedRecordWithTheSameKeyIsFound) {
  SetUpLayout(40);
  SwapHistory h;
  const std::vector<Bipartition> splits = OrderedSplits(99);
  for (int i = 0; i < 99; ++i) {
    // Rank 9 becomes split 9 with target 7 and rank 10 the same split with target 8, which brings
    // the total to 100 records and puts the index entry on the second of the pair. A search that
    // started at an entry with an equal key would pass over rank 9.
    if (i == 9) h.Record(splits[i], 5, 7, 3);
    h.Record(splits[i], 5, 8, 3);
  }
  ASSERT_EQ(h.index().size(), 10u);
  auto tenth = h.records().begin();
  std::advance(tenth, 10);
  ASSERT_EQ(h.index()[1], tenth);
  EXPECT_EQ(tenth->targetNode, 8);
  EXPECT_EQ(h.CountOf(splits[9], 5, 7, 3), 1);
  h.Record(splits[9], 5, 7, 3);
  EXPECT_EQ(h.uniqueSwaps(), 100);
  EXPECT_EQ(h.CountOf(splits[9], 5, 7, 3), 2);
}

// Look-ups through the index agree with plain counting over thousands of recordings, across the
// rebuilds at 100 and 1000 records and those caused by a new first record.
TEST_F(SwapHistoryTest, LookupsAgreeWithBruteForceCounting) {
  SetUpLayout(37);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> bit(0, 1);
  std::vector<Bipartition> nniSplits, sprSplits;
  // A third of the splits, 500, go to NNIs and 1000 to longer moves. Separate pools keep the two
  // kinds of key apart, so each map below can count its own kind.
  for (int i = 0; i < 1500; ++i) {
    std::string text(37, '-');
    text[0] = '*';
    for (int t = 1; t < 37; ++t) text[t] = bit(rng) ? '*' : '-';
    (i % 3 == 0 ? nniSplits : sprSplits).push_back(Bipartition::FromText(text));
  }
  // The maps repeat the identity rule: the split alone for an NNI; split, cut and target, without
  // the distance, for the others.
  std::map<std::string, int> nniCounts;
  std::map<std::tuple<std::string, int, int>, int> sprCounts;
  SwapHistory h;
  int recordings = 0;
  for (int step = 0; step < 4000; ++step) {
    const bool nni = step % 4 == 0;
    const auto& pool = nni ? nniSplits : sprSplits;
    const Bipartition& s = pool[std::uniform_int_distribution<int>(0, pool.size() - 1)(rng)];
    const int cut = std::uniform_int_distribution<int>(1, 3)(rng);
    const int target = std::uniform_int_distribution<int>(1, 3)(rng);
    const int distance = nni ? 1 : std::uniform_int_distribution<int>(2, 4)(rng);
    // Looking up an unseen key inserts it with 0, but the same step then raises it to 1, so the
    // map sizes still equal the number of distinct moves at the end.
    const int expected =
        nni ? nniCounts[s.ToText()] : sprCounts[std::make_tuple(s.ToText(), cut, target)];
    ASSERT_EQ(h.CountOf(s, cut, target, distance), expected) << "step " << step;
    h.Record(s, cut, target, distance);
    ++recordings;
    if (nni) {
      ++nniCounts[s.ToText()];
    } else {
      ++sprCounts[std::make_tuple(s.ToText(), cut, target)];
    }
  }
  EXPECT_EQ(h.totalSwaps(), recordings);
  EXPECT_EQ(h.uniqueSwaps(), static_cast<int>(nniCounts.size() + sprCounts.size()));
  EXPECT_EQ(static_cast<int>(h.records().size()), h.uniqueSwaps());
  // Sorted by split, then cut node.
  for (auto a = h.records().begin(), b = std::next(a); b != h.records().end(); ++a, ++b) {
    const int order = Bipartition::Compare(a->split, b->split);
    EXPECT_TRUE(order < 0 || (order == 0 && a->cutNode <= b->cutNode));
  }
}

TEST_F(SwapHistoryTest, ClearForgetsEverything) {
  SwapHistory h;
  // The 120 recordings fall on 14 different moves (2 splits times 7 cut nodes), so both counters
  // are above zero, and differ, before the clearing.
  for (int i = 0; i < 120; ++i) h.Record(Split(i % 2 ? "**---" : "*-*--"), 1 + i % 7, 2, 2);
  h.Clear();
  EXPECT_TRUE(h.records().empty());
  EXPECT_TRUE(h.index().empty());
  EXPECT_EQ(h.uniqueSwaps(), 0);
  EXPECT_EQ(h.totalSwaps(), 0);
  // This move was recorded before, first at i = 7, so a count of 0 shows that it is gone.
  EXPECT_EQ(h.CountOf(Split("**---"), 1, 2, 2), 0);
}

TEST_F(SwapHistoryTest, CheckpointLinesAreTabSeparated) {
  SwapHistory h;
  h.Record(Split("**--*"), 3, 4, 1);
  h.Record(Split("**--*"), 3, 4, 1);
  h.Record(Split("*-*--"), 7, 2, 5);
  std::ostringstream out;
  h.WriteCheckpoint(out);
  // The fields are split, count, cut node, target node and distance. Lines follow the order of the
  // list, not of recording, and a move made twice takes one line with count 2.
  EXPECT_EQ(out.str(), "*-*--\t1\t7\t2\t5\n**--*\t2\t3\t4\t1\n");
}

TEST_F(SwapHistoryTest, CheckpointRoundTripKeepsRecordsCountersAndOrder) {
  SetUpLayout(37);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> bit(0, 1);
  SwapHistory h;
  for (int i = 0; i < 700; ++i) {
    std::string text(37, '-');
    // Position 0 is drawn too, so splits without taxon 1 also pass through the file.
    for (int t = 0; t < 37; ++t) text[t] = bit(rng) ? '*' : '-';
    const Bipartition s = Bipartition::FromText(text);
    h.Record(s, 1 + i % 5, 2 + i % 3, 1 + i % 4);
    // Recording every seventh move twice makes the total differ from the number of unique swaps,
    // so a mix-up of the two would show.
    if (i % 7 == 0) h.Record(s, 1 + i % 5, 2 + i % 3, 1 + i % 4);
  }
  std::stringstream file;
  h.WriteCheckpoint(file);
  SwapHistory back;
  back.ReadCheckpoint(file, 37, "run.swaps.check");
  EXPECT_EQ(Listing(back), Listing(h));
  EXPECT_EQ(back.uniqueSwaps(), h.uniqueSwaps());
  EXPECT_EQ(back.totalSwaps(), h.totalSwaps());
  // Index of the restored history: every 26th record (floor of sqrt(700 or so)).
  const size_t step = static_cast<size_t>(std::sqrt(static_cast<double>(back.uniqueSwaps())));
  // Division rounded up, because the first record is always indexed: 700 records with step 26 give
  // 725 / 26 = 27 entries.
  EXPECT_EQ(back.index().size(), (back.records().size() + step - 1) / step);
  for (const SwapRecord& r : h.records()) {
    EXPECT_EQ(back.CountOf(r.split, r.cutNode, r.targetNode, r.distance),
              h.CountOf(r.split, r.cutNode, r.targetNode, r.distance));
  }
}

TEST_F(SwapHistoryTest, ReadingAnEmptyFileGivesAnEmptyHistory) {
  SwapHistory h;
  h.Record(Split("**---"), 3, 4, 2);
  // Blank space alone counts as an empty file, and reading it drops the record made above instead
  // of adding to it.
  std::istringstream empty("  \n");
  h.ReadCheckpoint(empty, 5, "x.swaps.check");
  EXPECT_TRUE(h.records().empty());
  EXPECT_EQ(h.totalSwaps(), 0);
}

TEST_F(SwapHistoryTest, MalformedCheckpointStopsWithTheFileAndTheProblem) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  };
  // Node 8 lies beyond the nodes 1 to 7 that a five-taxon tree has besides its root, and
  // 99999999999 does not fit a 32-bit count.
  const Case cases[] = {
      {"**---\t1\t3\t4\t1\n*-*--\tx\t3\t4\t1\n", "Entry 2 of"},
      {"**---\t1\t3\t4\t1\n*-*--\t1\t3\n", "ends in the middle of entry 2"},
      {"**--\t1\t3\t4\t1\n", "split of 5 characters"},
      {"**----\t1\t3\t4\t1\n", "split of 5 characters"},
      {"**-.-\t1\t3\t4\t1\n", "split of 5 characters"},
      {"**---\t-1\t3\t4\t1\n", "count"},
      {"**---\t0\t3\t4\t1\n", "count"},
      {"**---\t1\t8\t4\t1\n", "cut node"},
      {"**---\t1\t3\t0\t1\n", "target node"},
      {"**---\t1\t3\t4\t2.5\n", "distance"},
      {"**---\t99999999999\t3\t4\t1\n", "count"},
  };
  for (const Case& c : cases) {
    SwapHistory h;
    // A split that occurs in none of the cases, so finding it afterwards shows that the old record
    // survived even where the first entry of the file was valid.
    h.Record(Split("*---*"), 2, 3, 2);
    std::istringstream in(c.text);
    try {
      h.ReadCheckpoint(in, 5, "out.swaps.check");
      // Reached only if nothing was thrown; it marks the test as failed but lets the other cases
      // run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ErrorException& e) {
      EXPECT_NE(e.message().find("out.swaps.check"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.expected), std::string::npos) << e.message();
    }
    // A failed read leaves the history as it was.
    EXPECT_EQ(h.uniqueSwaps(), 1) << c.text;
    EXPECT_EQ(h.CountOf(Split("*---*"), 2, 3, 2), 1) << c.text;
  }
}

}  // namespace
}  // namespace tovek
