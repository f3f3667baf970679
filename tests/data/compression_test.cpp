/*
 * Checks that loading an alignment and reducing it to distinct weighted columns loses nothing but
 * the entirely missing ones. Small alignments written to a temporary directory go through
 * LoadData, and the counts, column map, screen text and saved file are compared with values worked
 * out by hand. Other tests drive the steps on matrices filled in memory, in the order the steps
 * depend on: classify, compress, then index the constant patterns. Random matrices are also
 * compressed by a slow model kept here, and real alignments are read, saved and read again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"
#include "data/data_test_util.h"

namespace tovek {
namespace {

using testing::CapturedScreen;
using testing::ReadFile;
using testing::TempDir;

// The header gives taxa and characters, and the rows are named t0, t1 and so on. The width comes
// from rows[0], so rows must not be empty, and rows of unequal length would contradict the header.
std::string PlainFile(const std::vector<std::string>& rows) {
  std::string text = std::to_string(rows.size()) + " " + std::to_string(rows[0].size()) + "\n";
  for (size_t i = 0; i < rows.size(); ++i) text += "t" + std::to_string(i) + " " + rows[i] + "\n";
  return text;
}

// A null pointer gives an empty vector, so an array that was not set up fails the comparison
// instead of being read through.
std::vector<int> Vector(const int* values, int n) {
  return values ? std::vector<int>(values, values + n) : std::vector<int>();
}

// Spells one column from the first taxon to the last. After compression the index is that of the
// pattern, not of the character in the input; ColumnMap links the two.
std::string Column(const DataMatrix& data, int column) {
  std::string letters;
  for (int i = 0; i < data.TaxonCount(); ++i) letters += data.LetterOfStateSet(data.State(i, column));
  return letters;
}

TEST(LoadData, FourTaxonExampleAndCompressedFileRoundTrip) {
  TempDir dir;
  // Columns: AAAA, AAAA, ACAA, ACAC, ACGT.
  const std::string path = dir.Write("four.phy", PlainFile({"AAAAA", "AACCC", "AAAAG", "AAACT"}));
  HKYData data;
  std::string screen;
  {
    // The capture ends with this block, which gives the screen back to std::cout, so the text has
    // to be copied out before the closing brace.
    CapturedScreen capture;
    EXPECT_EQ(data.LoadData(path), 0);
    screen = capture.text();
  }
  // The printed total is 2 + 1 + 1 = 4 although the file has five columns: ACGT, where each taxon
  // has its own state, falls in none of the three classes. TotalWeight does include it and gives
  // 5.
  EXPECT_EQ(screen, "Reading data file: " + path + "...\n 2 constant characters.\n"
                    " 1 parsimony-informative characters.\n 1 autapomorphic characters.\n"
                    " 4 total characters.\nCompressing data matrix...\n"
                    "4 columns in data matrix after compression.\n"
                    "Opening file \"" + path + ".comp\" for saving...\n");
  EXPECT_EQ(data.ConstantCount(), 2);
  EXPECT_EQ(data.InformativeCount(), 1);
  EXPECT_EQ(data.AutapomorphicCount(), 1);
  ASSERT_EQ(data.ColumnCount(), 4);
  EXPECT_EQ(Column(data, 0), "AAAA");
  EXPECT_EQ(Column(data, 1), "ACAA");
  EXPECT_EQ(Column(data, 2), "ACAC");
  EXPECT_EQ(Column(data, 3), "ACGT");
  EXPECT_EQ(Vector(data.Counts(), 4), (std::vector<int>{2, 1, 1, 1}));
  // Characters 0 and 1 are both AAAA, so both map to pattern 0, whose count is 2.
  EXPECT_EQ(Vector(data.ColumnMap(), 5), (std::vector<int>{0, 0, 1, 2, 3}));
  EXPECT_EQ(data.TotalWeight(), 5);
  EXPECT_EQ(data.LastConstantPattern(), 0);
  EXPECT_EQ(Vector(data.ConstantStates(), 1), std::vector<int>{1});
  // Vector turns null into an empty vector, so this shows that SavedCounts is set; the values
  // themselves are not compared.
  EXPECT_EQ(Vector(data.SavedCounts(), 4).size(), 4u);

  const std::string comp = path + ".comp";
  EXPECT_EQ(ReadFile(comp),
            "4  4\nt0  AAAA\nt1  ACCC\nt2  AAAG\nt3  AACT\n2 1 1 1 \n4 4 4 4 \n");

  // The saved counts restore the weights: the single AAAA column still stands for 2 constant
  // characters and the total weight is again 5. The map becomes the identity, because the columns
  // of this file are already the patterns.
  HKYData again;
  {
    CapturedScreen capture;
    again.LoadData(comp);
    screen = capture.text();
  }
  EXPECT_NE(screen.find(" 2 constant characters.\n 1 parsimony-informative characters.\n"
                        " 1 autapomorphic characters.\n 4 total characters.\n"
                        "Datafile already compressed.\n4 columns in compressed data matrix.\n\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Opening file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(comp + ".comp"));
  EXPECT_TRUE(again.AlreadyCompressed());
  EXPECT_EQ(again.TaxonCount(), 4);
  EXPECT_EQ(again.ColumnCount(), 4);
  EXPECT_EQ(again.TotalWeight(), 5);
  EXPECT_EQ(Vector(again.Counts(), 4), (std::vector<int>{2, 1, 1, 1}));
  EXPECT_EQ(Vector(again.ColumnMap(), 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(again.LastConstantPattern(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(again.TaxonName(i), data.TaxonName(i));
  for (int j = 0; j < 4; ++j) EXPECT_EQ(Column(again, j), Column(data, j));
}

TEST(LoadData, MissingColumnsAreDroppedAndGapsComeBackAsQuestionMarks) {
  TempDir dir;
  // Columns: AAAA, NNNN, ACAC, N-?n, A-AC.
  const std::string path = dir.Write("gaps.phy", PlainFile({"ANANA", "ANC--", "ANA?A", "ANCnC"}));
  HKYData data;
  CapturedScreen capture;
  data.LoadData(path);
  // The two entirely missing columns count as constant beside AAAA, which makes 3. They still
  // leave the matrix, so the weight is 5 - 2 = 3.
  EXPECT_EQ(data.ConstantCount(), 3);
  EXPECT_EQ(data.InformativeCount(), 2);
  EXPECT_EQ(data.ColumnCount(), 3);
  EXPECT_EQ(data.TotalWeight(), 3);
  // A dropped character maps to -1, and the others are numbered without holes: characters 0, 2 and
  // 4 become patterns 0, 1 and 2. ACAC sorts before A?AC because C is state set 2 and a missing
  // entry is the full set, 15.
  EXPECT_EQ(Vector(data.ColumnMap(), 5), (std::vector<int>{0, -1, 1, -1, 2}));
  EXPECT_EQ(Column(data, 2), "A?AC");
  EXPECT_EQ(ReadFile(path + ".comp"), "4  3\nt0  AAA\nt1  AC?\nt2  AAA\nt3  ACC\n1 1 1 \n4 4 4 \n");
}

TEST(LoadData, Errors) {
  TempDir dir;
  HKYData data;
  CapturedScreen capture;
  // Returns the error text of one load, or an empty string if nothing was thrown, so a load that
  // succeeds fails the comparisons below. The calls share one HKYData, so loading is also tried on
  // an object whose previous load failed.
  const auto message = [&](const std::string& path) {
    try {
      data.LoadData(path);
    } catch (const ErrorException& e) {
      return e.message();
    }
    return std::string();
  };
  const std::string absent = dir.Path("absent.phy");
  EXPECT_EQ(message(absent), "data file not found: " + absent + "!");
  const std::string label = message(dir.Write("label.phy", "2 2\n" + std::string(79, 'x') + " AC\nb AC\n"));
  EXPECT_NE(label.find("the name of taxon 1 (line 2) is longer than 78 characters"), std::string::npos)
      << label;
  const std::string allMissing = dir.Write("missing.phy", PlainFile({"N-?", "NN-"}));
  const std::string text = message(allMissing);
  EXPECT_NE(text.find(allMissing), std::string::npos) << text;
  EXPECT_NE(text.find("entirely missing"), std::string::npos) << text;
  // The error has to come before saving, or a compressed file without columns would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(allMissing + ".comp"));
}

TEST(WriteCompressedFile, UnopenableTarget) {
  HKYData data;
  // A matrix of one cell is enough, since the directory does not exist and nothing can be written.
  // The expected message shows that WriteCompressedFile adds the ".comp" suffix itself.
  data.Allocate(1, 1);
  CapturedScreen capture;
  try {
    data.WriteCompressedFile("/nonexistent-dir/x");
    ADD_FAILURE();
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), "could not open file \"/nonexistent-dir/x.comp\"");
  }
}

// Fills a matrix from rows of letters.
void Fill(DataMatrix& data, const std::vector<std::string>& rows) {
  data.Allocate(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < rows[i].size(); ++j) {
      data.SetState(static_cast<int>(i), static_cast<int>(j), data.StateSetOf(rows[i][j]));
    }
  }
}

TEST(ClassifyColumns, ClassesAndObservedStates) {
  struct Case {
    std::vector<std::string> rows;  // one column per case
    // The first three are flags, at most one of them set; observed is the expected number of
    // distinct states, 0 for a column without data.
    int constant, informative, autapomorphic, observed;
  };
  const std::vector<Case> cases = {
      {{"A", "A", "R", "R"}, 1, 0, 0, 1},   // R overlaps A: one state
      {{"M", "R", "S"}, 1, 0, 0, 1},        // pairwise overlaps only
      {{"N", "-", "?", "n"}, 1, 0, 0, 0},   // entirely missing counts as constant
      {{"A", "C", "A", "A"}, 0, 0, 1, 2},   // one taxon differs
      {{"C", "A", "C", "C"}, 0, 0, 1, 2},   // the smallest value occurs once
      {{"A", "C", "A", "C"}, 0, 1, 0, 2},
      {{"A", "C", "G", "G"}, 0, 1, 0, 3},
      {{"A", "C", "G", "T"}, 0, 0, 0, 4},   // every taxon its own state: no class
      {{"A", "C", "?", "?"}, 0, 0, 1, 2},
      {{"G"}, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    DNAData data;
    Fill(data, c.rows);
    // With a weight of 3 the totals must count characters and not columns: A, C, A, A has to give
    // 3 autapomorphic characters, not 1.
    data.SetCount(0, 3);
    data.ClassifyColumns();
    const std::string label = Column(data, 0);
    EXPECT_EQ(data.ConstantCount(), 3 * c.constant) << label;
    EXPECT_EQ(data.InformativeCount(), 3 * c.informative) << label;
    EXPECT_EQ(data.AutapomorphicCount(), 3 * c.autapomorphic) << label;
    EXPECT_EQ(data.ObservedStates()[0], c.observed) << label;
  }
}

TEST(IndexConstantPatterns, ConstantStatesAreTheCommonStates) {
  DNAData data;
  // Columns: AARR, MRS-, CCCC, ACAC.
  Fill(data, {"AMCA", "ARCC", "RSCA", "R-CC"});
  // The order matters: compression sorts by the observed states that classification finds, and
  // indexing expects the constant patterns together at the front.
  data.ClassifyColumns();
  data.CompressColumns();
  data.IndexConstantPatterns();
  ASSERT_EQ(data.LastConstantPattern(), 2);
  EXPECT_EQ(Column(data, 0), "AARR");
  EXPECT_EQ(Column(data, 1), "CCCC");
  EXPECT_EQ(Column(data, 2), "MRS?");
  // Each value is the set of states shared by all taxa. AARR shares A, which is 1, and CCCC shares
  // C, which is 2. M, R and S overlap in pairs but no state is in all three, so that constant
  // pattern gets 0.
  EXPECT_EQ(Vector(data.ConstantStates(), 3), (std::vector<int>{1, 2, 0}));

  // Neither column is constant, so the index is -1 and the array must be null, even though the
  // same object held one for the previous matrix.
  Fill(data, {"AC", "CA"});
  data.ClassifyColumns();
  data.CompressColumns();
  data.IndexConstantPatterns();
  EXPECT_EQ(data.LastConstantPattern(), -1);
  EXPECT_EQ(data.ConstantStates(), nullptr);
}

// Compression done the slow, literal way: swap-sort whole columns (moving the map entries with
// them), merge runs, drop missing columns from the end, rebuild while shifting the map.
struct Reference {
  std::vector<std::vector<unsigned char>> columns;
  // map[j] is the current position of original character j, or -1 once its column is dropped.
  std::vector<int> counts, observed, map;
  int totalWeight = 0;

  // Columns with one observed state go first, and the rest follow by comparing state sets taxon by
  // taxon. An entirely missing column has 0 observed states and holds 15, the largest set, in each
  // row, so it ends up last; Compress relies on that when it trims from the end.
  bool Before(int a, int b) const {
    const bool ca = observed[a] == 1, cb = observed[b] == 1;
    if (ca != cb) return ca;
    return columns[a] < columns[b];
  }
  // The counts are not exchanged, which is right only while they are all equal, as they are during
  // the sort. The else keeps an entry just changed from a to b from being changed back.
  void Swap(int a, int b) {
    std::swap(columns[a], columns[b]);
    std::swap(observed[a], observed[b]);
    for (int& entry : map) {
      if (entry == a) entry = b;
      else if (entry == b) entry = a;
    }
  }
  void Compress() {
    const int n = static_cast<int>(columns.size());
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        if (Before(j, i)) Swap(i, j);
      }
    }
    // The sort has put equal columns side by side. The first of a run collects the weight, and a
    // count of 0 marks the others for removal; the map stays as it is until the rebuild.
    for (int k = 0; k < n;) {
      int next = k + 1;
      for (; next < n && columns[next] == columns[k]; ++next) {
        counts[k] += counts[next];
        counts[next] = 0;
      }
      k = next;
    }
    // The weight falls by one per column, not by counts[j]. Two missing columns hold counts 2 and
    // 0 after the merge, and the loop visits both, taking off 2 in all.
    for (int j = n - 1; j >= 0 && observed[j] == 0; --j) {
      for (int& entry : map) {
        if (entry == j) entry = -1;
      }
      counts[j] = 0;
      --totalWeight;
    }
    std::vector<std::vector<unsigned char>> keptColumns;
    std::vector<int> keptCounts, keptObserved;
    for (int j = 0; j < n; ++j) {
      if (counts[j] != 0) {
        keptColumns.push_back(columns[j]);
        keptCounts.push_back(counts[j]);
        keptObserved.push_back(observed[j]);
        continue;
      }
      // With counts 2, 0, 1 and map 0, 1, 2, one column is kept when j is 1, so entries 1 and 2
      // become 0 and 1. The duplicate lands on the head of its run and the later column closes the
      // gap. Entries of -1 stay below the threshold.
      const int keptSoFar = static_cast<int>(keptColumns.size());
      for (int& entry : map) {
        if (entry >= keptSoFar) --entry;
      }
    }
    columns.swap(keptColumns);
    counts.swap(keptCounts);
    observed.swap(keptObserved);
  }
};

TEST(CompressColumns, MatchesLiteralSwapSortOnRandomData) {
  // The seed is fixed and values are taken with % rather than a distribution class, so each
  // standard library produces the same matrices.
  std::mt19937 generator(20240611);
  const std::string alphabet = "AAAACCCGGTTTRYN-";
  for (int trial = 0; trial < 4; ++trial) {
    const int taxa = 3 + trial * 2;
    const int characters = 250;
    DNAData data;
    data.Allocate(taxa, characters);
    std::vector<std::vector<unsigned char>> original(characters, std::vector<unsigned char>(taxa));
    for (int j = 0; j < characters; ++j) {
      // Shapes 0 to 2 give constant A, C or G columns, 3 an entirely missing one, and 4 lets only
      // the first taxon differ from A. Shapes 5 to 9 keep the random letters.
      const int shape = static_cast<int>(generator() % 10);
      for (int i = 0; i < taxa; ++i) {
        // Plenty of constant, duplicate and entirely missing columns.
        char c = alphabet[generator() % alphabet.size()];
        if (shape < 3) c = "ACGT"[shape];
        if (shape == 3) c = "N-?"[generator() % 3];
        if (shape == 4 && i > 0) c = 'A';
        original[j][i] = data.StateSetOf(c);
        data.SetState(i, j, original[j][i]);
      }
    }
    data.ClassifyColumns();
    Reference reference;
    reference.columns = original;
    reference.counts.assign(characters, 1);
    // Copied before CompressColumns reorders the array. The model sorts by the classes that
    // ClassifyColumns found, so this test checks compression, not classification.
    reference.observed = Vector(data.ObservedStates(), characters);
    for (int j = 0; j < characters; ++j) reference.map.push_back(j);
    reference.totalWeight = characters;
    reference.Compress();

    data.CompressColumns();
    const int patterns = data.ColumnCount();
    // Stops the test on a mismatch, because the loops below index both results by the same pattern
    // number.
    ASSERT_EQ(patterns, static_cast<int>(reference.columns.size()));
    EXPECT_EQ(Vector(data.Counts(), patterns), reference.counts);
    EXPECT_EQ(Vector(data.ObservedStates(), patterns), reference.observed);
    EXPECT_EQ(Vector(data.ColumnMap(), characters), reference.map);
    EXPECT_EQ(data.TotalWeight(), reference.totalWeight);
    for (int p = 0; p < patterns; ++p) {
      for (int i = 0; i < taxa; ++i) ASSERT_EQ(data.State(i, p), reference.columns[p][i]);
    }
    // Independently of the reference: every kept character is its pattern, and counts add up.
    std::vector<int> tally(patterns, 0);
    for (int j = 0; j < characters; ++j) {
      const int p = data.ColumnMap()[j];
      if (p < 0) {
        EXPECT_TRUE(std::all_of(original[j].begin(), original[j].end(),
                                [](unsigned char s) { return s == 15; }));
        continue;
      }
      ++tally[p];
      for (int i = 0; i < taxa; ++i) ASSERT_EQ(data.State(i, p), original[j][i]);
    }
    EXPECT_EQ(tally, reference.counts);
  }
}

// Real alignments: the number of distinct columns agrees with IQ-TREE 2.0.7 ("distinct patterns"),
// which keeps one all-missing pattern where this program drops it.
TEST(LoadData, ReferenceAlignmentsAndTheirCompressedFiles) {
  struct Case {
    const char* file;
    // patterns is the number left after the drop, while missing counts characters. The two missing
    // characters of plants22.phy form one pattern, so it loses 1 of 1365 patterns but 2 of 4533
    // characters.
    int characters, patterns, missing;
  };
  const std::vector<Case> cases = {
      {"vertebrates17.phy", 1998, 1152, 0}, {"plants22.phy", 4533, 1365 - 1, 2}, {"phyml54.phy", 886, 382 - 1, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    // The alignment is copied because LoadData saves its compressed file beside the input, which
    // would otherwise be the source data directory.
    const std::string path = dir.Write(c.file, ReadFile(std::string(TOVEK_TEST_DATA_DIR) + "/ref/" + c.file));
    CapturedScreen capture;
    HKYData data;
    data.LoadData(path);
    EXPECT_EQ(data.CharacterCount(), c.characters) << c.file;
    EXPECT_EQ(data.ColumnCount(), c.patterns) << c.file;
    EXPECT_EQ(data.TotalWeight(), c.characters - c.missing) << c.file;
    const std::vector<int> map = Vector(data.ColumnMap(), c.characters);
    EXPECT_EQ(std::count(map.begin(), map.end(), -1), c.missing) << c.file;

    HKYData again;
    again.LoadData(path + ".comp");
    EXPECT_TRUE(again.AlreadyCompressed());
    EXPECT_EQ(again.ColumnCount(), data.ColumnCount()) << c.file;
    EXPECT_EQ(again.TotalWeight(), data.TotalWeight()) << c.file;
    EXPECT_EQ(again.LastConstantPattern(), data.LastConstantPattern()) << c.file;
    // The dropped all-missing columns were counted as constant in the first read.
    EXPECT_EQ(again.ConstantCount(), data.ConstantCount() - c.missing) << c.file;
    EXPECT_EQ(again.InformativeCount(), data.InformativeCount()) << c.file;
    EXPECT_EQ(again.AutapomorphicCount(), data.AutapomorphicCount()) << c.file;
    EXPECT_EQ(Vector(again.Counts(), again.ColumnCount()), Vector(data.Counts(), data.ColumnCount()));
    for (int i = 0; i < data.TaxonCount(); ++i) {
      EXPECT_STREQ(again.TaxonName(i), data.TaxonName(i));
      for (int j = 0; j < data.ColumnCount(); ++j) ASSERT_EQ(again.State(i, j), data.State(i, j));
    }
  }
}

}  // namespace
}  // namespace tovek
