/*
 * Drives RunOutput in a temporary directory and compares the files it leaves with literal text, so
 * a changed digit, blank or line break fails a test. The fixture holds a four-taxon data set, one
 * scored tree and a set of settings; a test changes the settings first, then opens the output,
 * writes lines and trees, and finishes. The order matters because the settings decide at opening
 * which files exist, and finishing adds the closing lines and final trees. Separate tests cover
 * the naming and quoting of taxa, and the last one covers how an outgroup setting is parsed into
 * taxon indices.
 */
#include "search/output_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "data/data_test_util.h"
#include "model/model_test_support.h"
#include "search/adaptation.h"
#include "search/member.h"
#include "search/tree_svg.h"
#include "tree/individual.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::ReadFile;
using testing::TempDir;

// The block expected at the head of the tree files. Numbers start at 1 and follow the order of the
// names given to MakeData; names with a blank are quoted, the others stand bare.
const char* const kTranslate =
    "translate\n  1  'Homo sapiens',\n  2  Pan,\n  3  'Gorilla gorilla',\n  4  Pongo;\n";
// Tips appear as translate numbers and lengths with eight decimals, so the 0.1 given in SetUp
// comes back as 0.10000000. There is no closing semicolon here because the writers add it.
const char* const kDescription =
    "(1:0.10000000,2:0.20000000,(3:0.30000000,4:0.40000000):0.50000000)";
// The leading and trailing blanks belong to the expected text. Five rates are written after r and
// all four frequencies after b.
const char* const kJukesCantor = " r 1 1 1 1 1 b 0.25 0.25 0.25 0.25 ";

// Settings are read when Opened() is called, so a test has to change settings_ before that call; a
// later change would not reach the Adaptation built there.
class RunOutputTest : public ::testing::Test {
 protected:
  // best_ is constructed together with the fixture, before this runs, so its model is made anew
  // once ApplyKind has chosen the model kind.
  void SetUp() override {
    testing_support::ApplyKind({"jc", "equal", "1rate", "none", "none", 1});
    data_ = testing::MakeData(4, {"Homo sapiens", "Pan", "Gorilla gorilla", "Pongo"});
    settings_.ofprefix = dir_.Path("out");
    settings_.intervallength = 10;
    settings_.intervalstostore = 4;
    settings_.startoptprec = 0.5;
    settings_.minoptprec = 0.01;
    settings_.numberofprecreductions = 4;
    // The three weights sum to 2, which gives topology 1/2 = 0.5 and model and branch lengths
    // 0.5/2 = 0.25 each. The swap weights below sum to 4 and give 0.25, 0.25 and 0.5.
    // DiagnosticLogs expects exactly these shares.
    settings_.topoweight = 1.0;
    settings_.modweight = 0.5;
    settings_.brlenweight = 0.5;
    settings_.randnniweight = 1.0;
    settings_.randsprweight = 1.0;
    settings_.limsprweight = 2.0;
    // A bias of 1 means the swap log stays closed; tests that want that file set 0.5 instead.
    settings_.uniqueswapbias = 1.0;
    settings_.bootstrapreps = 0;
    settings_.restart = false;
    settings_.outputmostlyuselessfiles = false;
    settings_.outputeachbettertopology = false;
    settings_.outputphyliptree = false;
    best_.model = std::make_unique<Model>();
    best_.tree = std::make_unique<Tree>(*data_, "(1:0.1,2:0.2,(3:0.3,4:0.4):0.5);", true, false);
    // The score has more digits than the files print, so the rounding shows: the logs give
    // -1234.56789 and the best tree file -1234.5679.
    best_.score = -1234.56789012345;
  }
  // The model kind is set outside the fixture's own members, so it must be put back or the next
  // test would inherit it.
  void TearDown() override { ResetModelSettings(); }

  // Opens with the settings as they stand now. The seed 5 is what the first line of the run log
  // reports, and the Adaptation lives only until Open returns.
  std::unique_ptr<RunOutput> Opened() {
    auto output = std::make_unique<RunOutput>();
    output->Open(settings_, *data_, Adaptation(settings_), 5);
    return output;
  }
  std::string File(const std::string& name) const { return ReadFile(dir_.Path(name)); }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(dir_.Path(name));
  }

  TempDir dir_;
  std::unique_ptr<HKYData> data_;
  VornConfig settings_;
  Individual best_;
};

