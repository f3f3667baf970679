// The internal-states report of a whole run (inferinternalstateprobs = 1) on tiny trees: one
// block per internal node of the best tree, the root last, and one line per character of the
// data file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::RunProgram;

using testing::Fields;
using testing::Lines;

using testing::ConfigText;
using testing::TempDir;

// Sites of every fifth taxon of a reference alignment, then a column of '?' only (character 25)
// and copies of the first three columns (characters 32 to 34).
std::string TinyData(int taxa, std::vector<std::string>* names) {
  std::ifstream in(TOVEK_TEST_DATA_DIR "/ref/vertebrates17.phy");
  std::string header;
  // The reference file's own header is read past, since the subset gets a header of its own below.
  std::getline(in, header);
  std::vector<std::pair<std::string, std::string>> rows;
  std::string name, sequence;
  while (in >> name >> sequence) rows.emplace_back(name, sequence);
  std::string text = std::to_string(taxa) + " 34\n";
  for (int i = 0; i < taxa; ++i) {
    // Taking row 4 * i spreads the choice over the alignment: five taxa use rows 0, 4, 8, 12 and
    // 16.
    const auto& row = rows[static_cast<size_t>(4 * i)];
    // Names go in by row order, so taxon number n is at index n - 1, which Named relies on.
    names->push_back(row.first);
    const std::string& s = row.second;
    // The pieces are 24 + 1 + 6 + 3 = 34 characters, the count in the header; the reference
    // sequences must have at least 30 sites.
    text += row.first + " " + s.substr(0, 24) + "?" + s.substr(24, 6) + s.substr(0, 3) + "\n";
  }
  return text;
}

// The cast is needed because isdigit is undefined for negative char values other than EOF.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The taxon sets of the parenthesized groups of a description.
std::set<std::set<int>> Clades(const std::string& description) {
  std::set<std::set<int>> clades;
  // A stack of the groups still open, the innermost last. For (1,(2,3):0.1,4) the result is {2,3}
  // and {1,2,3,4}.
  std::vector<std::set<int>> open;
  for (size_t i = 0; i < description.size(); ++i) {
    const char c = description[i];
    if (c == ':') {
      while (i + 1 < description.size() && description[i + 1] != ',' &&
             description[i + 1] != ')') {
        // Branch lengths are skipped whole, or their digits would be taken for taxon numbers.
        ++i;
      }
    } else if (c == '(') {
      open.emplace_back();
    } else if (c == ')' && !open.empty()) {
      const std::set<int> clade = open.back();
      open.pop_back();
      // A closed group's taxa belong to the group around it as well.
      if (!open.empty()) open.back().insert(clade.begin(), clade.end());
      clades.insert(clade);
    } else if (IsDigit(c) && !open.empty()) {
      // atoi reads the whole number from here; the loop after it passes the remaining digits, so
      // that 12 is not also read as 2.
      open.back().insert(std::atoi(description.c_str() + i));
      while (i + 1 < description.size() && IsDigit(description[i + 1])) ++i;
    }
  }
  return clades;
}

// The description with every branch length left out.
std::string WithoutLengths(const std::string& description) {
  // A length runs from its colon to the next comma or closing parenthesis:
  // (1:0.1,(2:0.2,3:0.3):0.4) becomes (1,(2,3)).
  std::string out;
  for (size_t i = 0; i < description.size(); ++i) {
    if (description[i] == ':') {
      while (i + 1 < description.size() && description[i + 1] != ',' &&
             description[i + 1] != ')') {
        ++i;
      }
    } else {
      out += description[i];
    }
  }
  return out;
}

// Puts names in place of the taxon numbers, which count from 1. Any run of digits is taken for a
// taxon, so the lengths must already be gone. With names A, B and C, (1,(2,3)) becomes (A,(B,C)).
std::string Named(const std::string& numbered, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < numbered.size(); ++i) {
    if (!IsDigit(numbered[i])) {
      out += numbered[i];
      continue;
    }
    out += names[static_cast<size_t>(std::atoi(numbered.c_str() + i)) - 1];
    while (i + 1 < numbered.size() && IsDigit(numbered[i + 1])) ++i;
  }
  return out;
}

