/*
 * Checks how a starting condition text becomes an Individual's model and tree. A test chooses the
 * model settings with Use, writes a text to a scratch directory, has it read, and compares the
 * individual, the settings, the console text or the raised message. Use has to run before a read,
 * because it makes the data and the Individual that Read dereferences. The model settings and the
 * screen's console are shared beyond one test, so the fixture sets both up and puts both back at
 * the end.
 */
#include "tree/starting_conditions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "model/model_settings.h"
#include "model/model_test_support.h"
#include "model/model_text.h"
#include "tree/constraint_test_util.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::InternalSplits;

// A test changes only the fields it is about. With these defaults a starting file may leave out
// every parameter, as the tree-only test shows.
struct Kind {
  const char* frequencies = "estimate";
  const char* matrix = "6rate";
  const char* invariant = "estimate";
  const char* heterogeneity = "gamma";
  int categories = 4;
};

void ApplyKind(const Kind& kind) { testing_support::ApplyModelKind(kind); }

// Reads starting condition texts from files of a scratch directory, capturing the console.
class StartingConditionsTest : public ::testing::Test {
 protected:
  StartingConditionsTest() {
    // mkdtemp overwrites the six X characters in place, so the path must be in a writable string
    // and end with them.
    std::string pattern = (std::filesystem::temp_directory_path() / "tovek-start-XXXXXX").string();
    // On failure dir_ stays empty, which is what the destructor tests before it deletes anything.
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    Screen().SetConsole(&console_);
    // A fixed seed makes the random trees the same in each run.
    random.Seed(11);
    Use(Kind{});
  }
  ~StartingConditionsTest() override {
    // Must happen before console_ is destroyed, or the screen would keep a pointer to a dead
    // stream.
    Screen().SetConsole(&std::cout);
    // With an error_code remove_all reports a failed deletion here instead of throwing, and an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    ResetModelSettings();
  }

  // Applies the settings first and then replaces the data and the Individual, so a case in a loop
  // never sees the tree or model left by the case before it. A ConstraintSet is built from *data_,
  // so it has to be made after this call.
  void Use(const Kind& kind, int taxa = 4) {
    ApplyKind(kind);
    data_ = testing::MakeData(taxa, names_);
    individual_ = std::make_unique<Individual>();
  }

  // Writing the same name again replaces the old text. Binary mode keeps \r and \n exactly as
  // given, which the line-ending cases need, and the temporary stream is closed before the path is
  // returned.
  std::string Write(const std::string& text, const std::string& name = "start.txt") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  void Read(const std::string& path, int line = 0, bool checkpoint = false) {
    ReadStartingConditions(*individual_, path, line, *data_, checkpoint, constraints_, random);
  }

  // The message of the ErrorException that reading the text raises ("" when none).
  std::string ErrorOf(const std::string& text, int line = 0) {
    const std::string path = Write(text);
    try {
      Read(path, line);
    } catch (const ErrorException& e) {
      return e.message();
    }
    // Reached only when the read succeeds. Exceptions of other types are not caught here and fail
    // the test.
    return "";
  }

  const Model& model() const { return *individual_->model; }
  std::set<std::string> Splits() const { return InternalSplits(*individual_->tree); }

  std::string dir_;
  std::ostringstream console_;
  std::vector<std::string> names_;
  std::unique_ptr<HKYData> data_;
  std::unique_ptr<Individual> individual_;
  // The constraints the reader checks trees against (none unless a test sets them).
  ConstraintSet* constraints_ = nullptr;
  // Its state runs on from read to read, so a test that needs a certain tree sequence seeds it
  // again.
  RandomGenerator random;
};

TEST_F(StartingConditionsTest, TreeOnlyKeepsTheDefaultModel) {
  const std::string path = Write("((1,2),3,4);\n");
  Read(path);
  ASSERT_NE(individual_->tree, nullptr);
  testing::ExpectTreeInvariants(*individual_->tree);
  // Four taxa leave one internal branch. The text has one character per taxon, so "**--" groups 1
  // and 2 against 3 and 4.
  EXPECT_EQ(Splits(), (std::set<std::string>{"**--"}));
  testing::ExpectBipartitionsStandardized(*individual_->tree);
  const Model defaults;
  EXPECT_TRUE(model().Equals(defaults));
  EXPECT_FALSE(modelSettings().ratesGiven);
  std::ostringstream modelString;
  WriteModelString(defaults, modelString);
  // The whole console text is compared, so a changed order of messages or an additional one fails
  // too.
  EXPECT_EQ(console_.str(), "Obtained starting tree from file " + path +
                                "\nNo starting model found in " + path +
                                "\nUsing default parameter values:\n" + modelString.str() + "\n");
}

