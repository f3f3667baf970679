/*
 * Turns configuration text into sections of key entries held in memory and converts single values
 * on request. Load reads the whole file and hands it to Parse, which splits it into lines, gathers
 * key lines and stores them when the next header or the end of the text closes their section.
 * Lookups normalise names the way Parse did, so both sides must keep using the same helpers. The
 * pointers they return lead into the stored entries and end with the next Load or Parse.
 */
#include "base/config_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/error.h"

namespace tovek {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lines end at a line feed, a carriage return or the end of the file, so CR LF gives an extra
// empty line, which the parser ignores.
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : content) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no line end; text that ends in one gets no extra line here.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The value up to a "#" that follows a blank (or opens the value).
std::string WithoutComment(const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    // A "#" inside a word stays, so "run#2 # note" gives "run#2 " and the caller trims the blank
    // left over.
    if (value[i] == '#' && (i == 0 || IsBlank(value[i - 1]))) return value.substr(0, i);
  }
  return value;
}

bool IsCommentLine(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line[first] == '#';
}

// Only the characters of decimal numbers, so strtod's hexadecimal, "inf" and "nan" forms are refused.
bool DecimalCharacters(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Tests characters only: "1e+-" passes here and is refused by ParseReal, because strtod stops
    // before its end.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' &&
        c != 'e' && c != 'E') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ConfigReader::Normalise(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only spaces collapse; a tab inside the text stays and separates runs, so a tab between two
    // spaces keeps both.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

std::string ConfigReader::Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ConfigReader::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) throw ErrorException("error opening file \"%s\".", path.c_str());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Parse(content);
  // Set after Parse, which clears it. A file that cannot be opened throws before that, leaving the
  // earlier content in place.
  path_ = path;
}

void ConfigReader::Parse(const std::string& text) {
  sections_.clear();
  sectionOrder_.clear();
  path_.clear();

  std::vector<ConfigEntry> pending;
  std::string name;
  bool headerSeen = false;
  const auto flush = [&]() {
    // The first section of a name wins; the key lines of a later one are ignored.
    if (sections_.count(name) == 0) {
      Section& section = sections_[name];
      sectionOrder_.push_back(name);
      for (ConfigEntry& entry : pending) {
        entry.section = name;
        // The index stored is the place the entry is about to take, so the push must happen only
        // when the key is new. With a=1, b=2, a=3 the map holds a at 0 and b at 1, and the third
        // line is dropped.
        if (section.byKey.emplace(entry.key, section.entries.size()).second) {
          section.entries.push_back(entry);
        }
      }
    }
    // Cleared even when the section was a repeat, or its keys would slip into the next one.
    pending.clear();
  };

  // A UTF-8 byte-order mark, as Windows editors write it, is not part of the first line.
  const bool mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::vector<std::string> lines = SplitLines(mark ? text.substr(3) : text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (IsCommentLine(line)) continue;
    // Tested before the brackets, so a value may hold them: "x = [1]" is a key line.
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      ConfigEntry entry;
      entry.key = Normalise(line.substr(0, equals));
      entry.value = Normalise(WithoutComment(line.substr(equals + 1)));
      entry.line = static_cast<int>(i) + 1;
      pending.push_back(entry);
      continue;
    }
    if (line.find('[') == std::string::npos || line.find(']') == std::string::npos) continue;
    std::string header = line;
    header.erase(header.find('['), 1);
    header.erase(header.find(']'), 1);
    // Keys before the first header join the first section.
    if (headerSeen) flush();
    headerSeen = true;
    name = Lower(Normalise(header));
  }
  // No header follows the last section, so it is stored here.
  flush();
}

bool ConfigReader::HasSection(const std::string& name) const {
  return sections_.count(Lower(Normalise(name))) != 0;
}

const ConfigEntry* ConfigReader::Find(const std::string& section, const std::string& key) const {
  const auto found = sections_.find(Lower(Normalise(section)));
  if (found == sections_.end()) return nullptr;
  const auto entry = found->second.byKey.find(Normalise(key));
  if (entry == found->second.byKey.end()) return nullptr;
  // Points into the section's vector, so the caller must not free it.
  return &found->second.entries[entry->second];
}

std::vector<const ConfigEntry*> ConfigReader::EntriesOf(const std::string& section) const {
  std::vector<const ConfigEntry*> entries;
  const auto found = sections_.find(Lower(Normalise(section)));
  if (found == sections_.end()) return entries;
  for (const ConfigEntry& entry : found->second.entries) entries.push_back(&entry);
  return entries;
}

bool ParseReal(const std::string& text, double& out) {
  if (!DecimalCharacters(text)) return false;
  // strtod sets errno on a range error but never resets it, so an old ERANGE would refuse a good
  // number. "1e400" is refused here, and out keeps its value on every failure.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool ParseInteger(const std::string& text, int& out) {
  double value = 0.0;
  if (!ParseReal(text, value)) return false;
  // The range test must come before the cast, since converting a double outside int's range is
  // undefined. "1e3" gives 1000, while "2.5" and "3e9" are refused.
  if (value != std::floor(value) || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

bool ParseYesNo(const std::string& text, bool& out) {
  const std::string word = ConfigReader::Lower(text);
  if (word == "1" || word == "yes" || word == "true" || word == "on") {
    out = true;
  } else if (word == "0" || word == "no" || word == "false" || word == "off") {
    out = false;
  } else {
    return false;
  }
  return true;
}

// Keeps two rows of the edit table: previous[j] is the distance from the first i - 1 characters of
// a to the first j of b. For "ab" and "b" the last cell goes 1, 1, 1, so the distance is 1.
int EditDistance(const std::string& a, const std::string& b) {
  std::vector<int> previous(b.size() + 1);
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
    }
    previous.swap(row);
  }
  // The swap left the finished row in previous; with an empty a it is still the starting row,
  // giving b's length.
  return previous[b.size()];
}

}  // namespace tovek