TEST(InternalStatesRun, ReportHasABlockPerInternalNodeOfTheBestTree) {
  // Three taxa give the smallest case, where the root is the only internal node; five give three
  // internal nodes.
  for (int taxa : {3, 5}) {
    SCOPED_TRACE(taxa);
    TempDir dir;
    std::vector<std::string> names;
    dir.Write("data.phy", TinyData(taxa, &names));
    dir.Write("tovek.conf", ConfigText()
                                .General("randseed", "5")
                                .General("enforcetermconditions", "0")
                                .Master("stopgen", "20")
                                .Master("stoptime", "1000000")
                                .Master("inferinternalstateprobs", "1")
                                .Text());
    ASSERT_EQ(RunProgram(dir.path(), TOVEK_BINARY), 0) << dir.Read("err.txt");
    const std::string out = dir.Read("out.txt");
    const std::string end =
        "\nInferring internal state probabilities....\nfinished\nBest tree: run.best.tre.phy "
        "(Newick), run.best.tre (NEXUS), lnL = ";
    ASSERT_GE(out.size(), end.size());
    const std::string ending = out.substr(out.rfind("\nInferring internal"));
    EXPECT_EQ(ending.substr(0, end.size()), end) << out;
    // The line ends before and after the inferring message, after finished and after the best-tree
    // line make four, so nothing may follow that last line.
    EXPECT_EQ(std::count(ending.begin(), ending.end(), '\n'), 4) << ending;

    // The best tree as the best-tree file has it, rooted where the report's root is.
    const std::string best = dir.Read("run.best.tre");
    // The search starts at the tree's name and stops where a bracketed comment meets the opening
    // parenthesis; adding 1 steps over the bracket.
    const size_t treeAt = best.find("](", best.find("tree best = ")) + 1;
    const std::string description = best.substr(treeAt, best.find(";\n", treeAt) - treeAt);
    const std::string root = WithoutLengths(description);

    const std::vector<std::string> lines = Lines(dir.Read("run.internalstates.log"));
    // One heading line and a line for each of the 34 characters.
    const size_t blockSize = 1 + 34;
    // An unrooted binary tree of n taxa has n - 2 internal nodes, so the file has 35 lines for
    // three taxa and 105 for five.
    ASSERT_EQ(lines.size(), static_cast<size_t>(taxa - 2) * blockSize);
    std::set<std::set<int>> reported;
    for (size_t b = 0; b < lines.size() / blockSize; ++b) {
      // Tabs separate the node's label, its description by taxon number and the same description
      // by name.
      const std::vector<std::string> heading = Fields(lines[b * blockSize]);
      ASSERT_EQ(heading.size(), 3u) << lines[b * blockSize];
      EXPECT_EQ(heading[0].compare(0, 5, "node "), 0);
      ASSERT_FALSE(heading[1].empty());
      EXPECT_EQ(heading[1].back(), ';');
      EXPECT_EQ(heading[2], Named(heading[1], names));
      const std::set<std::set<int>> clade = Clades(heading[1]);
      // A heading adds the groups nested in its description as well as the outermost one.
      reported.insert(clade.begin(), clade.end());
      if (b + 1 == lines.size() / blockSize) {
        EXPECT_EQ(heading[0], "node 0");
        // The text must match character for character, so the order of the branches has to agree
        // with the best-tree file too.
        EXPECT_EQ(heading[1], root + ";");
      }
      for (int j = 1; j <= 34; ++j) {
        const std::string& line = lines[b * blockSize + static_cast<size_t>(j)];
        const std::vector<std::string> f = Fields(line);
        ASSERT_GE(f.size(), 2u) << line;
        EXPECT_EQ(f[0], std::to_string(j));
        if (j == 25) {
          EXPECT_EQ(line, "25\tEntirely uninformative character (gaps,N's or ?'s)");
          continue;
        }
        ASSERT_EQ(f.size(), 6u) << line;
        double p[4], sum = 0.0;
        // Fields 2 to 5 hold the probabilities of A, C, G and T, after the character number and
        // the most probable state.
        for (int s = 0; s < 4; ++s) sum += p[s] = std::stod(f[2 + s]);
        // Five significant digits each.
        EXPECT_NEAR(sum, 1.0, 3e-5) << line;
        // A state outside ACGT makes find return npos, which becomes -1 here and fails the next
        // check.
        const int letter = static_cast<int>(std::string("ACGT").find(f[1]));
        ASSERT_GE(letter, 0) << line;
        // The small factor leaves room for states that tie once their probabilities are rounded.
        for (int s = 0; s < 4; ++s) EXPECT_LE(p[s], p[letter] * (1 + 1e-4)) << line;
        if (j >= 32) {
          // A copy of column j - 31 has that column's pattern.
          const std::string& original = lines[b * blockSize + static_cast<size_t>(j - 31)];
          // The comparison starts at the first tab because the character numbers differ, 32
          // against 1 for example.
          EXPECT_EQ(line.substr(line.find('\t')), original.substr(original.find('\t')));
        }
      }
    }
    // Every internal node once: the clades of the report are those of the best tree.
    EXPECT_EQ(reported, Clades(description));
  }
}

}  // namespace
}  // namespace tovek