TEST_F(StartingConditionsTest, ModelOnlyGivesARandomTree) {
  const std::string path = Write("r 1 2 1 1 2 b .3 .2 .2\n");
  Read(path);
  // The file gives five rates, and the sixth is the reference rate of 1.
  const double rates[] = {1, 2, 1, 1, 2, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(model().rate(i), rates[i]) << i;
  EXPECT_DOUBLE_EQ(model().frequencies()[0], 0.3);
  // Only three frequencies are in the file; the fourth is the remainder, 1 - (0.3 + 0.2 + 0.2) =
  // 0.3.
  EXPECT_DOUBLE_EQ(model().frequencies()[3], 0.3);
  ASSERT_NE(individual_->tree, nullptr);
  testing::ExpectTreeInvariants(*individual_->tree);
  EXPECT_TRUE(modelSettings().ratesGiven);
  EXPECT_TRUE(modelSettings().frequenciesGiven);
  // The alpha of 0.5 in the echoed model is a default, so it must not count as given.
  EXPECT_FALSE(modelSettings().alphaGiven);
  // rfind with position 0 can match only at the very start, so this is a prefix test and leaves
  // open what follows.
  EXPECT_EQ(console_.str().rfind("No starting tree found in file " + path +
                                     ", creating random tree\nObtained starting model from file " +
                                     path + ":\n r 1 2 1 1 2 b 0.3 0.2 0.2 0.3 a 0.5 p 0.2 \n",
                                 0),
            0u)
      << console_.str();
}

TEST_F(StartingConditionsTest, ExtraRateAndFrequencyAreSkipped) {
  // The sixth rate and the fourth frequency may be written out. Both must be consumed, or the next
  // letter would be looked for at a number.
  Read(Write("r 1 2 1 1 2 1 b .3 .2 .2 .3 a .5 (1,2,(3,4));"));
  EXPECT_EQ(model().rate(4), 2.0);
  EXPECT_DOUBLE_EQ(model().frequencies()[2], 0.2);
  EXPECT_EQ(model().alpha(), 0.5);
  // The file groups 3 and 4, which in an unrooted tree is the same split as 1 and 2.
  EXPECT_EQ(Splits(), (std::set<std::string>{"**--"}));
  EXPECT_TRUE(modelSettings().alphaGiven);
}

TEST_F(StartingConditionsTest, NumbersFollowTheRuleOfTheirLetter) {
  const std::string alpha = "Problem reading alpha parameter in file " + dir_ +
                            "/start.txt!\nExamine file and check manual for format.\n";
  const std::string rates = "Problem reading rate matrix parameters in file " + dir_ +
                            "/start.txt!\nExamine file and check manual for format.\n";
  const std::string frequencies = "Problem reading base frequency parameters in file " + dir_ +
                                  "/start.txt!\nExamine file and check manual for format.\n";
  const std::string invariant =
      "Problem reading proportion of invariant sites parameter in file " + dir_ +
      "/start.txt!\nExamine file and check manual for format.\n";
  // An exponent is accepted but trailing letters and a plus sign are not, and a number may touch
  // the opening parenthesis of the tree. A list that is too short gets the message of its own
  // letter, while an unknown letter after a complete list gets a different one.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"a -1", alpha},
      {"a 1e-3", ""},
      {"a .5x", alpha},
      {"a", alpha},
      {"r 1 2 1 1", rates},
      {"r 1 2 1 +1 2", rates},
      {"b .3 .2", frequencies},
      {"b .3 .2 e", frequencies},
      {"p -0.1", invariant},
      {"p 0.1 (1,2,(3,4))", ""},
      {"a 0.5(1,2,(3,4))", ""},
      {"r 1 2 1 1 2 q", "Unknown model parameter specification in file " + dir_ +
                            "/start.txt!\nExamine file and check manual for format.\n"},
      {"x 1", "Unknown model parameter specification! \"x\""},
      {"N", "Unknown model parameter specification! \"N\""},
      {"n r 1 1 1 1 1", ""},
      {"#NEXUS", "Sorry, TOVEK does not yet read Nexus tree files.  See manual for starting "
                 "tree/model format."},
      {"f 1 1 1 1 1 1 1 1", "Flex rate values specified in start file,\nbut ratehetmodel "
                            "is = flex in conf file."},
  };
  for (const auto& c : cases) {
    Use(Kind{});
    EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
  }
  // The table shows only that "a 1e-3" raises nothing. This reads it again to see that the
  // exponent was applied and not dropped.
  Use(Kind{});
  EXPECT_EQ(ErrorOf("a 1e-3"), "");
  EXPECT_DOUBLE_EQ(model().alpha(), 0.001);
}

