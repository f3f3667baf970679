/*
 * Turns the text of a configuration file and of key=value words from the command line into the
 * typed fields of VornConfig, driven by one table that gives each key its section, kind, default
 * and valid range. The constructor fills in the defaults; Read and ReadDefaults then go through
 * Apply, which takes the last value given for a key, converts it with Store, adjusts values that
 * depend on other keys and checks combinations. Problems found on the way are gathered and thrown
 * as one ErrorException, so the user sees them together. SettingsInEffect lists the result, with
 * given_ telling which keys were set.
 */
#include "base/settings.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <fstream>
#include <utility>
#include <variant>

#include "base/bounds.h"
#include "base/config_reader.h"
#include "base/error.h"

namespace tovek {

namespace {

// How a key's text becomes its field: text as it is, one of a list of words (in any case, kept in
// the list's spelling), a yes/no value, an integer, a real, or an integer kept as a real (the two
// gamma shapes).
enum class Kind { kText, kWord, kYesNo, kInteger, kReal, kIntegerAsReal };

using Field = std::variant<std::string VornConfig::*, bool VornConfig::*, int VornConfig::*,
                           double VornConfig::*>;

// One row of the key table. The kind and the member type held in field must agree, because Store
// and ValueText pick the variant's alternative by kind and std::get throws on a mismatch: kText
// and kWord need a string member, kYesNo a bool, kInteger an int, kReal and kIntegerAsReal a
// double.
struct KeySpec {
  const char* key;
  const char* section;
  Kind kind;
  Field field;
  // The recommended value, read like a value of the file.
  const char* fallback;
  // Valid numbers: from low to high, each end open or closed.
  double low = -DBL_MAX;
  double high = DBL_MAX;
  // Only the low end can be open; InRange accepts high itself for every key.
  bool lowOpen = false;
  // The words a kWord key takes.
  std::vector<std::string> words = {};
};

// Builds a kWord row, whose list of words stands after the number limits that such a key does not
// use. The words must be lower case, since Store lowers the user's text before comparing.
KeySpec Word(const char* key, const char* section, std::string VornConfig::*field,
             const char* fallback, std::vector<std::string> words) {
  KeySpec def{key, section, Kind::kWord, field, fallback};
  def.words = std::move(words);
  return def;
}

// The upper limit of both memory keys and, negated, the lower limit of availablememory.
constexpr double kMaxMegabytes = 1e8;

// The keys in the order the settings list shows them. datafname has no recommended value, and
// the output prefix comes from the data file's name when no file gives it.
const std::vector<KeySpec>& Keys() {
  using V = VornConfig;
  // The numbers after the default are low and high, and a final true opens the low end:
  // megsclamemory takes 0 < x <= kMaxMegabytes. Keep the rows of a section together, since
  // SettingsInEffect prints a header whenever the section changes. A default must pass its own
  // row's checks, because the constructor discards the problems Store reports. The position of a
  // row is also its index in given_ and in the arrays of Apply, so the table must not change once
  // built.
  static const std::vector<KeySpec> keys = {
      {"logevery", "general", Kind::kInteger, &V::logevery, "10", 1, INT_MAX},
      {"saveevery", "general", Kind::kInteger, &V::saveevery, "100", 1, INT_MAX},
      {"megsclamemory", "general", Kind::kReal, &V::megsclamemory, "500", 0, kMaxMegabytes, true},
      {"availablememory", "general", Kind::kReal, &V::availablememory, "-1", -kMaxMegabytes,
       kMaxMegabytes},
      {"datafname", "general", Kind::kText, &V::datafname, ""},
      {"ofprefix", "general", Kind::kText, &V::ofprefix, ""},
      {"streefname", "general", Kind::kText, &V::streefname, "random"},
      {"constraintfile", "general", Kind::kText, &V::constraintfile, "none"},
      {"numthreads", "general", Kind::kText, &V::numthreads, "auto"},
      {"randseed", "general", Kind::kInteger, &V::randseed, "-1", INT_MIN, INT_MAX},
      {"refinestart", "general", Kind::kYesNo, &V::refinestart, "1"},
      {"outputeachbettertopology", "general", Kind::kYesNo, &V::outputeachbettertopology, "0"},
      {"enforcetermconditions", "general", Kind::kYesNo, &V::enforcetermconditions, "1"},
      {"genthreshfortopoterm", "general", Kind::kInteger, &V::genthreshfortopoterm, "5000", 1,
       INT_MAX},
      {"genthreshpertaxon", "general", Kind::kReal, &V::genthreshpertaxon, "60", 0, 1e9},
      {"scorethreshforterm", "general", Kind::kReal, &V::scorethreshforterm, "0.05", 0, 1e12},
      {"significanttopochange", "general", Kind::kReal, &V::significanttopochange, "0.01", 0,
       1e12},
      {"outputmostlyuselessfiles", "general", Kind::kYesNo, &V::outputmostlyuselessfiles, "0"},
      {"outputphyliptree", "general", Kind::kYesNo, &V::outputphyliptree, "1"},
      {"overwrite", "general", Kind::kYesNo, &V::overwrite, "0"},
      {"outgroup", "general", Kind::kText, &V::outgroup, ""},
      {"restart", "general", Kind::kYesNo, &V::restart, "0"},
      {"writecheckpoints", "general", Kind::kYesNo, &V::writecheckpoints, "0"},
      Word("ratehetmodel", "general", &V::ratehetmodel, "gamma",
           {"gamma", "gammafixed", "flex", "none"}),
      {"numratecats", "general", Kind::kInteger, &V::numratecats, "4", 1, kMaxRateCategories},
      Word("statefrequencies", "general", &V::statefrequencies, "estimate",
           {"estimate", "equal", "empirical", "fixed"}),
      Word("ratematrix", "general", &V::ratematrix, "6rate", {"6rate", "2rate", "1rate", "fixed"}),
      Word("invariantsites", "general", &V::invariantsites, "estimate",
           {"estimate", "fixed", "none"}),
      {"nindivs", "master", Kind::kInteger, &V::nindivs, "4", 1, 100000},
      {"holdover", "master", Kind::kInteger, &V::holdover, "1", 0, 100000},
      {"selectionintensity", "master", Kind::kReal, &V::selectionintensity, "0.5", 0, 1e6},
      {"holdoverpenalty", "master", Kind::kReal, &V::holdoverpenalty, "0", 0, 1e12},
      {"stopgen", "master", Kind::kInteger, &V::stopgen, "5000000", 0, INT_MAX},
      {"stoptime", "master", Kind::kInteger, &V::stoptime, "5000000", 0, INT_MAX},
      {"startoptprec", "master", Kind::kReal, &V::startoptprec, "0.5", 0, 1e6, true},
      {"minoptprec", "master", Kind::kReal, &V::minoptprec, "0.01", 0, 1e6, true},
      {"numberofprecreductions", "master", Kind::kInteger, &V::numberofprecreductions, "10", -1,
       100000},
      {"precreductionfactor", "master", Kind::kReal, &V::precreductionfactor, "0.5", -1, 1e6},
      {"topoweight", "master", Kind::kReal, &V::topoweight, "1.0", 0, 1e6},
      {"modweight", "master", Kind::kReal, &V::modweight, "0.2", 0, 1e6},
      {"optimizemodelinsearch", "master", Kind::kYesNo, &V::optimizemodelinsearch, "0"},
      {"brlenweight", "master", Kind::kReal, &V::brlenweight, "0.2", 0, 1e6},
      {"randnniweight", "master", Kind::kReal, &V::randnniweight, "0.1", 0, 1e6},
      {"randsprweight", "master", Kind::kReal, &V::randsprweight, "0.3", 0, 1e6},
      {"limsprweight", "master", Kind::kReal, &V::limsprweight, "0.6", 0, 1e6},
      {"limsprrange", "master", Kind::kInteger, &V::limsprrange, "8", 1, 100000},
      {"intervallength", "master", Kind::kInteger, &V::intervallength, "100", 1, 10000000},
      {"intervalstostore", "master", Kind::kInteger, &V::intervalstostore, "5", 1, 100000},
      {"uniqueswapbias", "master", Kind::kReal, &V::uniqueswapbias, "0.1", 0, 1e6},
      {"distanceswapbias", "master", Kind::kReal, &V::distanceswapbias, "1.0", 0, 1e6, true},
      {"treerejectionthreshold", "master", Kind::kReal, &V::treerejectionthreshold, "10", 0,
       1e12},
      {"bootstrapreps", "master", Kind::kInteger, &V::bootstrapreps, "0", 0, 1000000},
      Word("bootstrapmode", "master", &V::bootstrapmode, "replicates",
           {"replicates", "withsearch"}),
      {"bootstrapgenthresh", "master", Kind::kInteger, &V::bootstrapgenthresh, "2000", 1,
       INT_MAX},
      {"bootstrapprecreductions", "master", Kind::kInteger, &V::bootstrapprecreductions, "1", 1,
       100000},
      {"inferinternalstateprobs", "master", Kind::kYesNo, &V::inferinternalstateprobs, "0"},
      {"gammashapebrlen", "master", Kind::kIntegerAsReal, &V::gammashapebrlen, "1000", 1, 1e9},
      {"gammashapemodel", "master", Kind::kIntegerAsReal, &V::gammashapemodel, "1000", 1, 1e9},
      {"meanbrlenmuts", "master", Kind::kReal, &V::meanbrlenmuts, "5", 0, 1e6, true},
  };
  return keys;
}

// Matches the exact spelling, so callers bring the key to the table's lower-case form first. The
// result points into the table, which lets Apply turn it into an index by subtraction; it is null
// for an unknown key.
const KeySpec* FindKey(const std::string& key) {
  for (const KeySpec& def : Keys()) {
    if (key == def.key) return &def;
  }
  return nullptr;
}

// The known name nearest to `name`, when it is near enough to be a slip of the keyboard.
template <typename Names>
std::string Nearest(const std::string& name, const Names& names) {
  std::string best;
  int bestDistance = INT_MAX;
  const std::string lower = ConfigReader::Lower(name);
  for (const std::string& candidate : names) {
    const int distance = EditDistance(lower, candidate);
    // A strict comparison, so the first of several equally near candidates wins.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  // Two edits are allowed for short names and a third of the length for longer ones: 9 letters
  // allow 3, 15 allow 5. A name further off gets an empty string, which callers take as no
  // suggestion.
  const int allowed = std::max(2, static_cast<int>(name.size()) / 3);
  return bestDistance <= allowed ? best : std::string();
}

std::vector<std::string> KeyNames() {
  std::vector<std::string> names;
  for (const KeySpec& def : Keys()) names.push_back(def.key);
  return names;
}

// Text of a range limit for messages. Ten significant digits show 1e8 as 100000000, while 1e12
// comes out as 1e+12.
std::string NumberText(double value) {
  if (value == DBL_MAX || value == -DBL_MAX) return "any";
  if (value == INT_MAX) return "2147483647";
  if (value == INT_MIN) return "-2147483648";
  return Format("%.10g", value);
}

std::string RangeText(const KeySpec& def) {
  if (def.lowOpen) return "above " + NumberText(def.low) + " and at most " + NumberText(def.high);
  return "from " + NumberText(def.low) + " to " + NumberText(def.high);
}

bool InRange(const KeySpec& def, double value) {
  // Written as negated comparisons so that a NaN, for which every comparison is false, is refused.
  if (def.lowOpen ? !(value > def.low) : !(value >= def.low)) return false;
  return value <= def.high;
}

// Where a value came from, for messages: a line of the file or the command line.
std::string Place(const ConfigEntry& entry, const std::string& path) {
  if (entry.line == 0) return "on the command line";
  return Format("at line %d of %s", entry.line, path.c_str());
}

// Converts one value into its field; a problem is added to `problems` and leaves the field as it
// was.
void Store(VornConfig& settings, const KeySpec& def, const ConfigEntry& entry,
           const std::string& path, std::vector<std::string>& problems) {
  const std::string what = Format("%s = %s (%s)", def.key, entry.value.c_str(),
                                  Place(entry, path).c_str());
  // bootstrapreps = auto: replicates until the consensus converges, at most kMaxAutoReplicates.
  if (std::string(def.key) == "bootstrapreps") {
    // Any other value clears the flag and goes on as an ordinary integer, so a number given later
    // replaces an earlier auto.
    settings.bootstrapauto = entry.value == "auto";
    if (settings.bootstrapauto) {
      settings.bootstrapreps = kMaxAutoReplicates;
      return;
    }
  }
  switch (def.kind) {
    case Kind::kText:
      settings.*std::get<std::string VornConfig::*>(def.field) = entry.value;
      return;
    case Kind::kWord: {
      const std::string lower = ConfigReader::Lower(entry.value);
      for (const std::string& word : def.words) {
        if (lower == word) {
          settings.*std::get<std::string VornConfig::*>(def.field) = word;
          return;
        }
      }
      std::string expected;
      for (size_t i = 0; i < def.words.size(); ++i) {
        // Joins the words as a sentence would: "estimate, fixed or none" for three, "replicates or
        // withsearch" for two.
        expected += (i == 0 ? "" : i + 1 == def.words.size() ? " or " : ", ") + def.words[i];
      }
      // A suggestion only when one word alone is near (3rate is as near to 6rate as to 2rate).
      const int allowed = std::max(2, static_cast<int>(lower.size()) / 3);
      // The allowance is the same as in Nearest, but the near words are counted instead of taking
      // the best, so that an ambiguous slip gets no suggestion.
      std::string near;
      int nearCount = 0;
      for (const std::string& word : def.words) {
        if (EditDistance(lower, word) <= allowed) {
          near = word;
          ++nearCount;
        }
      }
      problems.push_back(what + ": expected " + expected +
                         (nearCount == 1 ? " (did you mean " + near + "?)" : ""));
      return;
    }
    case Kind::kYesNo: {
      bool value = false;
      if (!ParseYesNo(entry.value, value)) {
        problems.push_back(what + ": expected 1/0, yes/no, true/false or on/off");
        return;
      }
      settings.*std::get<bool VornConfig::*>(def.field) = value;
      return;
    }
    case Kind::kInteger:
    case Kind::kIntegerAsReal: {
      int value = 0;
      if (!ParseInteger(entry.value, value)) {
        // A whole number too large for any count is out of range rather than not a number.
        double real = 0.0;
        // For logevery, 99999999999 is a whole real and gets "expected a whole number from 1 to
        // 2147483647", while 2.5 gets only "expected a whole number".
        const bool whole = ParseReal(entry.value, real) && real == std::floor(real);
        problems.push_back(what + ": expected a whole number" +
                           (whole ? " " + RangeText(def) : std::string()));
        return;
      }
      if (!InRange(def, value)) {
        problems.push_back(what + ": expected a whole number " + RangeText(def));
        return;
      }
      // Both kinds share the parsing and the range check and differ only in the type of the member
      // written.
      if (def.kind == Kind::kInteger) {
        settings.*std::get<int VornConfig::*>(def.field) = value;
      } else {
        settings.*std::get<double VornConfig::*>(def.field) = value;
      }
      return;
    }
    case Kind::kReal: {
      double value = 0.0;
      if (!ParseReal(entry.value, value)) {
        problems.push_back(what + ": expected a number");
        return;
      }
      if (!InRange(def, value)) {
        problems.push_back(what + ": expected a number " + RangeText(def));
        return;
      }
      settings.*std::get<double VornConfig::*>(def.field) = value;
      return;
    }
  }
}

// The reverse of Store: gives a field's current value as text for the settings list. A yes/no
// value is shown as 1 or 0 whichever word the user wrote.
std::string ValueText(const VornConfig& settings, const KeySpec& def) {
  switch (def.kind) {
    case Kind::kText:
    case Kind::kWord:
      return settings.*std::get<std::string VornConfig::*>(def.field);
    case Kind::kYesNo:
      return settings.*std::get<bool VornConfig::*>(def.field) ? "1" : "0";
    case Kind::kInteger:
      // With auto the field holds kMaxAutoReplicates, so the word is shown instead of a number the
      // user never gave.
      if (std::string(def.key) == "bootstrapreps" && settings.bootstrapauto) return "auto";
      return std::to_string(settings.*std::get<int VornConfig::*>(def.field));
    case Kind::kIntegerAsReal:
    case Kind::kReal:
      // Ten digits are enough to show the gamma shapes, whole numbers up to 1e9, without an
      // exponent.
      return Format("%.10g", settings.*std::get<double VornConfig::*>(def.field));
  }
  return std::string();
}

}  // namespace

// Sends the defaults through the same conversion as user input, so the table is the one place that
// holds them. No key counts as given yet.
VornConfig::VornConfig() {
  std::vector<std::string> unused;
  for (const KeySpec& def : Keys()) {
    ConfigEntry entry;
    entry.key = def.key;
    entry.value = def.fallback;
    Store(*this, def, entry, std::string(), unused);
  }
  given_.assign(Keys().size(), 0);
}

// Drops the directory, then a .gz ending, then one more extension: "/data/primates.nex.gz" becomes
// "primates.nex" and then "primates". Only the last extension goes, so "a.b.nex" gives "a.b". A
// leading dot is kept as part of the name, and a path that ends in a slash leaves nothing and
// gives "tovek".
std::string PrefixFromDataFile(const std::string& dataPath) {
  std::string name = dataPath;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::string("tovek") : name;
}

void VornConfig::Read(const std::string& path, const std::vector<std::string>& overrides) {
  ConfigReader reader;
  reader.Load(path);
  Apply(&reader, overrides);
}

void VornConfig::ReadDefaults(const std::string& dataPath,
                              const std::vector<std::string>& overrides) {
  // The data file goes first, so a datafname among the overrides replaces it. Apply splits at the
  // first '=', so the path itself may contain that character.
  std::vector<std::string> all = {"datafname=" + dataPath};
  all.insert(all.end(), overrides.begin(), overrides.end());
  Apply(nullptr, all);
}

// Works in a fixed order: choose the values, store them, fill in dependent ones, then check
// combinations. Fields are written before the throw at the end, so after an exception the object
// holds a mixture of new and earlier values.
void VornConfig::Apply(const ConfigReader* file, const std::vector<std::string>& overrides) {
  std::vector<std::string> problems;
  const std::string path = file ? file->Path() : std::string();
  // The value each key ends with: the file's, then the command line's.
  std::vector<ConfigEntry> chosen(Keys().size());
  std::vector<char> found(Keys().size(), 0);
  // A later entry replaces an earlier one for the same key, so the command line wins over the
  // file. Only the surviving entry is converted, which means a bad value in the file raises no
  // complaint when an override replaces it.
  const auto choose = [&](const KeySpec* def, const ConfigEntry& entry) {
    const size_t index = static_cast<size_t>(def - Keys().data());
    chosen[index] = entry;
    found[index] = 1;
  };

  if (file) {
    const std::vector<std::string> sectionNames = {"general", "master"};
    for (const std::string& section : file->SectionNames()) {
      // Without any header the keys of both sections stand together in one unnamed section.
      const bool anySection = section.empty();
      if (!anySection && section != "general" && section != "master") {
        const std::string near = Nearest(section, sectionNames);
        problems.push_back(Format("unknown section [%s] in %s%s", section.c_str(), path.c_str(),
                                  near.empty() ? "" : (" (did you mean [" + near + "]?)").c_str()));
        // The keys of an unknown section are not looked at, so one mistyped header gives one
        // message instead of one for each key below it.
        continue;
      }
      for (const ConfigEntry* entry : file->EntriesOf(section)) {
        const KeySpec* def = FindKey(entry->key);
        if (def == nullptr) {
          const std::string near = Nearest(entry->key, KeyNames());
          problems.push_back(
              Format("unknown key \"%s\" %s%s", entry->key.c_str(), Place(*entry, path).c_str(),
                     near.empty() ? "" : ("; did you mean \"" + near + "\"?").c_str()));
        } else if (!anySection && section != def->section) {
          problems.push_back(Format("%s %s belongs in section [%s], not [%s]", def->key,
                                    Place(*entry, path).c_str(), def->section, section.c_str()));
        } else {
          choose(def, *entry);
        }
      }
    }
  }
  for (const std::string& word : overrides) {
    // A word without '=' is taken as a key with an empty value: text keys accept that, and the
    // other kinds leave it to their own parsing.
    const size_t equals = word.find('=');
    ConfigEntry entry;
    entry.key = ConfigReader::Normalise(word.substr(0, equals));
    entry.value = equals == std::string::npos ? std::string()
                                              : ConfigReader::Normalise(word.substr(equals + 1));
    const KeySpec* def = FindKey(entry.key);
    if (def == nullptr) {
      const std::string near = Nearest(entry.key, KeyNames());
      problems.push_back(Format("unknown key \"%s\" on the command line%s", entry.key.c_str(),
                                near.empty() ? "" : ("; did you mean \"" + near + "\"?").c_str()));
    } else {
      choose(def, entry);
    }
  }

  // Marks the keys whose value Store turned down, seen by the problem list growing during the
  // call. Such a field keeps its earlier value, nindivs = 0 leaving the default 4 for instance,
  // and the checks below run on that.
  std::vector<char> refused(Keys().size(), 0);
  for (size_t i = 0; i < Keys().size(); ++i) {
    const size_t before = problems.size();
    if (found[i]) Store(*this, Keys()[i], chosen[i], path, problems);
    refused[i] = problems.size() > before;
  }
  given_ = found;
  // Takes only names that stand in the table, as the result of FindKey is used without a null
  // test. A refused value still counts as given.
  const auto given = [&](const char* key) { return found[FindKey(key) - Keys().data()] != 0; };

  // The default is empty, so the data file must be named by the user; the output prefix can only
  // be derived once it is known.
  if (!given("datafname") || datafname.empty()) {
    problems.push_back("could not find string configuration entry \"datafname\"");
  } else if (!given("ofprefix")) {
    ofprefix = PrefixFromDataFile(datafname);
  }
  if (given("ofprefix") && ofprefix.empty()) {
    problems.push_back("ofprefix is empty: it names every output file (leave it out to take the "
                       "data file's name)");
  }
  // A recommended value yields to a model chosen without it: rates without heterogeneity have one
  // category, and flex rates cannot go with invariable sites.
  if (ratehetmodel == "none" && !given("numratecats")) numratecats = 1;
  // An explicit invariantsites is left as the user wrote it; only the default "estimate" is
  // replaced.
  if (ratehetmodel == "flex" && !given("invariantsites")) invariantsites = "none";
  // A precision step given alone is the one to use, as without numberofprecreductions.
  if (given("precreductionfactor") && !given("numberofprecreductions")) {
    numberofprecreductions = -1;
  }
  // A count of 0 or less means the step comes from precreductionfactor, whose own range reaches
  // down to -1 and so cannot rule out a useless step. With a positive count the factor is not
  // checked here.
  if (numberofprecreductions <= 0 && !(precreductionfactor > 0.0)) {
    problems.push_back(Format(
        "precreductionfactor = %g: with numberofprecreductions = %d the precision step must be "
        "above 0",
        precreductionfactor, numberofprecreductions));
  }
  // A refused bootstrapmode is reported alone, not with the combinations it was meant for.
  const bool modeRefused = refused[FindKey("bootstrapmode") - Keys().data()] != 0;
  // With auto, Store has already set bootstrapreps to kMaxAutoReplicates, so the same test covers
  // both ways of asking for replicates.
  if (!modeRefused && bootstrapmode == "withsearch" && bootstrapreps < 1) {
    problems.push_back(
        "bootstrapmode = withsearch needs bootstrapreps (a number of at least 1 or auto)");
  } else if (!modeRefused && bootstrapauto && bootstrapmode != "withsearch") {
    // The stop test needs the replicate trees the series after a search keeps.
    problems.push_back("bootstrapreps = auto needs bootstrapmode = withsearch");
  }
  // The defaults, 1 held over out of 4, leave 3 to be mutated; holdover = 4 with nindivs = 4 would
  // leave none.
  if (holdover >= nindivs) {
    problems.push_back(Format(
        "holdover = %d: must be less than nindivs = %d, or no offspring is ever mutated", holdover,
        nindivs));
  }
  if (minoptprec > startoptprec) {
    problems.push_back(Format("minoptprec = %g: must not be above startoptprec = %g", minoptprec,
                              startoptprec));
  }
  // Each weight may be 0 by itself, since its range starts there; only the sum shows that there is
  // nothing left to choose from.
  if (!(topoweight + modweight + brlenweight > 0.0)) {
    problems.push_back("topoweight, modweight and brlenweight: at least one must be above 0");
  }
  // The three swap weights matter only when topology changes can be drawn, so all of them may be 0
  // if topoweight is 0.
  if (topoweight > 0.0 && !(randnniweight + randsprweight + limsprweight > 0.0)) {
    problems.push_back(
        "randnniweight, randsprweight and limsprweight: at least one must be above 0 while "
        "topoweight is above 0");
  }

  if (!problems.empty()) {
    std::string message = problems.size() == 1 ? std::string("a setting is wrong:")
                                               : Format("%d settings are wrong:",
                                                        static_cast<int>(problems.size()));
    // A missing data file name as the only problem is thrown as its bare message, without the
    // heading. The test looks for the words at the start of the text, so it depends on the wording
    // pushed above.
    if (problems.size() == 1 && problems[0].rfind("could not find", 0) == 0) {
      throw ErrorException("%s", problems[0].c_str());
    }
    for (const std::string& problem : problems) message += "\n  " + problem;
    // The message is passed as an argument and not as the format, because it quotes user text that
    // may contain percent signs.
    throw ErrorException("%s", message.c_str());
  }
}

// Gives one line per key in table order, with a header line where the section changes, such as
// "[general]" followed by "  logevery = 10  (default)".
std::vector<std::string> VornConfig::SettingsInEffect() const {
  std::vector<std::string> lines;
  const char* section = "";
  for (size_t i = 0; i < Keys().size(); ++i) {
    const KeySpec& def = Keys()[i];
    if (std::string(section) != def.section) {
      section = def.section;
      lines.push_back(Format("[%s]", section));
    }
    // Values that Apply adjusted by itself count as defaults too: ratehetmodel = none without
    // numratecats shows 1 with the mark "(default)".
    const bool fromDefault = i >= given_.size() || !given_[i];
    // An empty value (outgroup) leaves nothing after the '=', not a blank.
    const std::string value = ValueText(*this, def);
    std::string line = Format("  %s =%s%s", def.key, value.empty() ? "" : " ", value.c_str());
    if (fromDefault) line += std::string(def.key) == "ofprefix" ? "  (from datafname)" : "  (default)";
    lines.push_back(line);
  }
  return lines;
}

bool IsSettingKey(const std::string& word) { return FindKey(word) != nullptr; }

// Tells a configuration from other files by its content: one known section name or one known key
// is enough. A file that cannot be opened gives false.
bool LooksLikeConfiguration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  // Only the first 64 KiB are examined, so a large data file is not read whole. A shorter file
  // ends the read early, and gcount then gives the number of bytes to keep.
  std::string start(1 << 16, '\0');
  in.read(&start[0], static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<size_t>(in.gcount()));
  ConfigReader reader;
  reader.Parse(start);
  for (const std::string& section : reader.SectionNames()) {
    if (section == "general" || section == "master") return true;
    for (const ConfigEntry* entry : reader.EntriesOf(section)) {
      if (FindKey(entry->key) != nullptr) return true;
    }
  }
  return false;
}

// Finds the first number from 1 up whose best-tree file cannot be opened: with restart1 and
// restart2 present it returns 3. The search stops at the first gap, so if only restart2 exists the
// result is 1.
int RestartNumber(const std::string& prefix) {
  int n = 1;
  while (std::ifstream(prefix + ".restart" + std::to_string(n) + ".best.tre").is_open()) ++n;
  return n;
}

}  // namespace tovek
