/*
 * Builds the text of a configuration file for tests from two ordered lists of key and value
 * strings, one for each section. A test starts from the defaults, chains edits on the object and
 * calls Text() last to get the file's content. Nothing is validated here, so a test can also
 * produce a file with a bad value or a missing key.
 */
#ifndef TOVEK_TESTS_CONTROL_TEST_CONFIG_H
#define TOVEK_TESTS_CONTROL_TEST_CONFIG_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tovek {
namespace testing {

// A configuration file text with every required key (and one key of each either-or pair), in
// which single keys can be changed, added or removed.
class ConfigText {
 public:
  ConfigText() {
    general_ = {{"logevery", "10"},
                {"saveevery", "100"},
                {"megsclamemory", "50"},
                {"datafname", "data.phy"},
                {"ofprefix", "run"},
                {"streefname", "random"},
                {"randseed", "7"},
                {"refinestart", "1"},
                {"outputeachbettertopology", "0"},
                {"enforcetermconditions", "1"},
                {"genthreshfortopoterm", "1000"},
                {"scorethreshforterm", "0.05"}};
    master_ = {{"nindivs", "4"},
               {"holdover", "1"},
               {"selectionintensity", "0.5"},
               {"holdoverpenalty", "0"},
               {"stopgen", "50"},
               {"stoptime", "60"},
               {"startoptprec", "0.5"},
               {"minoptprec", "0.01"},
               {"numberofprecreductions", "10"},
               {"topoweight", "1.0"},
               {"modweight", "0.05"},
               {"brlenweight", "0.2"},
               {"randnniweight", "0.1"},
               {"randsprweight", "0.3"},
               {"limsprweight", "0.6"},
               {"gammashapebrlen", "1000"},
               {"gammashapemodel", "1000"},
               {"limsprrange", "6"},
               {"intervallength", "100"},
               {"intervalstostore", "5"},
               {"meanbrlenmuts", "5"}};
  }

  // Returns the object itself for chaining, and the last value given for a key wins. On a
  // temporary the reference is valid only until the end of the full expression.
  ConfigText& General(const std::string& key, const std::string& value) {
    Put(general_, key, value);
    return *this;
  }
  ConfigText& Master(const std::string& key, const std::string& value) {
    Put(master_, key, value);
    return *this;
  }
  // Looks in both sections, so the caller need not know where the key lives; a key found in
  // neither is ignored.
  ConfigText& Remove(const std::string& key) {
    Erase(general_, key);
    Erase(master_, key);
    return *this;
  }
  // Only the output is suppressed: the entries stay stored, and later Master() calls still change
  // them without showing up in the text.
  ConfigText& WithoutMaster() {
    withMaster_ = false;
    return *this;
  }

  std::string Text() const {
    std::string text = "[general]\n";
    for (const auto& entry : general_) text += entry.first + " = " + entry.second + "\n";
    if (withMaster_) {
      text += "\n[master]\n";
      for (const auto& entry : master_) text += entry.first + " = " + entry.second + "\n";
    }
    return text;
  }

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Replacing in place keeps the key's position and keeps it unique in its section. A key that has
  // no default, such as genthreshpertaxon, goes to the end.
  static void Put(Entries& entries, const std::string& key, const std::string& value) {
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    }
    entries.emplace_back(key, value);
  }
  static void Erase(Entries& entries, const std::string& key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        // Erasing invalidates the iterator, so the loop must end here; one removal is enough
        // because keys are unique.
        entries.erase(it);
        return;
      }
    }
  }

  Entries general_;
  Entries master_;
  bool withMaster_ = true;
};

}  // namespace testing
}  // namespace tovek

#endif
