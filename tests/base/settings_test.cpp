#include "base/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_config.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;

constexpr const char* kMemoryRule =
    "Error: either \"megsclamemory\" or \"availablememory\" must be specified in conf!";
constexpr const char* kPrecisionRule =
    "Error: either \"numberofprecreductions\" (preferably) or \"precreductionfactor\" must be "
    "specified in conf!";

std::string Missing(const std::string& key) {
  return "could not find string configuration entry \"" + key + "\"";
}

class VornConfigTest : public ::testing::Test {
 protected:
  VornConfig Read(const ConfigText& text) { return ReadText(text.Text()); }
  VornConfig ReadText(const std::string& content) {
    VornConfig settings;
    settings.Read(dir_.Write("test.conf", content));
    return settings;
  }
  // The message reading the text raises, or "" when it succeeds.
  std::string MessageOf(const std::string& content) {
    try {
      ReadText(content);
    } catch (const ErrorException& error) {
      return error.message();
    }
    return "";
  }
  std::string MessageOf(const ConfigText& text) { return MessageOf(text.Text()); }

  TempDir dir_;
};

// The defaults of the optional keys, which a file that leaves them out keeps as well.
void ExpectOptionalDefaults(const VornConfig& s) {
  EXPECT_EQ(s.availablememory, -1.0);
  EXPECT_EQ(s.constraintfile, "");
  EXPECT_EQ(s.significanttopochange, 0.01);
  EXPECT_EQ(s.genthreshpertaxon, 0.0);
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
  EXPECT_EQ(s.precreductionfactor, -1.0);
  EXPECT_EQ(s.uniqueswapbias, 1.0);
  EXPECT_EQ(s.distanceswapbias, 1.0);
  EXPECT_EQ(s.treerejectionthreshold, 100.0);
  EXPECT_EQ(s.bootstrapreps, 0);
  EXPECT_FALSE(s.bootstrapauto);
  EXPECT_EQ(s.bootstrapmode, "replicates");
  EXPECT_FALSE(s.inferinternalstateprobs);
}

TEST_F(VornConfigTest, ConstructionDefaults) {
  const VornConfig s;
  EXPECT_EQ(s.logevery, 10);
  EXPECT_EQ(s.saveevery, 100);
  EXPECT_EQ(s.datafname, "datafname");
  EXPECT_EQ(s.ofprefix, "ofprefix");
  EXPECT_EQ(s.streefname, "");
  EXPECT_EQ(s.numberofprecreductions, -1);
  ExpectOptionalDefaults(s);
}

TEST_F(VornConfigTest, OptionalKeysAbsentKeepDefaults) {
  const VornConfig s = Read(ConfigText());
  EXPECT_EQ(s.megsclamemory, 50.0);
  ExpectOptionalDefaults(s);
}

// Every key set to a value unlike its default lands in its own field.
TEST_F(VornConfigTest, EveryKeyReachesItsField) {
  ConfigText text;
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
  text.Master("nindivs", "8").Master("holdover", "2").Master("selectionintensity", "0.75")
      .Master("holdoverpenalty", "1.5").Master("stopgen", "5000").Master("stoptime", "3600")
      .Master("startoptprec", "0.875").Master("minoptprec", "0.0625")
      .Master("numberofprecreductions", "12").Master("precreductionfactor", "0.375")
      .Master("topoweight", "1.25").Master("modweight", "0.0625").Master("brlenweight", "0.3125")
      .Master("randnniweight", "0.15625").Master("randsprweight", "0.34375")
      .Master("limsprweight", "0.59375").Master("uniqueswapbias", "0.1")
      .Master("distanceswapbias", "0.2").Master("treerejectionthreshold", "50.5")
      .Master("bootstrapreps", "9").Master("inferinternalstateprobs", "1")
      .Master("gammashapebrlen", "300").Master("gammashapemodel", "400.9")
      .Master("limsprrange", "7").Master("intervallength", "120").Master("intervalstostore", "6")
      .Master("meanbrlenmuts", "3.5");
  const VornConfig s = Read(text);
  EXPECT_EQ(s.logevery, 11);
  EXPECT_EQ(s.saveevery, 222);
  EXPECT_EQ(s.megsclamemory, 33.5);
  EXPECT_EQ(s.availablememory, 444.25);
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
  EXPECT_EQ(s.brlenweight, 0.3125);
  EXPECT_EQ(s.randnniweight, 0.15625);
  EXPECT_EQ(s.randsprweight, 0.34375);
  EXPECT_EQ(s.limsprweight, 0.59375);
  EXPECT_EQ(s.uniqueswapbias, 0.1);
  EXPECT_EQ(s.distanceswapbias, 0.2);
  EXPECT_EQ(s.treerejectionthreshold, 50.5);
  EXPECT_EQ(s.bootstrapreps, 9);
  EXPECT_TRUE(s.inferinternalstateprobs);
  // The shapes are read as integers: 400.9 is 400.
  EXPECT_EQ(s.gammashapebrlen, 300.0);
  EXPECT_EQ(s.gammashapemodel, 400.0);
  EXPECT_EQ(s.limsprrange, 7);
  EXPECT_EQ(s.intervallength, 120);
  EXPECT_EQ(s.intervalstostore, 6);
  EXPECT_EQ(s.meanbrlenmuts, 3.5);
}

// Each required key alone missing: the message names it, whatever its type.
TEST_F(VornConfigTest, BootstrapRepsAutoAndTheSeriesAfterASearch) {
  ConfigText text;
  text.Master("bootstrapreps", "auto").Master("bootstrapmode", "withsearch");
  const VornConfig s = Read(text);
  EXPECT_TRUE(s.bootstrapauto);
  EXPECT_EQ(s.bootstrapreps, kMaxAutoReplicates);
  EXPECT_EQ(s.bootstrapmode, "withsearch");
}