TEST_F(RunOutputTest, PlainRunWritesTheRunLogAndBestTreeOnly) {
  auto output = Opened();
  output->WriteRunLogLine(0, -1234.56789012345, 0, 0.5);
  output->WriteRunLogLine(10, -1200.123456789, 3, 0.3775);
  output->WriteBestTree(best_, false);
  // Generation -1 stands for the end of the run and is written as the word Final instead of a
  // number.
  output->WriteRunLogLine(-1, -1199.987654321, 7, 0.01);
  output->WriteRunLogFinalScore(-1199.5);
  output->Finish(best_, false);

  // Scores keep ten significant digits: -1200.123456789 becomes -1200.123457, while
  // -1234.56789012345 loses its trailing zero and becomes -1234.56789.
  EXPECT_EQ(File("out.log00.log"),
            "random seed = 5\ngen\tbest_like\ttime\toptPrecision\n"
            "0\t-1234.56789\t0\t0.5\n10\t-1200.123457\t3\t0.3775\n"
            "Final\t-1199.987654\t7\t0.01\nScore after final optimization: -1199.5\n");
  const std::string bestName = dir_.Path("out.best.tre");
  EXPECT_EQ(output->BestTreeFileName(), bestName);
  // The paup block loads the tree from the file's own full path, so the expected text has to be
  // assembled with the directory of this run.
  EXPECT_EQ(File("out.best.tre"),
            std::string("#nexus\n\nbegin trees;\n") + kTranslate + "tree best = [&U][-1234.5679][" +
                kJukesCantor + "]" + kDescription + ";\nend;\nbegin paup;\nclear;\ngett file=" +
                bestName +
                " storebr;\nlset userbr nst=1  base=eq  rates=equal pinv= 0.00000000;\nend;\n");
  // Listing the whole directory catches files that should not be there, which checks of single
  // names would miss. The names are sorted because directory iteration has no defined order.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path(""))) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"out.best.tre", "out.log00.log"}));
}

TEST_F(RunOutputTest, NumberFormatsOfTheBestTreeAndTheTreeLog) {
  // The new kind must be set before gtr is declared, since gtr's model is used just as its
  // constructor leaves it. With this kind the rates, frequencies, alpha and invariant proportion
  // all appear in the output.
  testing_support::ApplyKind({"gtr", "estimate", "6rate", "estimate", "gamma", 4});
  Individual gtr;
  // 1.123456789012 and 1/3 have more digits than are printed and show where each format rounds;
  // 2.5, 1 and 4 show that trailing zeros are dropped in the model strings.
  const double rates[5] = {1.123456789012, 2.5, 1.0 / 3.0, 1.0, 4.0};
  // Three frequencies are set and four are written: the last is 1 - 0.1 - 0.2 - 0.3 = 0.4.
  const double freqs[3] = {0.1, 0.2, 0.3};
  gtr.model->SetRates(rates);
  gtr.model->SetFrequencies(freqs);
  gtr.model->SetAlpha(0.123456789);
  gtr.model->SetInvariantProportion(0.2);
  gtr.tree = std::make_unique<Tree>(*data_, "(1:0.1,2:0.2,(3:0.3,4:0.4):0.5);", true, false);
  gtr.score = -1234.56789012345;

  settings_.outputeachbettertopology = true;
  auto output = Opened();
  output->WriteTreeLogLine(0, gtr, -1);
  output->WriteTreeLogLine(12, gtr, 4);
  output->WriteBestTree(gtr, false);
  // Finish adds one more tree to the tree log, under generation -1 and with mut=-1, which is why
  // three trees are expected after two logged lines.
  output->Finish(gtr, false);

  // The tree log gives model values ten significant digits, so 1/3 is 0.3333333333. The best tree
  // file below uses eight.
  const std::string model10 =
      " r 1.123456789 2.5 0.3333333333 1 4 b 0.1 0.2 0.3 0.4 a 0.123456789 p 0.2 ";
  const std::string line = std::string("= [&U] [-1234.56789\tmut=");
  EXPECT_EQ(File("out.treelog00.log"),
            std::string("#NEXUS\n\nbegin trees;\n") + kTranslate + "  tree gen0" + line + "-1][ " +
                model10 + "]" + kDescription + ";\n  tree gen12" + line + "4][ " + model10 + "]" +
                kDescription + ";\n  tree gen-1" + line + "-1][ " + model10 + "]" + kDescription +
                ";\nend;\n");
  // The same values appear in two formats here. The tree comment has eight significant digits
  // without trailing zeros, and the paup block has eight fixed decimals, five rates in rmat and
  // only the first three frequencies in base.
  EXPECT_EQ(File("out.best.tre"),
            std::string("#nexus\n\nbegin trees;\n") + kTranslate +
                "tree best = [&U][-1234.5679][ r 1.1234568 2.5 0.33333333 1 4 b 0.1 0.2 0.3 0.4 "
                "a 0.12345679 p 0.2 ]" +
                kDescription + ";\nend;\nbegin paup;\nclear;\ngett file=" +
                output->BestTreeFileName() +
                " storebr;\nlset userbr nst=6 rmat=(1.12345679 2.50000000 0.33333333 1.00000000 "
                "4.00000000) base=(0.10000000 0.20000000 0.30000000) rates=gamma shape= "
                "0.12345679 ncat=4 pinv= 0.20000000;\nend;\n");
}