TEST_F(StartingConditionsTest, FlexCategoriesInEitherCase) {
  Kind flex;
  flex.invariant = "none";
  flex.heterogeneity = "flex";
  // Two categories mean four numbers after the letter, in pairs of rate and proportion: 0.5 with
  // 0.4, then 1.5 with 0.6.
  flex.categories = 2;
  for (const char* letter : {"f", "F"}) {
    Use(flex);
    // ASSERT stops here on a failed read, since the values checked below would then mean nothing.
    ASSERT_EQ(ErrorOf(std::string(letter) + " 0.5 0.4 1.5 0.6 ((1,2),3,4)"), "") << letter;
    EXPECT_EQ(model().categoryRates()[0], 0.5);
    EXPECT_EQ(model().categoryProportions()[0], 0.4);
    EXPECT_EQ(model().categoryRates()[1], 1.5);
    EXPECT_EQ(model().categoryProportions()[1], 0.6);
    EXPECT_TRUE(modelSettings().flexGiven);
  }
  Use(flex);
  EXPECT_EQ(ErrorOf("f 0.5 0.4 1.5 x"),
            "Problem with flex rates specification in starting condition file");
  // Flex rates take the place of the gamma shape, so an alpha in the file contradicts the
  // settings.
  Use(flex);
  EXPECT_EQ(ErrorOf("a 0.5"),
            "Config file specifies ratehetmodel = flex, but starting model contains alpha!\n");
}

TEST_F(StartingConditionsTest, LinesWrapAroundAndBlankLinesAreNotCounted) {
  const std::string three = "((1,2),3,4);\n((1,3),2,4);\r\n((1,4),2,3);";
  // Each tree pairs taxon 1 with a different partner, so the single split tells which line was
  // read. The index wraps by the number of non-blank lines: 3 mod 3 = 0 gives the first tree, 5
  // mod 3 = 2 the third. The last two texts mix \n, \r\n and lone \r endings, and the final one
  // also lacks the closing semicolon.
  const struct {
    std::string text;
    int line;
    const char* split;
  } cases[] = {
      {three, 0, "**--"},
      {three, 1, "*-*-"},
      {three, 5, "*--*"},  // 5 mod 3
      {three, 3, "**--"},
      {"\n\n  \t\n((1,2),3,4);\n\n\r\n((1,3),2,4);\r\r", 1, "*-*-"},
      {"((1,2),3,4);\r((1,3),2,4)\n", 1, "*-*-"},
  };
  for (const auto& c : cases) {
    Use(Kind{});
    ASSERT_EQ(ErrorOf(c.text, c.line), "") << c.text;
    EXPECT_EQ(Splits(), (std::set<std::string>{c.split})) << c.line;
  }
}

TEST_F(StartingConditionsTest, ALaterTreeLongerThanTheFirstLineIsReadWhole) {
  names_.clear();
  Use(Kind{}, 12);
  const std::string longTree =
      "(1:0.011111111111,2:0.022222222222,(3:0.033333333333,(4:0.04,(5:0.05,(6:0.06,(7:0.07,"
      "(8:0.08,(9:0.09,(10:0.1,(11:0.11,12:0.12):0.5):0.5):0.5):0.5):0.5):0.5):0.5):0.5):0.5);";
  // The second line is several times as long as the first, so storage sized by the first line
  // would cut it off.
  ASSERT_EQ(ErrorOf("(1,2,(3,(4,(5,(6,(7,(8,(9,(10,(11,12)))))))));\n" + longTree, 1), "");
  // Taxon 12 stands near the end of the line and taxon 1 at its start, so together they show that
  // the line arrived whole.
  EXPECT_DOUBLE_EQ(individual_->tree->nodes[12]->branchLength, 0.12);
  EXPECT_DOUBLE_EQ(individual_->tree->nodes[1]->branchLength, 0.011111111111);
}