TEST_F(VornConfigTest, EachRequiredKeyIsRequired) {
  const char* required[] = {
      "logevery", "saveevery", "datafname", "ofprefix", "streefname", "randseed", "refinestart",
      "outputeachbettertopology", "enforcetermconditions", "genthreshfortopoterm",
      "scorethreshforterm", "nindivs", "holdover", "selectionintensity", "holdoverpenalty",
      "stopgen", "stoptime", "startoptprec", "minoptprec", "topoweight", "modweight",
      "brlenweight", "randnniweight", "randsprweight", "limsprweight", "gammashapebrlen",
      "gammashapemodel", "limsprrange", "intervallength", "intervalstostore", "meanbrlenmuts"};
  for (const char* key : required) {
    EXPECT_EQ(MessageOf(ConfigText().Remove(key)), Missing(key));
  }
}

// With several problems the reading order decides which one is reported.
TEST_F(VornConfigTest, FirstProblemInReadingOrderWins) {
  const struct {
    std::vector<const char*> missing;
    std::string message;
  } cases[] = {
      {{"meanbrlenmuts", "nindivs", "streefname"}, Missing("streefname")},
      {{"randseed", "megsclamemory"}, kMemoryRule},
      {{"saveevery", "megsclamemory"}, Missing("saveevery")},
      {{"datafname", "megsclamemory"}, kMemoryRule},
      {{"invariantsites", "nindivs", "logevery"}, Missing("logevery")},
      {{"topoweight", "numberofprecreductions"}, kPrecisionRule},
      {{"minoptprec", "numberofprecreductions"}, Missing("minoptprec")},
      {{"numberofprecreductions", "scorethreshforterm"}, Missing("scorethreshforterm")},
      {{"intervalstostore", "gammashapemodel"}, Missing("gammashapemodel")},
  };
  for (const auto& c : cases) {
    ConfigText text;
    for (const char* key : c.missing) text.Remove(key);
    EXPECT_EQ(MessageOf(text), c.message) << c.missing.front();
  }
}

TEST_F(VornConfigTest, MissingSectionsUseTheTypedMessage) {
  EXPECT_EQ(MessageOf(ConfigText().WithoutMaster()),
            "error: could not find integer configuration entry \"nindivs\"");
  EXPECT_EQ(MessageOf(std::string()),
            "error: could not find integer configuration entry \"logevery\"");
  EXPECT_EQ(MessageOf(std::string("[master]\nnindivs = 4\n")),
            "error: could not find integer configuration entry \"logevery\"");
  const std::string path = dir_.File("absent.conf");
  VornConfig settings;
  try {
    settings.Read(path);
    ADD_FAILURE() << "no error for a missing file";
  } catch (const ErrorException& error) {
    EXPECT_EQ(error.message(), "error opening file \"" + path + "\".");
  }
}

TEST_F(VornConfigTest, MemoryEitherOrRule) {
  const struct {
    const char* megsclamemory;      // nullptr: absent
    const char* availablememory;    // nullptr: absent
    const char* message;            // "" when accepted
    double expectedAvailable;
  } cases[] = {
      {"50", nullptr, "", -1.0},
      {nullptr, "512", "", 512.0},
      {"50", "512", "", 512.0},
      {"50", "-5", "", -5.0},
      {nullptr, nullptr, kMemoryRule, 0},
      // Without megsclamemory, an availablememory of 0 or less leaves no usable amount.
      {nullptr, "0", kMemoryRule, 0},
      {nullptr, "-2", kMemoryRule, 0},
  };
  for (const auto& c : cases) {
    ConfigText text;
    text.Remove("megsclamemory");
    if (c.megsclamemory) text.General("megsclamemory", c.megsclamemory);
    if (c.availablememory) text.General("availablememory", c.availablememory);
    SCOPED_TRACE(text.Text().substr(0, 80));
    EXPECT_EQ(MessageOf(text), c.message);
    if (*c.message == '\0') {
      EXPECT_EQ(Read(text).availablememory, c.expectedAvailable);
    }
  }
}

TEST_F(VornConfigTest, PrecisionEitherOrRule) {
  ConfigText factorOnly;
  factorOnly.Remove("numberofprecreductions").Master("precreductionfactor", "0.5");
  const VornConfig a = Read(factorOnly);
  EXPECT_EQ(a.numberofprecreductions, -1);
  EXPECT_EQ(a.precreductionfactor, 0.5);

  const VornConfig b = Read(ConfigText().Master("numberofprecreductions", "3"));
  EXPECT_EQ(b.numberofprecreductions, 3);
  EXPECT_EQ(b.precreductionfactor, -1.0);

  EXPECT_EQ(MessageOf(ConfigText().Remove("numberofprecreductions")), kPrecisionRule);
}

TEST_F(VornConfigTest, EmptyStartingTreeNameIsAccepted) {
  EXPECT_EQ(Read(ConfigText().General("streefname", "")).streefname, "");
}

TEST(RestartNumber, FirstNumberWithoutABestTree) {
  TempDir dir;
  const std::string prefix = dir.File("p");
  EXPECT_EQ(RestartNumber(prefix), 1);
  dir.Write("p.restart1.best.tre", "x");
  EXPECT_EQ(RestartNumber(prefix), 2);
  dir.Write("p.restart2.best.tre", "x");
  dir.Write("p.restart4.best.tre", "x");
  EXPECT_EQ(RestartNumber(prefix), 3);
  EXPECT_EQ(RestartNumber(dir.File("q")), 1);
}

}  // namespace
}  // namespace tovek
