/*
 * Checks that text in the Newick style turns into a Tree and back again. Read builds a tree that
 * has to be accepted, while ErrorOf builds one and returns the message of the exception, or an
 * empty string when there is none. The reader tests look at links, numbers, lengths and counters;
 * the writer and round-trip tests feed Description output back into Read. Malformed texts run in a
 * fixture that first changes to a scratch directory, because the reader can write treestring.log
 * into the current one. Internal nodes are numbered from n+1 up, after the root at 0 and the taxa
 * at 1 to n.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "tree/tree.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::Branches;
using testing::ExpectTreeInvariants;
using testing::MakeData;

std::unique_ptr<Tree> Read(const HKYData& data, const std::string& text, bool numberMode = true,
                           bool skipPolytomyCheck = false) {
  return std::make_unique<Tree>(data, text, numberMode, skipPolytomyCheck);
}

// An empty result means the text was accepted, so callers can test for success by comparing with
// "". Only ErrorException is caught; another exception type escapes and fails the calling test.
std::string ErrorOf(const HKYData& data, const std::string& text, bool numberMode = true,
                    bool skipPolytomyCheck = false) {
  try {
    Tree tree(data, text, numberMode, skipPolytomyCheck);
  } catch (const ErrorException& e) {
    return e.message();
  }
  return "";
}

TEST(TreeReader, UnrootedDescriptionKeepsOrderAndDefaultLengths) {
  auto data = MakeData(4);
  auto tree = Read(*data, "((1,2),3,4);");
  ExpectTreeInvariants(*tree);
  const TreeNode* root = tree->root;
  EXPECT_EQ(root->firstChild->number, 5);
  EXPECT_EQ(root->firstChild->firstChild->number, 1);
  EXPECT_EQ(root->firstChild->lastChild->number, 2);
  EXPECT_EQ(root->firstChild->nextSibling->number, 3);
  EXPECT_EQ(root->lastChild->number, 4);
  // The text gives no lengths, so each branch gets the default 0.05. The loop starts at 1 because
  // slot 0 is the root, which has no branch above it.
  for (int i = 1; i < tree->slotCount; ++i) EXPECT_EQ(tree->nodes[i]->branchLength, 0.05);
  EXPECT_EQ(tree->tipsPlaced, 4);
  // With 4 taxa the count is the root, four tips and internal node 5. Each of them except the root
  // carries one branch, hence 5 branches.
  EXPECT_EQ(tree->nodesPlaced, 6);
  EXPECT_EQ(tree->branchesPlaced, 5);
  EXPECT_EQ(tree->logLikelihood, 0.0);
  // Taxon numbers start at 1 and data rows at 0, so taxon 1 points at row 0 and taxon 4 at row 3.
  // Internal nodes have no sequence and keep a null encoding.
  EXPECT_EQ(tree->nodes[1]->tipEncoding, data->TipEncoding(0));
  EXPECT_EQ(tree->nodes[4]->tipEncodingOffsets, data->TipEncodingOffsets(3));
  EXPECT_EQ(tree->nodes[5]->tipEncoding, nullptr);
}

// A base of two elements is a rooted tree, and its root is dissolved to get the unrooted form.
// Node 5, holding 1 and 2, goes away and its children move up to the root in its place. Its length
// joins the branch of the other side: 0.3 + 0.6 = 0.9.
TEST(TreeReader, RootedDescriptionCollapsesFirstInternalChild) {
  auto data = MakeData(4);
  auto tree = Read(*data, "((1:0.1,2:0.2):0.3,(3:0.4,4:0.5):0.6);");
  ExpectTreeInvariants(*tree);
  const TreeNode* root = tree->root;
  EXPECT_EQ(root->firstChild->number, 1);
  EXPECT_EQ(root->firstChild->nextSibling->number, 2);
  const TreeNode* last = root->lastChild;
  EXPECT_EQ(last->number, 5);  // was 6; its slot moved down when slot 5 went away
  EXPECT_DOUBLE_EQ(last->branchLength, 0.9);
  EXPECT_EQ(last->firstChild->number, 3);
  EXPECT_EQ(last->lastChild->number, 4);
  EXPECT_DOUBLE_EQ(tree->nodes[1]->branchLength, 0.1);
  EXPECT_EQ(tree->nodesPlaced, 6);
  EXPECT_EQ(tree->branchesPlaced, 5);
}

// When the first element is a tip it has no children to move up, so the last child is dissolved
// instead. Its length goes to the tip, 0.1 + 0.6 = 0.7, and the inner node (3,4), read as 6,
// becomes 5.
TEST(TreeReader, RootedDescriptionWithTipFirstCollapsesLastChild) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1:0.1,(2:0.2,(3:0.3,4:0.4):0.5):0.6);");
  ExpectTreeInvariants(*tree);
  EXPECT_EQ(tree->root->firstChild->number, 1);
  EXPECT_DOUBLE_EQ(tree->root->firstChild->branchLength, 0.7);
  EXPECT_EQ(tree->root->firstChild->nextSibling->number, 2);
  EXPECT_EQ(tree->root->lastChild->number, 5);
  EXPECT_DOUBLE_EQ(tree->root->lastChild->branchLength, 0.5);
  EXPECT_EQ(tree->Description(false, true),
            "(1:0.70000000,2:0.20000000,(3:0.30000000,4:0.40000000):0.50000000)");
}

// Lengths below 1e-8, including zero and negative ones, are raised to 1e-8, and those above 10 are
// lowered to 10. The text is accepted rather than refused. The comparisons are exact because a
// held length is set to the bound itself.
TEST(TreeReader, LengthsAreHeldToTheMutationsRange) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1:0,2:-0.5,(3:1e-12,4:12.5):-1);");
  EXPECT_EQ(tree->nodes[1]->branchLength, 1e-8);
  EXPECT_EQ(tree->nodes[2]->branchLength, 1e-8);
  EXPECT_EQ(tree->nodes[3]->branchLength, 1e-8);
  EXPECT_EQ(tree->nodes[4]->branchLength, 10.0);
  EXPECT_EQ(tree->nodes[5]->branchLength, 1e-8);
  EXPECT_EQ(Read(*data, "(1:7.88e43,2,(3,4));")->nodes[1]->branchLength, 10.0);
}

// Blanks may stand before a number, before a parenthesis and before the final semicolon. A blank
// straight after a taxon number is different: the malformed case "(1,2,4 ,3)" is an error.
TEST(TreeReader, NumberModeToleratesBlanksBeforeElements) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1, 2,\t(3, 4) ) ;");
  ExpectTreeInvariants(*tree);
  EXPECT_EQ(tree->Description(false, false), "(1,2,(3,4))");
}

// Names are matched to taxa by exact spelling, case included, and the tree then holds the taxon
// numbers: Gamma is the third name, so its length lands on node 3. The closing semicolon may be
// left out.
TEST(TreeReader, NameModeResolvesExactNames) {
  auto data = MakeData(4, {"Alpha", "Beta", "Gamma", "Delta"});
  auto tree = Read(*data, "(Alpha,Beta,(Gamma:0.3,Delta))", false);
  ExpectTreeInvariants(*tree);
  EXPECT_EQ(tree->Description(false, false), "(1,2,(3,4))");
  EXPECT_DOUBLE_EQ(tree->nodes[3]->branchLength, 0.3);
  EXPECT_EQ(ErrorOf(*data, "(alpha,Beta,(Gamma,Delta))", false),
            "Unknown taxon \"alpha\" encountered in tree description!");
  // In name mode a blank belongs to the name.
  EXPECT_EQ(ErrorOf(*data, "(Alpha, Beta,(Gamma,Delta))", false),
            "Unknown taxon \" Beta\" encountered in tree description!");
}

// The first flag of Description adds internal node numbers and the second adds branch lengths,
// with eight decimals. The root gets neither, and no semicolon is written, so callers that want
// one append it.
TEST(TreeWriter, WritesTheDocumentedForms) {
  auto data = MakeData(4);
  auto tree = Read(*data, "(1:0.1,2:0.2,(3:0.3,4:0.4):0.5);");
  EXPECT_EQ(tree->Description(false, true),
            "(1:0.10000000,2:0.20000000,(3:0.30000000,4:0.40000000):0.50000000)");
  EXPECT_EQ(tree->Description(true, true),
            "(1:0.10000000,2:0.20000000,5(3:0.30000000,4:0.40000000):0.50000000)");
  EXPECT_EQ(tree->Description(false, false), "(1,2,(3,4))");
  EXPECT_EQ(tree->Description(true, false), "(1,2,5(3,4))");
  auto star = Read(*MakeData(3), "(1,2,3)");
  EXPECT_EQ(star->Description(false, true), "(1:0.05000000,2:0.05000000,3:0.05000000)");
  // A subtree alone, and appending to what the caller already has.
  std::string out = "tree = ";
  // WriteDescription appends to the string without clearing it, and the start node's own number
  // and length are part of the output.
  tree->WriteDescription(tree->nodes[5], out, true, true);
  EXPECT_EQ(out, "tree = 5(3:0.30000000,4:0.40000000):0.50000000");
  out.clear();
  tree->WriteDescription(tree->nodes[2], out, true, true);
  EXPECT_EQ(out, "2:0.20000000");
}

TEST(TreeWriter, HugeLengthsAreWrittenInFull) {
  auto data = MakeData(3);
  auto tree = Read(*data, "(1,2,3)");
  // The length is set directly on the node because the reader would hold it to 10. The compared 44
  // characters are "(1:" plus the 41 digits before the decimal point, so a fixed-size buffer or
  // exponent form in the writer would show up here.
  tree->nodes[1]->branchLength = 1e40;
  EXPECT_EQ(tree->Description(false, true).substr(0, 44),
            "(1:10000000000000000303786028427003666890752");
}

// Read, write with numbers, read again: the same unrooted tree, the same node on every branch
// with the same length, and the same text.
TEST(TreeRoundTrip, DescriptionsSurviveReadWriteRead) {
  struct Case {
    int n;
    const char* text;
  };
  const Case cases[] = {
      {3, "(1,2,3);"},
      {4, "((1,2),3,4);"},
      {4, "(1:0.1,2:0.2,(3:0.3,4:0.4):0.5);"},
      {4, "((1:0.1,2:0.2):0.3,(3:0.4,4:0.5):0.6);"},
      {5, "(1:0.1,2:0.2,7(3:0.3,6(4:0.4,5:0.5):0.6):0.7)"},
      {6, "(8(1:0.125,2:0.25):1.5,7(3:2,4:3e-3):0.0625,9(5:7,6:0.00000001):1)"},
      {8,
       "(1:0.01,(2:0.02,3:0.03):0.04,((4:0.05,5:0.06):0.07,(6:0.08,(7:0.09,8:0.1):0.11):0.12):"
       "0.13);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto data = MakeData(c.n);
    auto first = Read(*data, c.text);
    ExpectTreeInvariants(*first);
    // Writing the numbers is what lets the second read put each node back in its old slot. Without
    // them the reader would number internal nodes afresh.
    const std::string written = first->Description(true, true) + ";";
    auto second = Read(*data, written);
    ExpectTreeInvariants(*second);
    EXPECT_EQ(second->Description(true, true) + ";", written);
    const auto before = Branches(*first);
    const auto after = Branches(*second);
    ASSERT_EQ(before.size(), after.size());
    for (const auto& entry : before) {
      ASSERT_TRUE(after.count(entry.first)) << entry.first;
      EXPECT_EQ(after.at(entry.first).number, entry.second.number) << entry.first;
      // Eight decimals round a length by at most half a unit in the last place, which is the 5e-9
      // allowed here.
      EXPECT_NEAR(after.at(entry.first).length, entry.second.length, 5e-9) << entry.first;
    }
  }
}

TEST(TreeRoundTrip, RandomTreesKeepNumbersWhenWrittenWithThem) {
  std::mt19937 rng(7);
  for (int n : {5, 17, 64, 300}) {
    auto data = MakeData(n);
    for (int trial = 0; trial < 3; ++trial) {
      auto tree = testing::RandomTree(*data, rng);
      ExpectTreeInvariants(*tree);
      // The comparison below is on text, not on lengths: random lengths lose digits in the first
      // writing, but reading and writing the rounded values again has to give the same characters.
      const std::string written = tree->Description(true, true);
      auto copy = Read(*data, written + ";");
      ExpectTreeInvariants(*copy);
      EXPECT_EQ(copy->Description(true, true), written);
      // Without numbers the internal nodes are renumbered but the unrooted tree is the same.
      auto renumbered = Read(*data, tree->Description(false, true));
      EXPECT_EQ(testing::InternalSplits(*renumbered), testing::InternalSplits(*tree));
    }
  }
}

// Nesting grows with the number of taxa in a caterpillar, so 3000 taxa would put thousands of
// stack frames in use if each level were a recursive call.
TEST(TreeRoundTrip, DeepCaterpillarReadsAndWritesWithoutRecursion) {
  const int n = 3000;
  auto data = MakeData(n);
  auto tree = Read(*data, testing::Caterpillar(n));
  ExpectTreeInvariants(*tree);
  auto again = Read(*data, tree->Description(true, true));
  EXPECT_EQ(again->Description(true, true), tree->Description(true, true));
}

// The polytomy check runs at the end of reading unless the last argument turns it off. With it
// off, node (3,4,5) and the base of four subtrees both stay as written.
TEST(TreeReader, PolytomiesAreRejectedUnlessSkipped) {
  auto data = MakeData(6);
  const std::string polytomy = "(1,2,(3,4,5),6);";
  EXPECT_EQ(ErrorOf(*data, polytomy),
            "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  auto tree = Read(*data, polytomy, true, true);
  // Slots are sized by the taxa, 2 * 6 - 2 = 10, not by the nodes used, so a tree with polytomies
  // has unused internal slots.
  EXPECT_EQ(tree->slotCount, 10);
  EXPECT_EQ(tree->root->ChildCount(), 4);
  // A base of four subtrees is one too, also when it comes from collapsing a rooted description.
  EXPECT_EQ(ErrorOf(*data, "(1,2,(3,4),(5,6));"),
            "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  // The first internal child (1,2,(3,4)) is dissolved because the base has two elements. Its three
  // children join (5,6) at the root, which makes four.
  EXPECT_EQ(ErrorOf(*data, "((1,2,(3,4)),(5,6));"),
            "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  // A single-element subtree is not.
  EXPECT_EQ(ErrorOf(*data, "(1,2,((3),4),5,6);", true, true), "");
  // Taxon 6 is absent here and the text still passes: reading does not ask for all taxa. That is
  // left to RequireCompleteTree.
  EXPECT_EQ(ErrorOf(*data, "(1,((3),4),(2,5));"), "");
}

std::string CompletenessError(const HKYData& data, const std::string& text) {
  try {
    // The polytomy check is skipped while reading so that such trees get as far as
    // RequireCompleteTree, whose message is the one under test.
    Tree tree(data, text, true, true);
    tree.RequireCompleteTree();
  } catch (const ErrorException& e) {
    return e.message();
  }
  return "";
}

TEST(TreeReader, CompleteTreeCheckForStartingTrees) {
  auto data = MakeData(5);
  EXPECT_EQ(CompletenessError(*data, "(1,2,(3,(4,5)));"), "");
  EXPECT_EQ(CompletenessError(*data, "((1,2),(3,(4,5)));"), "");
  EXPECT_EQ(CompletenessError(*data, "(1,2,(3,4));"), "Tree description does not contain taxon 5!");
  EXPECT_EQ(CompletenessError(*data, "(1,2,3,(4,5));"),
            "Tree description has 4 subtrees at its base; an unrooted binary tree has 3!");
  // Node 7, (3,4,5), is a polytomy as well, but the single-element subtree is the problem that
  // gets reported.
  EXPECT_EQ(CompletenessError(*data, "(1,(2),(3,4,5));"),
            "Tree description has a subtree of a single element (node 6)!");
  EXPECT_EQ(CompletenessError(*data, "(1,2,(3,4,5));"),
            "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  // Constraint trees may name only some taxa: reading alone accepts them.
  auto partial = Read(*data, "((1,2),3,4)", true, true);
  EXPECT_EQ(partial->slotCount, 8);
  EXPECT_FALSE(partial->nodes[5]->inTree);
}

// Runs each case in a scratch working directory, where the reader may leave treestring.log.
class TreeReaderMalformed : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = std::filesystem::current_path();
    // The process id keeps test processes running side by side out of each other's directory.
    // Tests in one process share the name, so TearDown has to delete the directory or an old log
    // would still be there for the next test.
    dir_ = std::filesystem::temp_directory_path() / ("tovek_tree_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is restored for later tests, and
    // before the removal so that the directory being deleted is not the current one.
    std::filesystem::current_path(original_);
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path original_;
  std::filesystem::path dir_;
};

TEST_F(TreeReaderMalformed, EveryBadTextStopsWithAClearError) {
  struct Case {
    const char* text;
    bool numberMode;
    const char* expected;  // a part of the message
  };
  // Positions in the messages count from 1, and "near" quotes the text from there on: in
  // "(1,2,(3,4);" the semicolon is character 11. With 4 taxa, explicit internal numbers run from 5
  // to 6. "(1,(2),(3),4)" has two internal nodes under a base that is not dissolved, where an
  // unrooted tree of 4 taxa has room for one.
  const Case cases[] = {
      {"", true, "Tree description is empty!"},
      {"  \n", true, "Tree description is empty!"},
      {"1,2,3", true, "character 1 (near \"1,2,3\"): a tree description must begin with \"(\""},
      {"(1,2,3", true, "end of text): the text ends before the tree is closed"},
      {"((1,2),3,4", true, "the text ends before the tree is closed"},
      {"(1,2,(3,4);", true, "character 11 (near \";\"): expected \",\" or \")\""},
      {"(1,2,3));", true, "character 8 (near \");\"): unexpected text after the end of the tree"},
      {"(1,2,3)x", true, "unexpected text after the end of the tree"},
      {"(1,2,3):0.5;", true, "the whole tree cannot have a branch length"},
      {"(1,2,(3,4)x);", true, "character 11 (near \"x);\"): expected \",\" or \")\""},
      {"(1,2,5,(3,4));", true,
       "character 6 (near \"5,(3,4));\"): taxon number 5 is not between 1 and 4"},
      {"(0,1,2,3)", true, "taxon number 0 is not between 1 and 4"},
      {"(99999999999999999999,2,3)", true, "is not between 1 and 4"},
      {"(1,2,2,(3,4))", true, "character 6 (near \"2,(3,4))\"): taxon 2 appears more than once"},
      {"(1,2,3x,4)", true, "character 7 (near \"x,4)\"): a taxon number must be followed by"},
      {"(1,2,4 ,3)", true, "a taxon number must be followed by"},
      {"(1,2,9(3,4));", true, "internal node number 9 is not between 5 and 6"},
      {"(1,2,3(3,4));", true, "internal node number 3 is not between 5 and 6"},
      {"(1,2,6(3,(4,5)));", true, "is not between"},
      {"(1:abc,2,3)", true, "character 4 (near \"abc,2,3)\"): \"abc\" is not a branch length"},
      {"(1:,2,3)", true, "\"\" is not a branch length"},
      {"(1:0.1(2,3),4)", true, "\"0.1(2\" is not a branch length"},
      {"(1:nan,2,3)", true, "\"nan\" is not a branch length"},
      {"(1:inf,2,3)", true, "\"inf\" is not a branch length"},
      {"(1:0.5", true, "the text ends before the tree is closed"},
      {"(,1,2)", true, "character 2 (near \",1,2)\"): expected a taxon number"},
      {"()", true, "expected a taxon number"},
      {"(a,1,2)", true, "expected a taxon number"},
      {"((1,2,3,4))", true, "the outermost parentheses must hold at least two elements"},
      {"(1)", true, "the outermost parentheses must hold at least two elements"},
      {"(((1),(2)),3,4)", true, "more internal nodes than a tree of 4 taxa can hold"},
      {"(1,(2),(3),4)", true, "more internal nodes than a tree of 4 taxa can hold"},
      {"(t1,t2,(t3,t4)", false, "the text ends before the tree is closed"},
      {"(t1,,t2,t3)", false, "expected a taxon name"},
      {"(t1,t2,t2,t3)", false, "taxon 2 appears more than once"},
  };
  auto data = MakeData(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = ErrorOf(*data, c.text, c.numberMode);
    // A text that is wrongly accepted gives an empty message, which cannot contain the expected
    // part, so it fails here too.
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // Mixed explicit and implicit numbers colliding on one node.
  auto six = MakeData(6);
  EXPECT_NE(ErrorOf(*six, "(1,2,8(3,4),8(5,6));").find("internal node 8 appears twice"),
            std::string::npos);
  // The unnumbered (5,6) takes the first implicit number, 7 for 6 taxa, even though an explicit 7
  // came earlier. Implicit numbering does not step around explicit numbers.
  EXPECT_NE(ErrorOf(*six, "(1,2,7(3,4),(5,6));").find("internal node 7 appears twice"),
            std::string::npos);
}

TEST_F(TreeReaderMalformed, BadCharacterAfterTaxonIsLoggedToTreestringLog) {
  auto data = MakeData(4);
  EXPECT_NE(ErrorOf(*data, "(1,2,3x,4)").find("must be followed by"), std::string::npos);
  EXPECT_NE(ErrorOf(*data, "(1,2,(3,4a));").find("must be followed by"), std::string::npos);
  std::ifstream log("treestring.log");
  std::stringstream text;
  text << log.rdbuf();
  // Each failure adds one line holding the text from the start of the taxon number to the end, so
  // the log begins at "3x" although the error message points at "x". Both lines being present
  // shows that the log is appended to, not overwritten.
  EXPECT_EQ(text.str(), "3x,4)\n4a));\n");
}

TEST(TreeReader, ExplicitNumberMayTakeTheSpareSlot) {
  // Slot 2n-2 is the spare of the reader; an unrooted description that names it keeps a
  // consistent tree by giving up the unused slot instead.
  auto data = MakeData(4);
  // For 4 taxa the spare slot is 6. Slot 5 is unused and is removed, so the node named 6 moves
  // down and is written as 5.
  auto tree = Read(*data, "(1,2,6(3,4))");
  ExpectTreeInvariants(*tree);
  EXPECT_EQ(tree->Description(true, false), "(1,2,5(3,4))");
}

}  // namespace
}  // namespace tovek