// This file has no translate table, so the names themselves must stand in the tree, quoted where
// Newick needs it.
TEST_F(RunOutputTest, PlainTreeFileCarriesTheDataFileNames) {
  settings_.outputphyliptree = true;
  auto output = Opened();
  output->WriteBestTree(best_, false);
  const std::string plain =
      "('Homo sapiens':0.10000000,Pan:0.20000000,('Gorilla gorilla':0.30000000,"
      "Pongo:0.40000000):0.50000000);";
  // The file is read before Finish, so WriteBestTree alone has to leave it complete on disk. It
  // ends at the semicolon, without a newline.
  EXPECT_EQ(File("out.best.tre.phy"), plain);
  // Rewritten, not appended to.
  output->WriteBestTree(best_, false);
  EXPECT_EQ(File("out.best.tre.phy"), plain);
}

TEST(RunOutputNames, NumbersReplacedOutsideBranchLengths) {
  // Eleven names make two-digit numbers possible: 11 has to be read whole and give k12, not a
  // twice.
  const std::vector<std::string> names{"a", "b b", "c", "d", "e", "f", "g", "h", "i", "j", "k12"};
  // Digits after a colon are lengths and stay untouched, including the exponent in 1e-08 and the
  // 12 in 12.5. The 3 after the closing parenthesis is a length too.
  EXPECT_EQ(RunOutput::NamedDescription("(1:0.10000000,11:1e-08,(2:12.5,10:0.3):3)", names),
            "(a:0.10000000,k12:1e-08,('b b':12.5,j:0.3):3)");
  EXPECT_EQ(RunOutput::NamedDescription("(1,2,(3,4))", names), "(a,'b b',(c,d))");
  // Newick quotes names with blanks or punctuation it gives a meaning to, doubling inner quotes.
  const struct {
    const char* name;
    const char* newick;
  } quoting[] = {{"Homo_sapiens", "Homo_sapiens"}, {"H.sap-2|x", "H.sap-2|x"},
                 {"a b", "'a b'"},                 {"a\tb", "'a\tb'"},
                 {"x(1)", "'x(1)'"},               {"x[1]", "'x[1]'"},
                 {"a:b", "'a:b'"},                 {"a;b,c", "'a;b,c'"},
                 {"O'Brien", "'O''Brien'"},        {"", "''"},
                 {"n=1", "'n=1'"},                 {"p{q}", "'p{q}'"},
                 {"b\\s", "'b\\s'"},               {"dq\"x", "'dq\"x'"}};
  // An underscore, dot, dash or bar needs no quotes. An empty name becomes a pair of quotes, since
  // nothing at all would leave the tip without a label.
  for (const auto& q : quoting) EXPECT_EQ(RunOutput::NewickName(q.name), q.newick) << q.name;
  // A number that is no taxon stays as written.
  EXPECT_EQ(RunOutput::NamedDescription("(0,12,99999999999999)", names), "(0,12,99999999999999)");
  // Blanks and punctuation are quoted, so that NEXUS readers keep the names.
  EXPECT_EQ(RunOutput::TranslateTable(
                {"Homo sapiens", " x ", "Pan_paniscus", "it's (odd)", "a-b.c", "back\\slash"}),
            "  1  'Homo sapiens',\n  2  ' x ',\n  3  Pan_paniscus,\n  4  'it''s (odd)',\n"
            "  5  a-b.c,\n  6  'back\\slash';\n");
}

