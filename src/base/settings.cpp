#include "base/settings.h"

#include <fstream>

#include "base/config_reader.h"
#include "base/error.h"

namespace tovek {

namespace {

// Read as an integer, kept as a real.
void GetIntAsDouble(const ConfigReader& reader, const char* key, double& out) {
  int value = 0;
  if (reader.GetInt(key, value) == 0) out = value;
}

// bootstrapreps is a number or "auto"; bootstrapmode one of two words.
void ReadBootstrapSettings(const ConfigReader& reader, VornConfig& s) {
  std::string reps;
  if (reader.GetString("bootstrapreps", reps, true) == 0 && reps == "auto") {
    s.bootstrapauto = true;
    s.bootstrapreps = kMaxAutoReplicates;
  } else {
    reader.GetInt("bootstrapreps", s.bootstrapreps, true);
  }
  reader.GetString("bootstrapmode", s.bootstrapmode, true);
  if (s.bootstrapmode != "replicates" && s.bootstrapmode != "withsearch") {
    throw ErrorException(
        "bootstrapmode must be replicates or withsearch, but the config file gives %s",
        s.bootstrapmode.c_str());
  }
  if (s.bootstrapmode == "withsearch" && s.bootstrapreps < 1) {
    throw ErrorException(
        "bootstrapmode = withsearch needs bootstrapreps (a number of at least 1 or auto)");
  }
}

}  // namespace

// Required keys without a default start at zero so that nothing is left undefined.
VornConfig::VornConfig()
    : logevery(10),
      saveevery(100),
      megsclamemory(0.0),
      availablememory(-1.0),
      datafname("datafname"),
      ofprefix("ofprefix"),
      randseed(0),
      refinestart(false),
      outputeachbettertopology(false),
      enforcetermconditions(false),
      genthreshfortopoterm(0),
      genthreshpertaxon(0.0),
      scorethreshforterm(0.0),
      significanttopochange(0.01),
      outputmostlyuselessfiles(false),
      outputphyliptree(true),
      overwrite(false),
      restart(false),
      writecheckpoints(false),
      ratehetmodel("gamma"),
      numratecats(4),
      statefrequencies("estimate"),
      ratematrix("6rate"),
      invariantsites("estimate"),
      nindivs(0),
      holdover(0),
      selectionintensity(0.0),
      holdoverpenalty(0.0),
      stopgen(0),
      stoptime(0),
      startoptprec(0.0),
      minoptprec(0.0),
      numberofprecreductions(-1),
      precreductionfactor(-1.0),
      topoweight(0.0),
      modweight(0.0),
      brlenweight(0.0),
      randnniweight(0.0),
      randsprweight(0.0),
      limsprweight(0.0),
      uniqueswapbias(1.0),
      distanceswapbias(1.0),
      treerejectionthreshold(100.0),
      bootstrapreps(0),
      bootstrapauto(false),
      bootstrapmode("replicates"),
      inferinternalstateprobs(false),
      gammashapebrlen(0.0),
      gammashapemodel(0.0),
      limsprrange(0),
      intervallength(0),
      intervalstostore(0),
      meanbrlenmuts(0.0) {}

int VornConfig::Read(const std::string& path) {
  ConfigReader reader;
  reader.Load(path);
  const bool optional = true;

  reader.SetSection("general");
  reader.GetInt("logevery", logevery);
  reader.GetInt("saveevery", saveevery);
  const bool haveClaMemory = reader.GetDouble("megsclamemory", megsclamemory, optional) == 0;
  reader.GetDouble("availablememory", availablememory, optional);
  // Without megsclamemory the array memory comes from availablememory, which must then be usable.
  if (!haveClaMemory && !(availablememory > 0.0)) {
    throw ErrorException(
        "Error: either \"megsclamemory\" or \"availablememory\" must be specified in conf!");
  }
  reader.GetString("datafname", datafname);
  reader.GetString("ofprefix", ofprefix);
  reader.GetString("streefname", streefname);
  reader.GetString("constraintfile", constraintfile, optional);
  reader.GetInt("randseed", randseed);
  reader.GetBool("refinestart", refinestart);
  reader.GetBool("outputeachbettertopology", outputeachbettertopology);
  reader.GetBool("enforcetermconditions", enforcetermconditions);
  reader.GetInt("genthreshfortopoterm", genthreshfortopoterm);
  reader.GetDouble("genthreshpertaxon", genthreshpertaxon, optional);
  reader.GetDouble("scorethreshforterm", scorethreshforterm);
  reader.GetDouble("significanttopochange", significanttopochange, optional);
  reader.GetBool("outputmostlyuselessfiles", outputmostlyuselessfiles, optional);
  reader.GetBool("outputphyliptree", outputphyliptree, optional);
  reader.GetBool("overwrite", overwrite, optional);
  reader.GetString("outgroup", outgroup, optional);
  reader.GetBool("restart", restart, optional);
  reader.GetBool("writecheckpoints", writecheckpoints, optional);
  reader.GetString("ratehetmodel", ratehetmodel, optional);
  reader.GetInt("numratecats", numratecats, optional);
  reader.GetString("statefrequencies", statefrequencies, optional);
  reader.GetString("ratematrix", ratematrix, optional);
  reader.GetString("invariantsites", invariantsites, optional);

  reader.SetSection("master");
  reader.GetInt("nindivs", nindivs);
  reader.GetInt("holdover", holdover);
  reader.GetDouble("selectionintensity", selectionintensity);
  reader.GetDouble("holdoverpenalty", holdoverpenalty);
  reader.GetInt("stopgen", stopgen);
  reader.GetInt("stoptime", stoptime);
  reader.GetDouble("startoptprec", startoptprec);
  reader.GetDouble("minoptprec", minoptprec);
  const bool haveReductions =
      reader.GetInt("numberofprecreductions", numberofprecreductions, optional) == 0;
  const bool haveFactor =
      reader.GetDouble("precreductionfactor", precreductionfactor, optional) == 0;
  if (!haveReductions && !haveFactor) {
    throw ErrorException(
        "Error: either \"numberofprecreductions\" (preferably) or \"precreductionfactor\" must be "
        "specified in conf!");
  }
  reader.GetDouble("topoweight", topoweight);
  reader.GetDouble("modweight", modweight);
  reader.GetDouble("brlenweight", brlenweight);
  reader.GetDouble("randnniweight", randnniweight);
  reader.GetDouble("randsprweight", randsprweight);
  reader.GetDouble("limsprweight", limsprweight);
  reader.GetDouble("uniqueswapbias", uniqueswapbias, optional);
  reader.GetDouble("distanceswapbias", distanceswapbias, optional);
  reader.GetDouble("treerejectionthreshold", treerejectionthreshold, optional);
  ReadBootstrapSettings(reader, *this);
  reader.GetBool("inferinternalstateprobs", inferinternalstateprobs, optional);
  GetIntAsDouble(reader, "gammashapebrlen", gammashapebrlen);
  GetIntAsDouble(reader, "gammashapemodel", gammashapemodel);
  reader.GetInt("limsprrange", limsprrange);
  reader.GetInt("intervallength", intervallength);
  reader.GetInt("intervalstostore", intervalstostore);
  reader.GetDouble("meanbrlenmuts", meanbrlenmuts);
  return 0;
}

int RestartNumber(const std::string& prefix) {
  int n = 1;
  while (std::ifstream(prefix + ".restart" + std::to_string(n) + ".best.tre").is_open()) ++n;
  return n;
}

}  // namespace tovek