TEST_F(StartingConditionsTest, TreesMustFitTheData) {
  // A null error means that some message is required but its wording is left open. The cases are a
  // missing taxon, one too many, a tree with only two branches at the top and a repeated taxon.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"((1,2),3);", "Tree description does not contain taxon 4!"},
      {"((1,2),3,4,5);", nullptr},
      {"((1,2,3),4);", nullptr},
      {"((1,1),3,4);", nullptr},
  };
  for (const auto& c : cases) {
    Use(Kind{});
    const std::string error = ErrorOf(c.text);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.text;
    } else {
      EXPECT_NE(error, "") << c.text;
    }
  }
  // The three branches at the top are normal for an unrooted tree; it is the inner node with 3, 4
  // and 5 that makes the polytomy.
  Use(Kind{}, 5);
  EXPECT_EQ(ErrorOf("(1,2,(3,4,5));"),
            "Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  // The names have to be set before Use, which hands them to the new data. Alpha and Gamma are
  // taxa 1 and 3, hence the split "*-*-", and matching respects case.
  names_ = {"Alpha", "Beta", "Gamma", "Delta"};
  Use(Kind{});
  EXPECT_EQ(ErrorOf("((Alpha,Gamma),Beta,Delta);"), "");
  EXPECT_EQ(Splits(), (std::set<std::string>{"*-*-"}));
  Use(Kind{});
  EXPECT_EQ(ErrorOf("((alpha,Gamma),Beta,Delta);"),
            "Unknown taxon \"alpha\" encountered in tree description!");
}

TEST_F(StartingConditionsTest, FixedParametersMustBeInTheFile) {
  // The messages quote the path, so it is built here from Write's default name.
  const std::string path = dir_ + "/start.txt";
  Kind fixedRates;
  fixedRates.matrix = "fixed";
  Kind fixedFrequencies;
  fixedFrequencies.frequencies = "fixed";
  Kind gammaFixed;
  gammaFixed.heterogeneity = "gammafixed";
  Kind fixedInvariant;
  fixedInvariant.invariant = "fixed";
  Kind empirical;
  empirical.frequencies = "empirical";
  // Each fixed setting is met only by its own letter: rates do not satisfy fixed frequencies, and
  // p does not satisfy a fixed alpha. Empirical frequencies need nothing from the file.
  const struct {
    Kind kind;
    const char* text;
    std::string error;
  } cases[] = {
      {fixedRates, "((1,2),3,4);",
       "ratematrix = fixed in conf file, but parameter values not found in " + path + "."},
      {fixedRates, "r 1 2 1 1 2 ((1,2),3,4);", ""},
      {fixedFrequencies, "r 1 2 1 1 2",
       "statefrequencies = fixed in conf file, but parameter values not found in " + path + "."},
      {empirical, "((1,2),3,4);", ""},
      {gammaFixed, "p 0.1",
       "ratehetmodel = gammafixed in conf file, but no parameter value for alpha found in " +
           path + "."},
      {fixedInvariant, "a 1",
       "invariantsites = fixed in conf file, but no parameter value found in " + path + "."},
      {fixedInvariant, "p 0.2", ""},
  };
  for (const auto& c : cases) {
    Use(c.kind);
    EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
  }
}

TEST_F(StartingConditionsTest, MissingOrUnreadableFiles) {
  const std::string missing = dir_ + "/absent.txt";
  try {
    Read(missing);
    // Without this a read that raises nothing would pass unnoticed.
    FAIL();
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), "starting model/tree file \"" + missing + "\" does not exist!");
  }
  try {
    // A directory passes the test for existence but cannot be read as a file, which leads to the
    // second message.
    Read(dir_);
    FAIL();
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), "starting model/tree file \"" + dir_ + "\" could not be opened!");
  }
}

TEST_F(StartingConditionsTest, AnEmptyFileHoldsNeitherModelNorTree) {
  const std::string path = Write("\n\n");
  Read(path);
  ASSERT_NE(individual_->tree, nullptr);
  testing::ExpectTreeInvariants(*individual_->tree);
  EXPECT_NE(console_.str().find("No starting tree found in file " + path), std::string::npos);
  EXPECT_NE(console_.str().find("No starting model found in " + path), std::string::npos);
}

