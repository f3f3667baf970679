/*
 * Checks how trees in Newick and NEXUS form are parsed, matched to the taxa of the data, written
 * out again and rejected with a useful message. The parser tests work on strings. The file tests
 * write text into a temporary directory and read it back with ReadTreeFile; MatchTaxa then turns
 * names into taxon indices, which WriteNewick needs to look the names up.
 */
#include "tree/newick.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace tovek {
namespace {

using testing::TempDir;

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  return dir.Write(name, text);
}

// Message of the ErrorException that fn raises, or "" when it raises none.
template <typename Fn>
std::string ErrorOf(Fn fn) {
  // Only ErrorException is turned into text; another exception type passes through and fails the
  // test.
  try {
    fn();
  } catch (const ErrorException& error) {
    return error.message();
  }
  return "";
}

TEST(NewickReading, NamesLabelsLengthsAndComments) {
  // Nodes are numbered as their text begins: root 0, the quoted name 1, the inner group 2, its two
  // tips 3 and 4, and f 5. A doubled quote stands for one quote, a bare underscore for a blank,
  // and bracketed comments are skipped.
  const PlainTree tree = ParseNewick(
      "[&R] ('Homo sapiens''s':0.5,(b_c:1e-2,'d,e')lab:0.25[comment],f)95:0;", "test");
  ASSERT_EQ(tree.nodes.size(), 6u);
  EXPECT_EQ(tree.nodes[0].children.size(), 3u);
  EXPECT_EQ(tree.nodes[1].name, "Homo sapiens's");
  EXPECT_DOUBLE_EQ(tree.nodes[1].length, 0.5);
  EXPECT_EQ(tree.nodes[3].name, "b c");
  EXPECT_DOUBLE_EQ(tree.nodes[3].length, 0.01);
  EXPECT_EQ(tree.nodes[4].name, "d,e");
  // A missing length is flagged, so that it can be told from a length of zero.
  EXPECT_FALSE(tree.nodes[4].hasLength);
  EXPECT_EQ(tree.nodes[2].name, "lab");
  EXPECT_DOUBLE_EQ(tree.nodes[2].length, 0.25);
  EXPECT_EQ(tree.nodes[0].name, "95");
  EXPECT_EQ(tree.TipCount(), 4);
  const std::vector<int> order = tree.PostOrder();
  EXPECT_EQ(order.back(), 0);
}

TEST(NewickReading, MalformedDescriptionsNameThePlace) {
  // In order: a missing closing parenthesis, an empty place between commas, a colon without a
  // number, no outer parentheses, text after the semicolon, an empty group, an unclosed quote and
  // an unclosed comment.
  const char* cases[] = {"(a,b", "(a,,b);", "(a,b):;", "a,b;", "(a,b);x", "(a,(),b);",
                         "('a,b);", "(a,b)[open;"};
  for (const char* text : cases) {
    const std::string message = ErrorOf([&] { ParseNewick(text, "tree 2 of f.nwk"); });
    EXPECT_NE(message.find("tree 2 of f.nwk"), std::string::npos) << text << ": " << message;
    EXPECT_NE(message.find("character"), std::string::npos) << text << ": " << message;
  }
}

TEST(NewickReading, DeepCaterpillarTree) {
  std::string text;
  // One nesting level per taxon, as in (t0,(t1,(t2,x))) for depth 3 with its 4 tips. A parser that
  // called itself for each level would need 20000 frames here.
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) text += "(t" + std::to_string(i) + ",";
  text += "x";
  for (int i = 0; i < depth; ++i) text += ")";
  const PlainTree tree = ParseNewick(text + ";", "deep");
  EXPECT_EQ(tree.TipCount(), depth + 1);
}

TEST(TreeFiles, PlainNewickOnePerLineOrSeveralOnALine) {
  TempDir dir;
  // The blank line yields no tree and the second line of text yields two, hence three in all.
  const std::string path =
      WriteFile(dir, "trees.nwk", "(a,b,(c,d));\n\n((a,b),c,d):0.0;(a,(b,c),d);\n");
  const std::vector<PlainTree> trees = ReadTreeFile(path);
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[2].nodes[2].children.size(), 2u);
}

