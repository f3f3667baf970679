#ifndef TOVEK_BASE_CONFIG_READER_H
#define TOVEK_BASE_CONFIG_READER_H

#include <map>
#include <string>
#include <vector>

namespace tovek {

// One key = value line as read, with the line it came from (0 for values given elsewhere, such
// as on the command line).
struct ConfigEntry {
  std::string section;
  std::string key;
  std::string value;
  int line = 0;
};

// Reads a file of [section] headers and key = value lines into memory. It knows nothing about
// which keys exist; the run settings look every key up by name and check its value.
//
// A line holding "=" is a key line (key before the first "=", value after it); otherwise a line
// holding both "[" and "]" names a section; every other line, and every line whose first visible
// character is "#", is ignored. A value ends at a "#" that follows a blank, so "4  # why" is 4.
// Runs of spaces become one space and blanks (spaces, tabs) around keys, values and names go.
// Section names are compared in any case; keys are case-sensitive. Within a section the first
// line of a key wins, and the first section of a name wins. Key lines before the first header
// join the first section; a file without headers has one section of the empty name.
class ConfigReader {
 public:
  // Replaces any earlier content. ErrorException "error opening file ..." when unreadable.
  void Load(const std::string& path);
  void Parse(const std::string& text);

  bool HasSection(const std::string& name) const;
  // The entry of the key in the section, or null.
  const ConfigEntry* Find(const std::string& section, const std::string& key) const;
  // Section names (lower case) in file order, each once.
  const std::vector<std::string>& SectionNames() const { return sectionOrder_; }
  // The entries of a section in file order; empty for a section that does not exist.
  std::vector<const ConfigEntry*> EntriesOf(const std::string& section) const;
  const std::string& Path() const { return path_; }

  // Runs of spaces become one space; leading and trailing blanks go.
  static std::string Normalise(const std::string& text);
  static std::string Lower(const std::string& text);

 private:
  struct Section {
    std::vector<ConfigEntry> entries;
    std::map<std::string, size_t> byKey;
  };
  std::map<std::string, Section> sections_;
  std::vector<std::string> sectionOrder_;
  std::string path_;
};

// Strict conversions of a whole value: false when any part of the text is not the number or word.
// Integers may be written in exponent form when the value is integral (1e3); yes/no values accept
// 0/1, yes/no, true/false and on/off in any case.
bool ParseInteger(const std::string& text, int& out);
bool ParseReal(const std::string& text, double& out);
bool ParseYesNo(const std::string& text, bool& out);

// The number of single-character edits between two texts, for "did you mean" suggestions.
int EditDistance(const std::string& a, const std::string& b);

}  // namespace tovek

#endif
