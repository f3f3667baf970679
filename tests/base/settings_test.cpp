/*
 * Checks how a configuration text, with or without key=value words from the command line, becomes
 * the fields of a VornConfig, and what is said when it cannot. The fixture writes each text to a
 * real file and reads it back, so a test either inspects the resulting fields or compares the
 * message of the error raised. A first group pins the defaults and the path from key to field, and
 * later ones cover bad values, rules between keys, misspelt names and the listing of settings in
 * effect. Helpers that derive a file prefix, recognise a configuration file and number restarts
 * are tested beside them.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_config.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;

// Builds the full text of the error for an absent required key, so that tests can compare whole
// messages instead of searching for a part.
std::string Missing(const std::string& key) {
  return "could not find string configuration entry \"" + key + "\"";
}

// Every reading goes through a file in dir_, because Read takes a path and its messages name the
// file. The message helpers turn a raised error into a string, which lets a test check success and
// failure in the same way.
class VornConfigTest : public ::testing::Test {
 protected:
  VornConfig Read(const ConfigText& text) { return ReadText(text.Text()); }
  VornConfig ReadText(const std::string& content) {
    VornConfig settings;
    // The name test.conf is part of what is tested: BadValuesAreRefused looks for "test.conf): "
    // in the messages, so renaming the file here breaks those checks.
    settings.Read(dir_.Write("test.conf", content));
    return settings;
  }
  // The message reading the text raises, or "" when it succeeds.
  std::string MessageOf(const std::string& content) {
    // Only ErrorException becomes text. Another exception type leaves the helper and fails the
    // test, so it cannot be mistaken for a refused setting.
    try {
      ReadText(content);
    } catch (const ErrorException& error) {
      return error.message();
    }
    return "";
  }
  std::string MessageOf(const ConfigText& text) { return MessageOf(text.Text()); }
  // The message of reading the text with command-line words, or "".
  std::string MessageWith(const std::string& content, const std::vector<std::string>& words) {
    try {
      VornConfig settings;
      // The words go in with the same Read call as the file, so the file's text and the overrides
      // are checked together and problems from either end up in the one message returned.
      settings.Read(dir_.Write("test.conf", content), words);
    } catch (const ErrorException& error) {
      return error.message();
    }
    return "";
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with its own TempDir,
  // and files written by one test are not seen by the next.
  TempDir dir_;
};

// The recommended values of examples/tovek.conf, which every key but datafname has.
void ExpectRecommendedDefaults(const VornConfig& s) {
  // The comparisons are exact on purpose. A value such as 0.05 has no exact binary form, so it
  // equals the literal only if the field keeps double precision; stored as a float it would differ
  // and fail here.
  EXPECT_EQ(s.logevery, 10);
  EXPECT_EQ(s.saveevery, 100);
  EXPECT_EQ(s.megsclamemory, 500.0);
  EXPECT_EQ(s.availablememory, -1.0);
  EXPECT_EQ(s.streefname, "random");
  EXPECT_EQ(s.constraintfile, "none");
  EXPECT_EQ(s.randseed, -1);
  EXPECT_TRUE(s.refinestart);
  EXPECT_FALSE(s.outputeachbettertopology);
  EXPECT_TRUE(s.enforcetermconditions);
  EXPECT_EQ(s.genthreshfortopoterm, 5000);
  EXPECT_EQ(s.scorethreshforterm, 0.05);
  EXPECT_EQ(s.significanttopochange, 0.01);
  EXPECT_EQ(s.genthreshpertaxon, 60.0);
  EXPECT_FALSE(s.outputmostlyuselessfiles);
  EXPECT_TRUE(s.outputphyliptree);
  EXPECT_FALSE(s.overwrite);
  EXPECT_EQ(s.outgroup, "");
  EXPECT_FALSE(s.restart);
  EXPECT_FALSE(s.writecheckpoints);
  EXPECT_EQ(s.ratehetmodel, "gamma");
  EXPECT_EQ(s.numratecats, 4);
  EXPECT_EQ(s.statefrequencies, "estimate");
  EXPECT_EQ(s.ratematrix, "6rate");
  EXPECT_EQ(s.invariantsites, "estimate");
  EXPECT_EQ(s.nindivs, 4);
  EXPECT_EQ(s.holdover, 1);
  EXPECT_EQ(s.selectionintensity, 0.5);
  EXPECT_EQ(s.holdoverpenalty, 0.0);
  EXPECT_EQ(s.stopgen, 5000000);
  EXPECT_EQ(s.stoptime, 5000000);
  EXPECT_EQ(s.startoptprec, 0.5);
  EXPECT_EQ(s.minoptprec, 0.01);
  EXPECT_EQ(s.numberofprecreductions, 10);
  EXPECT_EQ(s.precreductionfactor, 0.5);
  EXPECT_EQ(s.topoweight, 1.0);
  EXPECT_EQ(s.modweight, 0.2);
  EXPECT_FALSE(s.optimizemodelinsearch);
  EXPECT_EQ(s.brlenweight, 0.2);
  EXPECT_EQ(s.randnniweight, 0.1);
  EXPECT_EQ(s.randsprweight, 0.3);
  EXPECT_EQ(s.limsprweight, 0.6);
  EXPECT_EQ(s.limsprrange, 8);
  EXPECT_EQ(s.intervallength, 100);
  EXPECT_EQ(s.intervalstostore, 5);
  EXPECT_EQ(s.uniqueswapbias, 0.1);
  EXPECT_EQ(s.distanceswapbias, 1.0);
  EXPECT_EQ(s.treerejectionthreshold, 10.0);
  EXPECT_EQ(s.bootstrapreps, 0);
  // bootstrapauto is not set by a key of its own; it turns true when bootstrapreps is given as
  // auto, so its default goes with the count of 0 above.
  EXPECT_FALSE(s.bootstrapauto);
  EXPECT_EQ(s.bootstrapmode, "replicates");
  EXPECT_EQ(s.bootstrapgenthresh, 2000);
  EXPECT_EQ(s.bootstrapprecreductions, 1);
  EXPECT_FALSE(s.inferinternalstateprobs);
  EXPECT_EQ(s.gammashapebrlen, 1000.0);
  EXPECT_EQ(s.gammashapemodel, 1000.0);
  EXPECT_EQ(s.meanbrlenmuts, 5.0);
}

TEST_F(VornConfigTest, ConstructionGivesTheRecommendedValues) {
  const VornConfig s;
  // datafname is checked apart from the shared list because it has no recommended value: it stays
  // empty until a text or a caller supplies it.
  EXPECT_EQ(s.datafname, "");
  ExpectRecommendedDefaults(s);
}

// The minimal configuration: one line, no section; the prefix comes from the data file's name.
TEST_F(VornConfigTest, OneLineConfiguration) {
  const VornConfig s = ReadText("datafname = my.fasta\n");
  EXPECT_EQ(s.datafname, "my.fasta");
  // The text has no ofprefix, so the value is worked out from datafname by dropping the extension.
  // The shared list leaves out both fields, since they depend on the input.
  EXPECT_EQ(s.ofprefix, "my");
  ExpectRecommendedDefaults(s);
  // An empty text and a text that sets only logevery stop with the same message, so a valid key
  // elsewhere does not make up for the absent datafname.
  EXPECT_EQ(MessageOf(std::string()), Missing("datafname"));
  EXPECT_EQ(MessageOf(std::string("[general]\nlogevery = 5\n")), Missing("datafname"));
}

TEST(PrefixFromDataFile, FolderGzipAndExtensionGo) {
  EXPECT_EQ(PrefixFromDataFile("my.fasta"), "my");
  // The folder goes first, then .gz, then one more extension: /data/ro/big.phy.gz becomes
  // big.phy.gz, big.phy and at last big.
  EXPECT_EQ(PrefixFromDataFile("/data/ro/big.phy.gz"), "big");
  // Only the last extension is removed, so a.b.nex keeps its inner dot.
  EXPECT_EQ(PrefixFromDataFile("a.b.nex"), "a.b");
  EXPECT_EQ(PrefixFromDataFile("noext"), "noext");
  // A leading dot does not start an extension. Cutting there would leave an empty prefix, which
  // the reading refuses when it is given as ofprefix.
  EXPECT_EQ(PrefixFromDataFile(".hidden"), ".hidden");
}

// Every key set to a value unlike its default lands in its own field.
TEST_F(VornConfigTest, EveryKeyReachesItsField) {
  ConfigText text;
  // The values must also satisfy the rules between keys, or Read would throw before any field is
  // compared. The yes/no settings use several spellings, among them 0, 1, true and false, so that
  // parsing is exercised as well.
  text.General("logevery", "11").General("saveevery", "222").General("megsclamemory", "33.5")
      .General("availablememory", "444.25").General("datafname", "my data.nex")
      .General("ofprefix", "out").General("streefname", "start.tre")
      .General("constraintfile", "c.txt").General("randseed", "-3").General("refinestart", "0")
      .General("outputeachbettertopology", "true").General("enforcetermconditions", "false")
      .General("genthreshfortopoterm", "555").General("genthreshpertaxon", "12.5")
      .General("scorethreshforterm", "0.25")
      .General("significanttopochange", "0.125").General("outputmostlyuselessfiles", "1")
      .General("outputphyliptree", "0").General("restart", "1").General("writecheckpoints", "1")
      .General("overwrite", "1").General("outgroup", "t1, t2")
      .General("ratehetmodel", "flex").General("numratecats", "6")
      .General("statefrequencies", "equal").General("ratematrix", "2rate")
      .General("invariantsites", "none");
  // holdover 2 stays below nindivs 8, and minoptprec 0.0625 below startoptprec 0.875, as
  // CrossKeyRules demands. Many of the fractions are sums of powers of two, for example 0.3125 =
  // 1/4 + 1/16, so they are held without rounding.
  text.Master("nindivs", "8").Master("holdover", "2").Master("selectionintensity", "0.75")
      .Master("holdoverpenalty", "1.5").Master("stopgen", "5000").Master("stoptime", "3600")
      .Master("startoptprec", "0.875").Master("minoptprec", "0.0625")
      .Master("numberofprecreductions", "12").Master("precreductionfactor", "0.375")
      .Master("topoweight", "1.25").Master("modweight", "0.0625").Master("brlenweight", "0.3125")
      .Master("optimizemodelinsearch", "yes")
      .Master("randnniweight", "0.15625").Master("randsprweight", "0.34375")
      .Master("limsprweight", "0.59375").Master("uniqueswapbias", "0.1")
      .Master("distanceswapbias", "0.2").Master("treerejectionthreshold", "50.5")
      .Master("bootstrapreps", "9").Master("inferinternalstateprobs", "1")
      .Master("gammashapebrlen", "300").Master("gammashapemodel", "4e2")
      .Master("limsprrange", "7").Master("intervallength", "120").Master("intervalstostore", "6")
      .Master("meanbrlenmuts", "3.5");
  const VornConfig s = Read(text);
  EXPECT_EQ(s.logevery, 11);
  EXPECT_EQ(s.saveevery, 222);
  EXPECT_EQ(s.megsclamemory, 33.5);
  EXPECT_EQ(s.availablememory, 444.25);
  // The blank inside the file name must survive: only the blanks around a value may be trimmed.
  EXPECT_EQ(s.datafname, "my data.nex");
  EXPECT_EQ(s.ofprefix, "out");
  EXPECT_EQ(s.streefname, "start.tre");
  EXPECT_EQ(s.constraintfile, "c.txt");
  EXPECT_EQ(s.randseed, -3);
  EXPECT_FALSE(s.refinestart);
  EXPECT_TRUE(s.outputeachbettertopology);
  EXPECT_FALSE(s.enforcetermconditions);
  EXPECT_EQ(s.genthreshfortopoterm, 555);
  EXPECT_EQ(s.genthreshpertaxon, 12.5);
  EXPECT_EQ(s.scorethreshforterm, 0.25);
  EXPECT_EQ(s.significanttopochange, 0.125);
  EXPECT_TRUE(s.outputmostlyuselessfiles);
  EXPECT_FALSE(s.outputphyliptree);
  EXPECT_TRUE(s.overwrite);
  EXPECT_EQ(s.outgroup, "t1, t2");
  EXPECT_TRUE(s.restart);
  EXPECT_TRUE(s.writecheckpoints);
  EXPECT_EQ(s.ratehetmodel, "flex");
  EXPECT_EQ(s.numratecats, 6);
  EXPECT_EQ(s.statefrequencies, "equal");
  EXPECT_EQ(s.ratematrix, "2rate");
  EXPECT_EQ(s.invariantsites, "none");
  EXPECT_EQ(s.nindivs, 8);
  EXPECT_EQ(s.holdover, 2);
  EXPECT_EQ(s.selectionintensity, 0.75);
  EXPECT_EQ(s.holdoverpenalty, 1.5);
  EXPECT_EQ(s.stopgen, 5000);
  EXPECT_EQ(s.stoptime, 3600);
  EXPECT_EQ(s.startoptprec, 0.875);
  EXPECT_EQ(s.minoptprec, 0.0625);
  EXPECT_EQ(s.numberofprecreductions, 12);
  EXPECT_EQ(s.precreductionfactor, 0.375);
  EXPECT_EQ(s.topoweight, 1.25);
  EXPECT_EQ(s.modweight, 0.0625);
  EXPECT_TRUE(s.optimizemodelinsearch);
  EXPECT_EQ(s.brlenweight, 0.3125);
  EXPECT_EQ(s.randnniweight, 0.15625);
  EXPECT_EQ(s.randsprweight, 0.34375);
  EXPECT_EQ(s.limsprweight, 0.59375);
  EXPECT_EQ(s.uniqueswapbias, 0.1);
  EXPECT_EQ(s.distanceswapbias, 0.2);
  EXPECT_EQ(s.treerejectionthreshold, 50.5);
  EXPECT_EQ(s.bootstrapreps, 9);
  EXPECT_TRUE(s.inferinternalstateprobs);
  EXPECT_EQ(s.gammashapebrlen, 300.0);
  // The text says 4e2. Exponent notation is accepted for a key that wants a whole number, as long
  // as the result is whole.
  EXPECT_EQ(s.gammashapemodel, 400.0);
  EXPECT_EQ(s.limsprrange, 7);
  EXPECT_EQ(s.intervallength, 120);
  EXPECT_EQ(s.intervalstostore, 6);
  EXPECT_EQ(s.meanbrlenmuts, 3.5);
}

TEST_F(VornConfigTest, BootstrapRepsAutoAndTheSeriesAfterASearch) {
  ConfigText text;
  // withsearch is only accepted together with bootstrapreps, so both are set here.
  text.Master("bootstrapreps", "auto").Master("bootstrapmode", "withsearch")
      .Master("bootstrapgenthresh", "300").Master("bootstrapprecreductions", "3");
  const VornConfig s = Read(text);
  EXPECT_EQ(s.bootstrapgenthresh, 300);
  EXPECT_EQ(s.bootstrapprecreductions, 3);
  EXPECT_TRUE(s.bootstrapauto);
  // The word auto is no number, so it sets the flag and puts the limit kMaxAutoReplicates into the
  // count. Code that reads bootstrapreps alone therefore sees the maximum, not 0.
  EXPECT_EQ(s.bootstrapreps, kMaxAutoReplicates);
  EXPECT_EQ(s.bootstrapmode, "withsearch");
  // A bad mode is named with its place, from a file or the command line, and alone.
  EXPECT_NE(MessageOf(ConfigText().Master("bootstrapmode", "both")).find(
                "bootstrapmode = both (at line "),
            std::string::npos);
  const std::string alone =
      MessageWith(ConfigText().Master("bootstrapreps", "auto").Text(), {"bootstrapmode=both"});
  // The whole message is compared, not a part, which proves that the bad mode is reported once and
  // does not also set off the rule that ties the mode to bootstrapreps. One problem gets the
  // singular heading.
  EXPECT_EQ(alone, "a setting is wrong:\n  bootstrapmode = both (on the command line): expected "
                   "replicates or withsearch");
  // The word is matched without regard to case and stored in lower case, so later comparisons need
  // only one spelling.
  EXPECT_EQ(Read(ConfigText().Master("bootstrapmode", "Replicates")).bootstrapmode, "replicates");
  // Here the word itself is valid, and the refusal comes from the rule between the two keys.
  EXPECT_NE(MessageOf(ConfigText().Master("bootstrapmode", "withsearch")).find(
                "bootstrapmode = withsearch needs bootstrapreps"),
            std::string::npos);
}

// A configuration that gives the old required keys and leaves the rest out reads the rest at
// their recommended values.
TEST_F(VornConfigTest, AbsentKeysTakeTheRecommendedValues) {
  // Remove takes a key out of the text altogether, which differs from giving it an empty value:
  // absence selects the default, while an empty value is a value that was given.
  const VornConfig s = Read(ConfigText().Remove("megsclamemory").Remove("numberofprecreductions"));
  EXPECT_EQ(s.megsclamemory, 500.0);
  EXPECT_EQ(s.numberofprecreductions, 10);
  EXPECT_EQ(s.uniqueswapbias, 0.1);
  EXPECT_EQ(s.treerejectionthreshold, 10.0);
}

// Values that do not parse completely as their type, or lie outside their range, stop the reading
// with the key, the value, the place and what was expected.
TEST_F(VornConfigTest, BadValuesAreRefused) {
  // Each row holds one bad value and the start of the expectation that must follow it. Since only
  // the start is matched, "expected a whole number" also covers messages that go on to state a
  // range.
  const struct {
    const char* key;
    const char* value;
    bool master;
    const char* expected;
  } cases[] = {
      {"stoptime", "1e3x", true, "expected a whole number"},
      {"nindivs", "4.7", true, "expected a whole number"},
      {"randseed", "abc", false, "expected a whole number"},
      {"outputphyliptree", "maybe", false, "expected 1/0, yes/no, true/false or on/off"},
      {"refinestart", "2", false, "expected 1/0, yes/no, true/false or on/off"},
      {"startoptprec", "0", true, "expected a number above 0"},
      {"startoptprec", "-1", true, "expected a number above 0"},
      {"startoptprec", "nan", true, "expected a number"},
      {"startoptprec", "text", true, "expected a number"},
      {"megsclamemory", "1e300", false, "expected a number above 0 and at most 100000000"},
      {"megsclamemory", "inf", false, "expected a number"},
      {"megsclamemory", "nan", false, "expected a number"},
      {"logevery", "0", false, "expected a whole number from 1 to 2147483647"},
      {"stopgen", "1e300", true, "expected a whole number from 0 to 2147483647"},
      {"numratecats", "21", false, "expected a whole number from 1 to 20"},
      {"intervalstostore", "0", true, "expected a whole number from 1"},
      {"meanbrlenmuts", "0", true, "expected a number above 0"},
      {"gammashapemodel", "400.9", true, "expected a whole number"},
      {"scorethreshforterm", "-0.5", false, "expected a number from 0"},
      {"topoweight", "-1", true, "expected a number from 0"},
      {"invariantsites", "abc", false, "expected estimate, fixed or none"},
      {"invariantsites", "estimated", false,
       "expected estimate, fixed or none (did you mean estimate?)"},
      {"ratehetmodel", "gama", false, "expected gamma, gammafixed, flex or none (did you mean "
                                      "gamma?)"},
      {"statefrequencies", "observed", false, "expected estimate, equal, empirical or fixed"},
      {"ratematrix", "3rate", false, "expected 6rate, 2rate, 1rate or fixed"},
  };
  for (const auto& c : cases) {
    ConfigText text;
    // The key has to go into its own section, or the message would be about the misplaced key and
    // not about the value.
    if (c.master) {
      text.Master(c.key, c.value);
    } else {
      text.General(c.key, c.value);
    }
    const std::string message = MessageOf(text);
    // The line number is left out of the match, so the layout of the text made by ConfigText can
    // change. A value wrongly accepted gives an empty message, in which neither search succeeds.
    EXPECT_NE(message.find(std::string(c.key) + " = " + c.value + " (at line "), std::string::npos)
        << message;
    // Together with the check above this fixes the order of the parts: key, value, place in the
    // file, then directly after the place what was expected.
    EXPECT_NE(message.find("test.conf): " + std::string(c.expected)), std::string::npos)
        << message;
  }
}

// Faults that used to run: each now stops, and the good spellings read as meant.
TEST_F(VornConfigTest, ValuesThatUsedToBeMisread) {
  const VornConfig s = Read(ConfigText()
                                .Master("stoptime", "1e3")
                                .General("outputphyliptree", "yes")
                                .General("refinestart", "OFF")
                                .General("restart", "False")
                                .General("ratehetmodel", "Gamma")
                                .General("statefrequencies", "EMPIRICAL")
                                .General("ratematrix", "2Rate")
                                .General("invariantsites", "None")
                                .Master("nindivs", "8"));
  // 1e3 is read as the full number 1000. A reader that stopped at the first character that is not
  // a digit would give 1.
  EXPECT_EQ(s.stoptime, 1000);
  EXPECT_TRUE(s.outputphyliptree);
  EXPECT_FALSE(s.refinestart);
  EXPECT_FALSE(s.restart);
  EXPECT_EQ(s.nindivs, 8);
  // Model words in any case are kept as the model reads them.
  EXPECT_EQ(s.ratehetmodel, "gamma");
  EXPECT_EQ(s.statefrequencies, "empirical");
  EXPECT_EQ(s.ratematrix, "2rate");
  EXPECT_EQ(s.invariantsites, "none");
}

TEST_F(VornConfigTest, CrossKeyRules) {
  const struct {
    // The table keeps each ConfigText by value, because the temporary it is chained from is gone
    // once the table has been built.
    ConfigText text;
    const char* expected;
  } cases[] = {
      {ConfigText().Master("holdover", "4"), "holdover = 4: must be less than nindivs = 4"},
      {ConfigText().Master("holdover", "9"), "holdover = 9: must be less than nindivs = 4"},
      {ConfigText().Master("minoptprec", "0.6"), "minoptprec = 0.6: must not be above"},
      {ConfigText().Master("topoweight", "0").Master("modweight", "0").Master("brlenweight", "0"),
       "at least one must be above 0"},
      {ConfigText().Master("randnniweight", "0").Master("randsprweight", "0")
           .Master("limsprweight", "0"),
       "at least one must be above 0 while topoweight"},
      {ConfigText().Master("numberofprecreductions", "0").Master("precreductionfactor", "-1"),
       "the precision step must be above 0"},
  };
  // Each value here is fine by itself, as a number of the right type, and fails only against other
  // keys. That is why the messages speak of the relation and not of an expected form.
  for (const auto& c : cases) {
    const std::string message = MessageOf(c.text);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // 3 is the largest holdover that passes with nindivs at 4. With the refused 4 above it pins the
  // strict comparison at its edge.
  EXPECT_EQ(MessageOf(ConfigText().Master("holdover", "3")), "");
  // An ofprefix given as empty is an error and does not fall back to the name of the data file;
  // only leaving the key out does that.
  EXPECT_NE(MessageOf(ConfigText().General("ofprefix", "")).find("ofprefix is empty"),
            std::string::npos);
}

TEST_F(VornConfigTest, UnknownKeysAndSections) {
  // The key has one letter too many, near enough to a real key for a suggestion.
  std::string message = MessageOf(ConfigText().General("outputphylipetree", "1"));
  EXPECT_NE(message.find("unknown key \"outputphylipetree\" at line"), std::string::npos)
      << message;
  EXPECT_NE(message.find("did you mean \"outputphyliptree\"?"), std::string::npos) << message;

  // nindivs is a known key in the wrong section, so the message names the right section and does
  // not call the key unknown.
  message = MessageOf(ConfigText().General("nindivs", "5"));
  EXPECT_NE(message.find("nindivs at line"), std::string::npos) << message;
  EXPECT_NE(message.find("belongs in section [master], not [general]"), std::string::npos)
      << message;

  // The stray section is appended to a complete text, so no absent key can be the reason for the
  // message.
  message = MessageOf(ConfigText().Text() + "[mastre]\nx = 1\n");
  EXPECT_NE(message.find("unknown section [mastre]"), std::string::npos) << message;
  EXPECT_NE(message.find("did you mean [master]?"), std::string::npos) << message;

  // Nothing near enough: no suggestion.
  message = MessageOf(ConfigText().General("qqqqqqqqqqqqqqqqqq", "1"));
  EXPECT_NE(message.find("unknown key"), std::string::npos) << message;
  EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
}

// Several bad keys are all named in one message.
TEST_F(VornConfigTest, AllProblemsInOneMessage) {
  // The five problems are of different kinds: four values that cannot be used and one unknown key.
  // Reading must collect them all before it throws, not stop at the first.
  const std::string message = MessageOf(ConfigText()
                                            .Master("stoptime", "1e3x")
                                            .General("outputphylipetree", "1")
                                            .Master("nindivs", "4.7")
                                            .Master("startoptprec", "0")
                                            .General("invariantsites", "abc"));
  // rfind with position 0 can match only at the start of the string, so this tests a prefix: the
  // count must open the message.
  EXPECT_EQ(message.rfind("5 settings are wrong:", 0), 0u) << message;
  for (const char* key : {"stoptime = 1e3x", "outputphylipetree", "nindivs = 4.7",
                          "startoptprec = 0", "invariantsites = abc"}) {
    EXPECT_NE(message.find(key), std::string::npos) << key << "\n" << message;
  }
}

TEST_F(VornConfigTest, TabsCommentsAndSectionCase) {
  // This text mixes tabs around the equals sign, comments after values, a line that is all
  // comment, and section names in other cases.
  const VornConfig s = ReadText(
      "[GENERAL]\ndatafname\t=\tdata.phy\t# the alignment\nofprefix = out # name\n"
      "# stoptime = 5\n[Master]\nstopgen = 1e2\n");
  // Both the tab before the # and the comment must go, or the file name would carry them along.
  EXPECT_EQ(s.datafname, "data.phy");
  EXPECT_EQ(s.ofprefix, "out");
  EXPECT_EQ(s.stopgen, 100);
  // The stoptime line is commented out, so the default stands and not 5.
  EXPECT_EQ(s.stoptime, 5000000);
}

// key=value words replace the file's values with the same checks.
TEST_F(VornConfigTest, CommandLineWordsOverride) {
  VornConfig s;
  // The words carry no section, yet nindivs belongs to [master] and ofprefix to [general]: on the
  // command line the key alone decides.
  s.Read(dir_.Write("test.conf", ConfigText().Text()), {"ofprefix=run2", "randseed=5",
                                                        "nindivs=1e1"});
  EXPECT_EQ(s.ofprefix, "run2");
  EXPECT_EQ(s.randseed, 5);
  // 1e1 is 10, so words go through the same number parsing as values in the file.
  EXPECT_EQ(s.nindivs, 10);
  // A key not named by a word keeps the value from the file.
  EXPECT_EQ(s.datafname, "data.phy");

  std::string message = MessageWith(ConfigText().Text(), {"stoptime=abc"});
  EXPECT_NE(message.find("stoptime = abc (on the command line): expected a whole number"),
            std::string::npos)
      << message;
  message = MessageWith(ConfigText().Text(), {"ofprefx=a"});
  EXPECT_NE(message.find("unknown key \"ofprefx\" on the command line; did you mean "
                         "\"ofprefix\"?"),
            std::string::npos)
      << message;

  // ReadDefaults takes the name of the data file and needs no configuration file. The prefix is
  // derived as usual, dir/aln.fasta.gz giving aln, and the words apply on top of the defaults.
  VornConfig defaults;
  defaults.ReadDefaults("dir/aln.fasta.gz", {"stopgen=7"});
  EXPECT_EQ(defaults.datafname, "dir/aln.fasta.gz");
  EXPECT_EQ(defaults.ofprefix, "aln");
  EXPECT_EQ(defaults.stopgen, 7);
}

TEST_F(VornConfigTest, SettingsInEffectMarkDefaults) {
  VornConfig s;
  // nindivs comes from the file and stopgen from a word, while the rest is left out, so the
  // listing has to tell given values from derived and default ones.
  s.Read(dir_.Write("test.conf", "datafname = d.phy\nnindivs = 6\n"), {"stopgen=9"});
  const std::vector<std::string> lines = s.SettingsInEffect();
  // Compares whole lines, so a missing or extra mark such as (default) makes the check fail. It
  // captures lines by reference and sees the first reading only.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_EQ(lines.front(), "[general]");
  EXPECT_TRUE(has("[master]"));
  EXPECT_TRUE(has("  datafname = d.phy"));
  // The prefix was neither given nor a fixed default, so it has a mark of its own that names its
  // source.
  EXPECT_TRUE(has("  ofprefix = d  (from datafname)"));
  EXPECT_TRUE(has("  nindivs = 6"));
  EXPECT_TRUE(has("  stopgen = 9"));
  EXPECT_TRUE(has("  logevery = 10  (default)"));
  EXPECT_TRUE(has("  modweight = 0.2  (default)"));
  // Both section headers and one line per key.
  EXPECT_TRUE(has("  optimizemodelinsearch = 0  (default)"));
  // An empty value leaves no blank behind.
  EXPECT_TRUE(has("  outgroup =  (default)"));
  // outgroup is now given, though empty, so it loses the (default) mark. The line must end at the
  // equals sign with no blank after it.
  s.Read(dir_.Write("test.conf", "datafname = d.phy\noutgroup =\n"));
  const std::vector<std::string> given = s.SettingsInEffect();
  EXPECT_NE(std::find(given.begin(), given.end(), "  outgroup ="), given.end());
  // lines still holds the listing of the first reading, which the second Read does not touch. The
  // 59 lines beside the two headers have to be adjusted here when a key is added or removed.
  EXPECT_EQ(lines.size(), 2u + 59u);
}

TEST_F(VornConfigTest, PrecisionStepGivenAlone) {
  ConfigText factorOnly;
  // The number of reductions has to be removed, not just left alone, so that the text gives the
  // factor by itself.
  factorOnly.Remove("numberofprecreductions").Master("precreductionfactor", "0.25");
  const VornConfig a = Read(factorOnly);
  // With only the factor given, the number becomes -1 and not its default of 10, which marks it as
  // not in use. Were 10 filled in, the two ways of setting the step could not be told apart.
  EXPECT_EQ(a.numberofprecreductions, -1);
  EXPECT_EQ(a.precreductionfactor, 0.25);

  const VornConfig b = Read(ConfigText().Master("numberofprecreductions", "3"));
  EXPECT_EQ(b.numberofprecreductions, 3);
}

TEST_F(VornConfigTest, LooksLikeConfiguration) {
  // One assignment or one section header is enough to be recognised; the text need not be a
  // complete configuration.
  EXPECT_TRUE(LooksLikeConfiguration(dir_.Write("a.conf", "datafname = x\n")));
  EXPECT_TRUE(LooksLikeConfiguration(dir_.Write("b.conf", "[general]\n")));
  EXPECT_FALSE(LooksLikeConfiguration(dir_.Write("c.txt", "hello world\n")));
  // A file that does not exist answers false and raises no error, so a caller may ask about any
  // name.
  EXPECT_FALSE(LooksLikeConfiguration(dir_.File("absent.conf")));
}

TEST_F(VornConfigTest, EmptyStartingTreeNameIsAccepted) {
  // Unlike ofprefix, streefname may be given as empty. The empty value is kept and not replaced by
  // the default, random.
  EXPECT_EQ(Read(ConfigText().General("streefname", "")).streefname, "");
}

TEST(RestartNumber, FirstNumberWithoutABestTree) {
  TempDir dir;
  // The prefix includes the folder, so RestartNumber looks for files beside it and not in the
  // working directory.
  const std::string prefix = dir.File("p");
  EXPECT_EQ(RestartNumber(prefix), 1);
  dir.Write("p.restart1.best.tre", "x");
  EXPECT_EQ(RestartNumber(prefix), 2);
  dir.Write("p.restart2.best.tre", "x");
  dir.Write("p.restart4.best.tre", "x");
  // With 1, 2 and 4 taken the answer is 3: the first gap counts, not one more than the highest
  // number.
  EXPECT_EQ(RestartNumber(prefix), 3);
  // Files belonging to the prefix p do not affect the prefix q in the same folder.
  EXPECT_EQ(RestartNumber(dir.File("q")), 1);
}

}  // namespace
}  // namespace tovek