TEST(TreeFiles, NexusTreesBlockWithTranslateTable) {
  TempDir dir;
  // The semicolon inside 'gam;ma' must not end the translate command, and the bracketed notes
  // before each tree must be skipped.
  const std::string path = WriteFile(
      dir, "boot.tre",
      "#NEXUS\n\nbegin trees;\ntranslate\n  1  alpha,\n  2  beta_two,\n  3  'gam;ma',\n  4  "
      "delta;\n  tree bootrep1= [&U] [-123.4 M1x2.5 r 1 1 1 1 1] (1:0.1,2:0.2,(3:0.1,4:0.3):0.1);"
      "\n  tree bootrep2= [&U] [-120.0] (1:0.1,3:0.2,(2:0.1,4:0.3):0.1);\nend;\n");
  std::vector<PlainTree> trees = ReadTreeFile(path);
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0].title, "bootrep1");
  const std::vector<std::string> names = {"alpha", "beta two", "gam;ma", "delta"};
  MatchTaxa(trees[1], names, path, 2);
  // Taxon indices count from 0. The second tree's node 2 is token 3, gam;ma, at index 2; node 3 is
  // the inner group, so node 4 is token 2, beta two, at index 1.
  EXPECT_EQ(trees[1].nodes[2].taxon, 2);
  EXPECT_EQ(trees[1].nodes[4].taxon, 1);
  // The last argument gives two decimals. The blank in beta two comes out as an underscore, while
  // the semicolon forces quotes.
  EXPECT_EQ(WriteNewick(trees[1], names, {}, {}, 2),
            "(alpha:0.10,'gam;ma':0.20,(beta_two:0.10,delta:0.30):0.10);");
}

// Every character that ends a bare word for this reader or DendroPy's, written and read back:
// the name comes back unchanged from a Newick tree and from a NEXUS translate table.
TEST(TreeFiles, AwkwardNamesReadBackAsWritten) {
  const std::vector<std::string> names = {
      "Homo sapiens", "Pan_paniscus", "it's (odd)", "a,b:c;d", "Pongo [p]", "a]b", "n=1",
      "p{q}", "back\\slash", "dq\"x", "tab\there", "q'{=}\\", "*+-<>/`|&#", "plain"};
  // A star tree: the root is node 0 and the tip for names[i] is node i + 1, so both readers'
  // results can be checked by index.
  PlainTree tree;
  tree.nodes.emplace_back();
  for (size_t i = 0; i < names.size(); ++i) {
    tree.nodes.emplace_back();
    tree.nodes.back().parent = 0;
    tree.nodes.back().taxon = static_cast<int>(i);
    tree.nodes[0].children.push_back(static_cast<int>(i) + 1);
  }
  const PlainTree newick = ParseNewick(WriteNewick(tree, names, {}, {}, 0), "written");
  std::string translate;
  std::string numbers;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool bare = !NameNeedsQuotes(names[i]);
    EXPECT_EQ(bare, names[i] == "Pan_paniscus" || names[i] == "*+-<>/`|&#" || names[i] == "plain")
        << names[i];
    // The tree itself uses only the numbers, so the names read back can come from the translate
    // table alone.
    translate += (i ? ",\n  " : "\n  ") + std::to_string(i + 1) + " " +
                 (bare ? names[i] : QuotedName(names[i]));
    numbers += (i ? "," : "") + std::to_string(i + 1);
  }
  TempDir dir;
  const std::string path = WriteFile(
      dir, "names.tre",
      "#NEXUS\nbegin trees;\ntranslate" + translate + ";\ntree t = (" + numbers + ");\nend;\n");
  const std::vector<PlainTree> nexus = ReadTreeFile(path);
  ASSERT_EQ(nexus.size(), 1u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(newick.nodes[i + 1].name, names[i]) << "Newick";
    // A bare underscore reads as a blank, which matches the same taxon.
    const std::string expected = names[i] == "Pan_paniscus" ? "Pan paniscus" : names[i];
    EXPECT_EQ(nexus[0].nodes[i + 1].name, expected) << "translate";
  }
}

TEST(TreeFiles, ProblemsNameTheFileAndTheTree) {
  TempDir dir;
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  struct Case {
    const char* text;
    const char* expected;
  };
  // The first two cases share a text because each looks for one piece of the message: the tree's
  // number, then the unknown name. In the fifth, the blank line must not count as a tree.
  const Case cases[] = {
      {"(a,b,(c,d));\n(a,b,(c,e));\n", "tree 2 of "},
      {"(a,b,(c,d));\n(a,b,(c,e));\n", "\"e\" is not a taxon"},
      {"(a,b,(c,d));(a,b,(c,a,d));", "taxon \"a\" appears more than once"},
      {"(a,b,(c,d));\n(a,(b,c));\n", "lacks 1 taxon of the data: \"d\""},
      {"(a,b,(c,d));\n\n(a,b,(c,d)\n", "tree 2 of "},
      {"  \n", "holds no tree"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteFile(dir, "bad.nwk", c.text);
    // Reading and matching are wrapped together, since a text may fail in either: an unknown name
    // shows only once the tree is matched to the data.
    const std::string message = ErrorOf([&] {
      std::vector<PlainTree> trees = ReadTreeFile(path);
      for (size_t i = 0; i < trees.size(); ++i) {
        MatchTaxa(trees[i], names, path, static_cast<int>(i) + 1);
      }
    });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << ": " << message;
    EXPECT_NE(message.find("bad.nwk"), std::string::npos) << message;
  }
  // If nothing were raised, ErrorOf would return an empty string and the search would fail the
  // test.
  EXPECT_NE(ErrorOf([&] { ReadTreeFile(dir.path() + "/none.nwk"); }).find("none.nwk"),
            std::string::npos);
}

}  // namespace
}  // namespace tovek