TEST_F(StartingConditionsTest, ALineWithoutTheTreeOfTheFirstLineIsRejected) {
  const std::string error = ErrorOf("r 1 2 1 1 2 ((1,2),3,4);\nr 1 2 1 1 2\n", 1);
  EXPECT_NE(error.find("No tree description found in line 2"), std::string::npos) << error;
}

TEST_F(StartingConditionsTest, CheckpointLinesSkipTheHeaderAndReportNothing) {
  names_.clear();
  Use(Kind{}, 5);
  // The numbers before the inner parentheses are node numbers. Taxon 4 hangs from node 6 in the
  // first individual and from node 7 in the second, which tells the two trees apart.
  const std::string text =
      "header line that is not a model\n"
      " r 1 2 1 1 2 b 0.3 0.2 0.2 0.3 a 0.5 p 0.1 (1:0.1,2:0.2,7(3:0.3,6(4:0.4,5:0.5):0.6):0.7);\n"
      " r 1 3 1 1 3 b 0.3 0.2 0.2 0.3 a 0.7 p 0.1 (1:0.1,2:0.2,6(3:0.3,7(4:0.4,5:0.5):0.6):0.7);\n";
  const std::string path = Write(text);
  // The header is left out of the count, so index 1 is the second individual, the one with rate 3.
  Read(path, 1, true);
  EXPECT_EQ(model().rate(1), 3.0);
  EXPECT_EQ(model().alpha(), 0.7);
  EXPECT_EQ(individual_->tree->nodes[4]->parent->number, 7);
  Read(path, 2, true);  // wraps over the two individuals, not the header
  EXPECT_EQ(model().rate(1), 2.0);
  EXPECT_EQ(individual_->tree->nodes[4]->parent->number, 6);
  EXPECT_EQ(console_.str(), "");
}

TEST_F(StartingConditionsTest, StartingTreeMustMeetTheConstraints) {
  names_.clear();
  Use(Kind{}, 6);
  using testing::MakeConstraint;
  // True demands the split and false forbids it. The tree holds {1,2}, {3,4} and {5,6}; {1,2,3,4}
  // is met as well, being the other side of {5,6}. In the third case the first three constraints
  // hold and {1,2,5} does not, so the message names number 4, counted from one.
  const struct {
    std::vector<Constraint> constraints;
    const char* tree;
    const char* error;
  } cases[] = {
      {{MakeConstraint({1, 2}, true, 6)}, "((1,2),(3,4),(5,6));", ""},
      {{MakeConstraint({1, 3}, true, 6)}, "((1,2),(3,4),(5,6));",
       "Starting tree not compatible with constraint number 1!!!"},
      {{MakeConstraint({1, 2}, true, 6), MakeConstraint({5, 6}, true, 6),
        MakeConstraint({1, 2, 3, 4}, true, 6), MakeConstraint({1, 2, 5}, true, 6)},
       "((1,2),(3,4),(5,6));", "Starting tree not compatible with constraint number 4!!!"},
      {{MakeConstraint({3, 4}, false, 6)}, "((1,2),(3,4),(5,6));",
       "Starting tree not compatible with constraint number 1!!!"},
      {{MakeConstraint({2, 3}, false, 6)}, "((1,2),(3,4),(5,6));", ""},
  };
  for (const auto& c : cases) {
    ConstraintSet set(c.constraints, *data_);
    // The reader gets a pointer to this local set, so it is valid for this pass of the loop only.
    constraints_ = &set;
    EXPECT_EQ(ErrorOf(c.tree), c.error) << c.tree;
  }
  // Without a tree in the file the random tree meets the constraints.
  const std::vector<Constraint> constraints = {MakeConstraint({2, 5}, true, 6),
                                               MakeConstraint({2, 4, 5}, true, 6)};
  ConstraintSet set(constraints, *data_);
  // The sets of the loop are gone by now, so the pointer must be replaced before the next read.
  constraints_ = &set;
  // One random tree could meet the constraints by luck, so ten seeds are tried. {2,5} lies within
  // {2,4,5}, so both can hold in one tree.
  for (int seed = 1; seed <= 10; ++seed) {
    random.Seed(seed);
    ASSERT_EQ(ErrorOf("a 0.5"), "");
    EXPECT_TRUE(testing::SatisfiesAll(*individual_->tree, constraints)) << seed;
  }
}

}  // namespace
}  // namespace tovek
