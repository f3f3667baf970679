#ifndef TOVEK_TESTS_SUPPORT_TEXT_UTIL_H
#define TOVEK_TESTS_SUPPORT_TEXT_UTIL_H

// Reading the program's text output in tests: lines, tab-separated fields, and small alignments
// cut from a reference data set.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovek {
namespace testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

inline bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The file names of a run report's closing list: "  role:  name" lines after its heading, where
// the name may be two, "a, b".
inline std::vector<std::string> ReportedFiles(const std::string& report) {
  std::vector<std::string> files;
  const std::string heading = "Analysis results written to:\n";
  const size_t at = report.find(heading);
  if (at == std::string::npos) return files;
  for (const std::string& line : Lines(report.substr(at + heading.size()))) {
    const size_t colon = line.find(":  ");
    if (!StartsWith(line, "  ") || colon == std::string::npos) continue;
    std::istringstream names(line.substr(colon + 1));
    std::string name;
    while (names >> name) {
      files.push_back(name.back() == ',' ? name.substr(0, name.size() - 1) : name);
    }
  }
  return files;
}

#ifdef TOVEK_TEST_DATA_DIR
// The first taxa and sites of the vertebrate reference alignment, in the plain layout; the taxon
// names go to names when it is given.
inline std::string ReferenceSubset(int taxa, int sites, std::vector<std::string>* names = nullptr) {
  std::ifstream in(TOVEK_TEST_DATA_DIR "/ref/vertebrates17.phy");
  std::string header;
  std::getline(in, header);
  std::string text = std::to_string(taxa) + " " + std::to_string(sites) + "\n";
  for (int i = 0; i < taxa; ++i) {
    std::string name, sequence;
    in >> name >> sequence;
    if (names != nullptr) names->push_back(name);
    text += name + " " + sequence.substr(0, static_cast<size_t>(sites)) + "\n";
  }
  return text;
}
#endif

}  // namespace testing
}  // namespace tovek

#endif  // TOVEK_TESTS_SUPPORT_TEXT_UTIL_H