TEST_F(RunOutputTest, DiagnosticLogs) {
  settings_.outputmostlyuselessfiles = true;
  settings_.uniqueswapbias = 0.5;
  // The Adaptation is a named object here because it is needed again after Open, to write its own
  // line into the probability log.
  Adaptation adaptation(settings_);
  RunOutput output;
  output.Open(settings_, *data_, adaptation, 5);
  std::vector<Member> individuals(2);
  individuals[0].score = -1234.56789012345;
  individuals[0].parentIndex = -1;
  individuals[1].score = -1300.25;
  individuals[1].parentIndex = 0;
  // The fate log prints the mutation type in decimal, so 0x80 shows up as 128.
  individuals[1].mutationType = 0x80;
  individuals[1].branchesChanged = 3;
  output.WriteFateLines(20, individuals, 12, 0.3775);
  output.WriteSwapLogLine(50, 3, 7);
  ASSERT_NE(output.ProbLog(), nullptr);
  // The line goes through the stream that RunOutput owns, so it must be written before Finish
  // closes the logs with the run.
  adaptation.WriteProbLogLine(300, *output.ProbLog());
  output.Finish(best_, false);

  EXPECT_EQ(File("out.fate00.log"),
            "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision\n"
            "20\t0\t-1\t-1234.56789\t0\t0\t12\t0.3775\n"
            "20\t1\t0\t-1300.25\t128\t3\t12\t0.3775\n");
  // Only generation 300 is written by the test; the line for generation 0 comes from Open. Both
  // show the same shares because nothing adapted in between.
  EXPECT_EQ(File("out.problog00.log"),
            "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR\n"
            "0\t0.25\t0.5\t0.25\t0.25\t0.25\t0.5\n"
            "300\t0.25\t0.5\t0.25\t0.25\t0.25\t0.5\n");
  EXPECT_EQ(File("out.swap.log"), "gen\tuniqueSwaps\ttotalSwaps\n50\t3\t7\n");
}

TEST_F(RunOutputTest, SwapLogOnlyWithASwapBias) {
  settings_.outputmostlyuselessfiles = true;
  settings_.uniqueswapbias = 1.0;
  auto output = Opened();
  EXPECT_FALSE(output->SwapLogOpen());
  // Writing to the swap log while it is closed must pass without an error and without creating the
  // file, so callers need not check first.
  output->WriteSwapLogLine(50, 3, 7);
  output->Finish(best_, false);
  EXPECT_FALSE(Exists("out.swap.log"));
  EXPECT_TRUE(Exists("out.fate00.log"));
  EXPECT_TRUE(Exists("out.problog00.log"));
}

// Each replicate adds one tree named by its number. The trees accumulate in one file, and Finish
// closes the block with end;.
TEST_F(RunOutputTest, BootstrapTrees) {
  settings_.bootstrapreps = 2;
  auto output = Opened();
  output->WriteBootstrapTree(1, best_);
  output->WriteBootstrapTree(2, best_);
  output->Finish(best_, false);
  // Unlike in the tree log, the score and the model share one bracket and no mut value is given.
  const std::string line = std::string("= [&U] [-1234.56789") + " " + kJukesCantor + "] " +
                           kDescription + ";\n";
  EXPECT_EQ(File("out.boot.tre"), std::string("#NEXUS\n\nbegin trees;\n") + kTranslate +
                                      "  tree bootrep1" + line + "  tree bootrep2" + line +
                                      "end;\n");
}

