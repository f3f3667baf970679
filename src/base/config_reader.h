#ifndef TOVEK_BASE_CONFIG_READER_H
#define TOVEK_BASE_CONFIG_READER_H

#include <map>
#include <string>

namespace tovek {

// Reads a file of [section] headers and key = value lines into memory and answers typed look-ups
// within the current section. Look-up results: 0 found, -1 key not found (optional key), -2 the
// current section does not exist. On any result other than 0 the output keeps its value, so
// callers preset their defaults.
class ConfigReader {
 public:
  // Replaces any earlier content. ErrorException "error opening file ..." when unreadable.
  int Load(const std::string& path);
  // Makes the (normalised) name current; 0 when such a section exists, -1 otherwise.
  int SetSection(const std::string& name);
  const std::string& CurrentSection() const { return current_; }

  // A missing required key of an existing section raises "could not find string configuration
  // entry"; the typed look-ups raise their own message when the section itself is missing.
  int GetString(const std::string& key, std::string& out, bool optional = false) const;
  // "true"/"false" in any case, otherwise a non-zero leading integer means true.
  int GetBool(const std::string& key, bool& out, bool optional = false) const;
  int GetInt(const std::string& key, int& out, bool optional = false) const;
  int GetDouble(const std::string& key, double& out, bool optional = false) const;

  // Runs of spaces become one space, then one leading and one trailing space go. Only the space
  // character counts; tabs stay.
  static std::string Normalise(const std::string& text);

  // Every section as read, for inspection.
  const std::map<std::string, std::map<std::string, std::string>>& Sections() const {
    return sections_;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::string current_;
};

}  // namespace tovek

#endif
