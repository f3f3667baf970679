#include "base/config_reader.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/error.h"

namespace tovek {

namespace {

using KeyMap = std::map<std::string, std::string>;

// Leading sign and digits as atoi reads them; values beyond the int range are clamped instead of
// being undefined.
int LeadingInt(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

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
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void AddSection(std::map<std::string, KeyMap>& sections, const std::string& name, KeyMap& keys) {
  // emplace keeps an existing section, so the first section of a name wins.
  sections.emplace(name, keys);
  keys.clear();
}

}  // namespace

std::string ConfigReader::Normalise(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int ConfigReader::Load(const std::string& path) {
  sections_.clear();
  current_.clear();
  std::ifstream in(path);
  if (!in.is_open()) throw ErrorException("error opening file \"%s\".", path.c_str());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  KeyMap pending;
  std::string name;
  bool headerSeen = false;
  for (const std::string& line : SplitLines(content)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      // emplace keeps an existing key, so the first line of a key wins.
      pending.emplace(Normalise(line.substr(0, equals)), Normalise(line.substr(equals + 1)));
      continue;
    }
    if (line.find('[') == std::string::npos || line.find(']') == std::string::npos) continue;
    std::string header = line;
    header.erase(header.find('['), 1);
    header.erase(header.find(']'), 1);
    header = Normalise(header);
    // Keys before the first header join the first section.
    if (headerSeen) AddSection(sections_, name, pending);
    headerSeen = true;
    name = header;
  }
  AddSection(sections_, name, pending);
  return 0;
}

int ConfigReader::SetSection(const std::string& name) {
  current_ = Normalise(name);
  return sections_.count(current_) ? 0 : -1;
}

int ConfigReader::GetString(const std::string& key, std::string& out, bool optional) const {
  const auto section = sections_.find(current_);
  if (section == sections_.end()) return -2;
  const std::string wanted = Normalise(key);
  const auto entry = section->second.find(wanted);
  if (entry != section->second.end()) {
    out = entry->second;
    return 0;
  }
  if (optional) return -1;
  throw ErrorException("could not find string configuration entry \"%s\"", wanted.c_str());
}

int ConfigReader::GetBool(const std::string& key, bool& out, bool optional) const {
  std::string value;
  if (GetString(key, value, optional) != 0) {
    if (optional) return -1;
    throw ErrorException("error: could not find boolean configuration entry \"%s\"", key.c_str());
  }
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "true") {
    out = true;
  } else if (value == "false") {
    out = false;
  } else {
    out = LeadingInt(value) != 0;
  }
  return 0;
}

int ConfigReader::GetInt(const std::string& key, int& out, bool optional) const {
  std::string value;
  if (GetString(key, value, optional) != 0) {
    if (optional) return -1;
    throw ErrorException("error: could not find integer configuration entry \"%s\"", key.c_str());
  }
  out = LeadingInt(value);
  return 0;
}

int ConfigReader::GetDouble(const std::string& key, double& out, bool optional) const {
  std::string value;
  if (GetString(key, value, optional) != 0) {
    if (optional) return -1;
    throw ErrorException("error: could not find float configuration entry \"%s\"", key.c_str());
  }
  out = std::strtod(value.c_str(), nullptr);
  return 0;
}

}  // namespace tovek