// A file of restart 1 is already in the directory, so the new run has to take number 2. All
// optional outputs are switched on to show that the suffix reaches each of their names.
TEST_F(RunOutputTest, RestartNamesCarryTheNextRestartNumber) {
  dir_.Write("out.restart1.best.tre", "earlier restart");
  settings_.restart = true;
  settings_.outputmostlyuselessfiles = true;
  settings_.uniqueswapbias = 0.5;
  settings_.outputeachbettertopology = true;
  settings_.outputphyliptree = true;
  settings_.bootstrapreps = 1;
  auto output = Opened();
  EXPECT_EQ(output->RestartSuffix(), ".restart2");
  output->WriteBestTree(best_, false);
  output->Finish(best_, false);
  for (const char* name :
       {"out.restart2.log00.log", "out.restart2.best.tre", "out.restart2.best.tre.phy",
        "out.restart2.treelog00.log", "out.restart2.fate00.log", "out.restart2.problog00.log",
        "out.restart2.swap.log", "out.restart2.boot.tre"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_FALSE(Exists("out.log00.log"));
  // The earlier restart's result must survive, as picking a number already in use would overwrite
  // it.
  EXPECT_EQ(File("out.restart1.best.tre"), "earlier restart");
}

// The interrupted flag is passed both to WriteBestTree and to Finish, because each of them puts
// notes into its own files. The wording and the bracket style differ from file to file.
TEST_F(RunOutputTest, InterruptedRunNotes) {
  settings_.outputeachbettertopology = true;
  auto output = Opened();
  output->WriteBestTree(best_, true);
  output->Finish(best_, true);
  const std::string bestTree = File("out.best.tre");
  const std::string note =
      "[NOTE: TOVEK Run was terminated before termination condition was reached!\n"
      "Likelihood scores, topologies and model estimates obtained may not be fully optimal!]\n";
  const std::string paupNote =
      "[! ****NOTE: TOVEK Run was terminated before termination condition was reached!\n"
      "Likelihood scores, topologies and model estimates obtained may not be fully "
      "optimal!****]\n";
  const std::string head = std::string("#nexus\n\nbegin trees;\n") + kTranslate + note +
                           "tree best = [&U][-1234.5679][";
  const std::string tail = "rates=equal pinv= 0.00000000;\nend;\n" + paupNote;
  // Only the head and the tail are compared: the first note stands between the translate table and
  // the tree, the second after the paup block.
  EXPECT_EQ(bestTree.substr(0, head.size()), head);
  ASSERT_GE(bestTree.size(), tail.size());
  EXPECT_EQ(bestTree.substr(bestTree.size() - tail.size()), tail);
  // No generation was logged, so the note follows the column titles directly.
  EXPECT_EQ(File("out.log00.log"),
            "random seed = 5\ngen\tbest_like\ttime\toptPrecision\n"
            "***NOTE: Run was terminated before termination condition was reached!\n"
            "Likelihood scores, topologies and model estimates obtained may not be fully "
            "optimal!***\n");
  // In the tree log the note comes before the final tree, still inside the trees block.
  EXPECT_EQ(File("out.treelog00.log"),
            std::string("#NEXUS\n\nbegin trees;\n") + kTranslate +
                "[! ***NOTE: TOVEK run was terminated before termination condition was reached!\n"
                "Likelihood scores, topologies and model estimates obtained may not be fully "
                "optimal!***]\n  tree gen-1= [&U] [-1234.56789\tmut=-1][ " +
                kJukesCantor + "]" + kDescription + ";\nend;\n");
}

// A directory that already bears the file's name makes opening it for writing fail, without
// relying on file permissions, which do not bind a privileged user.
TEST_F(RunOutputTest, FilesThatCannotBeOpened) {
  settings_.outputmostlyuselessfiles = true;
  std::filesystem::create_directory(dir_.Path("out.problog00.log"));
  try {
    Opened();
    // ADD_FAILURE records the failure and goes on, so the second half of the test still runs; FAIL
    // would leave the function.
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.message(), "problem opening problog");
  }
  // With the diagnostic logs off, the blocked probability log is no longer opened, and the run log
  // is the file that fails.
  settings_.outputmostlyuselessfiles = false;
  std::filesystem::create_directory(dir_.Path("out.log00.log"));
  try {
    Opened();
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_NE(e.message().find(dir_.Path("out.log00.log")), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tovek

namespace tovek {
namespace {

// The outgroup setting: names (blanks or underscores), numbers, commas or blanks between them;
// every taxon that is not in the data, a repeat, or all taxa is an error naming the word.
TEST(OutgroupSetting, NamesAndNumbersOfTheDataOnly) {
  // The last taxon is called 12 although there are only five, so the setting 12 can be met only by
  // name and gives index 4.
  const std::vector<std::string> names{"Homo sapiens", "Pan", "Gorilla", "Pongo", "12"};
  // Settings count taxa from 1 but the result counts from 0, so " 2 ,3 " gives {1, 2}. Once there
  // is a comma, blanks no longer separate, which lets Homo sapiens stand as one name before Pongo.
  const struct {
    const char* setting;
    std::vector<int> taxa;
  } good[] = {{"", {}},
              {"Pan", {1}},
              {"Pan Gorilla", {1, 2}},
              {"Homo sapiens, Pongo", {0, 3}},
              {"Homo_sapiens Pongo", {0, 3}},
              {" 2 ,3 ", {1, 2}},
              {"12", {4}},
              {"1", {0}}};
  for (const auto& c : good) EXPECT_EQ(ParseOutgroup(c.setting, names), c.taxa) << c.setting;
  // Without a comma, blanks split the setting into words, so Homo sapiens alone fails on its first
  // word. A repeat is found by taxon and not by spelling: in "Pan, 2" both words mean the second
  // taxon.
  const struct {
    const char* setting;
    const char* message;
  } bad[] = {{"Pan Chimp", "outgroup: \"Chimp\" is no taxon of the data (give names or numbers)"},
             {"Homo sapiens", "outgroup: \"Homo\" is no taxon of the data (give names or numbers)"},
             {"6", "outgroup: \"6\" is no taxon of the data (give names or numbers)"},
             {"Pan, 2", "outgroup: taxon \"2\" is given twice"},
             {"1 2 3 4 5", "outgroup: it names every taxon, so it roots nothing"}};
  for (const auto& c : bad) {
    try {
      ParseOutgroup(c.setting, names);
      ADD_FAILURE() << c.setting;
    } catch (const ErrorException& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tovek
