/*
 * Reads a starting model, a starting tree or both from one line of a text file into an individual,
 * and builds a random tree when the file has none. The first line settles the layout for the whole
 * file, except that a checkpoint has a fixed one. ModelPartReader takes the parameters from the
 * front of the chosen line and returns the position where ReadTreePart goes on. It also sets flags
 * in the shared model settings that CheckFixedParametersGiven reads, so it must run before that
 * check.
 */
#include "tree/starting_conditions.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "data/data_matrix.h"
#include "model/model_settings.h"
#include "model/model_text.h"
#include "model/model_tuning.h"
#include "tree/likelihood_service.h"
#include "tree/constraints.h"
#include "tree/random_tree.h"

namespace tovek {

namespace {

// What the first line says about every line of the file.
struct FileLayout {
  bool hasModel = false;
  bool hasTree = false;
  bool namedTaxa = false;
};

// Without the cast, a byte above 127 could reach isalpha as a negative value, for which its
// behaviour is undefined.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsBlankLine(const std::string& line) {
  for (char c : line) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

// One non-blank line and its number in the file (from 1), for messages.
struct ConditionLine {
  std::string text;
  int fileLine;
};

// The file's non-blank lines, split at LF, CR and CR LF.
std::vector<ConditionLine> ReadConditionLines(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw ErrorException("starting model/tree file \"%s\" does not exist!", path.c_str());
  }
  std::ifstream in(path, std::ios::binary);
  // On some systems a directory opens as a stream, so it is tested for separately.
  if (!in.is_open() || std::filesystem::is_directory(path, error)) {
    throw ErrorException("starting model/tree file \"%s\" could not be opened!", path.c_str());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw ErrorException("starting model/tree file \"%s\" could not be opened!", path.c_str());
  }

  std::vector<ConditionLine> lines;
  std::string line;
  int fileLine = 1;
  // Blank lines are dropped yet counted: a line "a", an empty line and a line "b" give a the
  // number 1 and b the number 3, whichever of the three line ends is used.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    if (!IsBlankLine(line)) lines.push_back({line, fileLine});
    line.clear();
    // Steps over the LF of a CR LF pair, which would otherwise count as a second line end.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++fileLine;
  }
  if (!IsBlankLine(line)) lines.push_back({line, fileLine});
  return lines;
}

// Scans up to the first ';'. The first letter before any '(' must be a known parameter letter and
// marks a model; a '(' marks a tree. Further letters before the tree are left for ModelPartReader
// to check.
FileLayout DetectLayout(const std::string& firstLine) {
  FileLayout layout;
  if (!firstLine.empty() && firstLine[0] == '#') {
    throw ErrorException(
        "Sorry, TOVEK does not yet read Nexus tree files.  See manual for starting tree/model "
        "format.");
  }
  bool letterSeen = false;
  for (char c : firstLine) {
    if (c == ';') break;
    if (c == '(') {
      layout.hasTree = true;
    } else if (IsLetter(c)) {
      if (layout.hasTree) {
        // An e may be the exponent of a branch length: "(1:1e-05,2:0.1)" still counts as numbered,
        // while "(Apis:0.1,Bombus:0.1)" sets namedTaxa at the A.
        if (c != 'e' && c != 'E') layout.namedTaxa = true;
      } else if (!letterSeen) {
        letterSeen = true;
        switch (c) {
          case 'a': case 'A': case 'b': case 'B': case 'f': case 'F':
          case 'n': case 'p': case 'P': case 'r': case 'R':
            layout.hasModel = true;
            break;
          default:
            throw ErrorException("Unknown model parameter specification! \"%c\"", c);
        }
      }
    }
  }
  return layout;
}

// Reads the model items of one line from its start; pos ends at the tree's '(' or the line end.
class ModelPartReader {
 public:
  ModelPartReader(const std::string& line, const std::string& path, Model& model,
                  bool checkpointMode)
      : line_(line), path_(path), model_(model), checkpointMode_(checkpointMode) {}

  // Each letter is followed by its values, and items may come in any order. In "r 1 4 1 1 4 a 0.5
  // (1,2)" the r takes five rates, the a takes 0.5, and the result is the position of '('. Items
  // are applied as they are read, so an error later in the line leaves the earlier ones in the
  // model.
  size_t Read() {
    ModelSettings& settings = modelSettings();
    while (pos_ < line_.size() && line_[pos_] != '(') {
      const char c = line_[pos_++];
      if (!IsLetter(c)) continue;
      switch (c) {
        case 'r':
        case 'R': {
          const char* problem = "Problem reading rate matrix parameters in file %s!\n"
                                "Examine file and check manual for format.\n";
          double rates[5];
          for (double& rate : rates) rate = Number(problem, StartsWithDigitOrPoint);
          SkipOptionalValue();
          // A search can take rates past the bound (scaling all but GT), so a checkpoint may hold
          // them; the checkpoint reader checks its own range.
          for (double rate : rates) {
            if (!checkpointMode_ && rate > kParameterMaxValue) {
              throw ErrorException(
                  "Starting model in file %s has a relative rate of %g, but relative rates "
                  "(GT = 1) must be at most %g!\n",
                  path_.c_str(), rate, kParameterMaxValue);
            }
          }
          model_.SetRates(rates);
          settings.ratesGiven = true;
          break;
        }
        case 'b':
        case 'B': {
          const char* problem = "Problem reading base frequency parameters in file %s!\n"
                                "Examine file and check manual for format.\n";
          double frequencies[3];
          for (double& frequency : frequencies) {
            frequency = Number(problem, StartsWithDigitOrPoint);
          }
          SkipOptionalValue();
          model_.SetFrequencies(frequencies);
          settings.frequenciesGiven = true;
          break;
        }
        case 'a':
        case 'A': {
          if (settings.flexRates) {
            throw ErrorException(
                "Config file specifies ratehetmodel = flex, but starting model contains alpha!\n");
          }
          const double alpha = Number("Problem reading alpha parameter in file %s!\n"
                                      "Examine file and check manual for format.\n",
                                      StartsWithDigitOrPoint);
          if (alpha > kParameterMaxValue) {
            throw ErrorException(
                "Starting model in file %s specifies alpha = %g, but alpha must be at most %g!\n",
                path_.c_str(), alpha, kParameterMaxValue);
          }
          model_.SetAlpha(alpha);
          settings.alphaGiven = true;
          break;
        }
        case 'p':
        case 'P': {
          const double proportion =
              Number("Problem reading proportion of invariant sites parameter in file %s!\n"
                     "Examine file and check manual for format.\n",
                     StartsWithDigitOrPoint);
          model_.SetInvariantProportion(proportion);
          settings.invariantGiven = true;
          break;
        }
        case 'f':
        case 'F': {
          const int categories = model_.numratecats();
          std::vector<double> rates(categories);
          std::vector<double> proportions(categories);
          // The file gives rate and proportion in turn, while SetFlexCategories takes the
          // proportions first. With two categories, "f 0.5 0.3 1.5 0.7" yields rates {0.5, 1.5}
          // and proportions {0.3, 0.7}; a missing number raises FlexNumber's error.
          for (int k = 0; k < categories; ++k) {
            rates[k] = FlexNumber();
            proportions[k] = FlexNumber();
          }
          model_.SetFlexCategories(proportions.data(), rates.data());
          settings.flexGiven = true;
          break;
        }
        // Accepted without reading a value; a number after it is passed over by the loop as a
        // non-letter.
        case 'n':
          break;
        default:
          throw ErrorException("Unknown model parameter specification in file %s!\n"
                               "Examine file and check manual for format.\n",
                               path_.c_str());
      }
    }
    return pos_;
  }

 private:
  static bool StartsWithDigitOrPoint(char c) { return IsDigit(c) || c == '.'; }

  void SkipBlanks() {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) ++pos_;
  }

  // A number token runs to the next blank or to a '(' that opens the tree.
  std::string Token() {
    const size_t begin = pos_;
    while (pos_ < line_.size() && !IsBlank(line_[pos_]) && line_[pos_] != '(') ++pos_;
    return line_.substr(begin, pos_ - begin);
  }

  // The next token as a number; a token that breaks the rule of its letter, or is not one whole
  // finite number, raises the letter's message.
  double Number(const char* problem, bool (*firstCharacterAllowed)(char)) {
    SkipBlanks();
    const std::string token = Token();
    // The token is empty at the line end or at '('. The rule on the first character also keeps out
    // signs and words such as nan, which strtod would take.
    if (token.empty() || !firstCharacterAllowed(token[0])) Fail(problem);
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    // The end test rejects a token like "0.5x", and isfinite one like "1e999", which overflows to
    // infinity.
    if (end != token.c_str() + token.size() || !std::isfinite(value)) Fail(problem);
    return value;
  }

  // Like Number, but it refuses a leading letter instead of asking for a digit or point, and its
  // message names no file.
  double FlexNumber() {
    SkipBlanks();
    const std::string token = Token();
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (token.empty() || IsLetter(token[0]) || end != token.c_str() + token.size() ||
        !std::isfinite(value)) {
      throw ErrorException("Problem with flex rates specification in starting condition file");
    }
    return value;
  }

  // The sixth rate and the fourth frequency follow from the others; one written anyway is passed.
  void SkipOptionalValue() {
    SkipBlanks();
    // The value is dropped without being parsed. A letter or '(' stays in place for Read's loop.
    if (pos_ < line_.size() && StartsWithDigitOrPoint(line_[pos_])) Token();
  }

  // The text in problem serves as a format string and must hold exactly one %s, for the path.
  [[noreturn]] void Fail(const char* problem) { throw ErrorException(problem, path_.c_str()); }

  const std::string& line_;
  const std::string& path_;
  Model& model_;
  bool checkpointMode_;
  size_t pos_ = 0;
};

// Fixed parts of the configured model must come from the file.
void CheckFixedParametersGiven(const std::string& path) {
  const ModelSettings& settings = modelSettings();
  if (settings.fixedRates && !settings.ratesGiven) {
    throw ErrorException("ratematrix = fixed in conf file, but parameter values not found in %s.",
                         path.c_str());
  }
  // Equal and empirical frequencies do not depend on values from the file, so they are exempt.
  if (settings.fixedFrequencies && !settings.equalFrequencies && !settings.empiricalFrequencies &&
      !settings.frequenciesGiven) {
    throw ErrorException(
        "statefrequencies = fixed in conf file, but parameter values not found in %s.",
        path.c_str());
  }
  if (settings.fixedAlpha && !settings.alphaGiven) {
    throw ErrorException(
        "ratehetmodel = gammafixed in conf file, but no parameter value for alpha found in %s.",
        path.c_str());
  }
  if (settings.fixedInvariant && !settings.invariantGiven) {
    throw ErrorException(
        "invariantsites = fixed in conf file, but no parameter value found in %s.", path.c_str());
  }
}

// The tree token of a line from pos: a description that must name every taxon exactly once.
std::unique_ptr<Tree> ReadTreePart(const std::string& line, size_t pos, int lineNumber,
                                   const FileLayout& layout, const HKYData& data,
                                   const std::string& path, ConstraintSet* constraints) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  // The description ends at the next blank, so it must be written without blanks inside.
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  if (end == pos) {
    throw ErrorException(
        "No tree description found in line %d of starting model/tree file %s, although its "
        "first line has one!",
        lineNumber, path.c_str());
  }
  auto tree = std::make_unique<Tree>(data, line.substr(pos, end - pos), !layout.namedTaxa, false);
  // Comes first, so that the constraint test below sees a tree with every taxon.
  tree->RequireCompleteTree();
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  if (constraints != nullptr && !constraints->empty()) {
    constraints->RequireFor(tree->taxonCount);
    // A result of 0 means that no constraint is broken; any other value is the number to report.
    if (const int broken = constraints->FirstBroken(*tree)) {
      throw ErrorException("Starting tree not compatible with constraint number %d!!!", broken);
    }
  }
  return tree;
}

void ReportStartingConditions(const Individual& individual, const FileLayout& layout,
                              const std::string& path) {
  ScreenLogger& screen = Screen();
  if (layout.hasTree) {
    screen.Print("Obtained starting tree from file %s", path.c_str());
  } else {
    screen.Print("No starting tree found in file %s, creating random tree", path.c_str());
  }
  if (layout.hasModel) {
    screen.Print("Obtained starting model from file %s:", path.c_str());
  } else {
    screen.Print("No starting model found in %s\nUsing default parameter values:", path.c_str());
  }
  // The screen log mirrors the console, the model string included.
  WriteModelString(*individual.model, screen.console());
  if (std::ostream* file = screen.file()) WriteModelString(*individual.model, *file);
  screen.Print("%s", "");
}

}  // namespace

// The order is layout, model part, check of the fixed parameters, then tree. With the tree last, a
// missing fixed value is reported before any tree is built or any random number drawn.
void ReadStartingConditions(Individual& individual, const std::string& path, int lineIndex,
                            const HKYData& data, bool checkpointMode,
                            ConstraintSet* constraints, RandomGenerator& random) {
  std::vector<ConditionLine> lines = ReadConditionLines(path);

  FileLayout layout;
  if (checkpointMode) {
    // The layout is set rather than detected, and namedTaxa stays false, so checkpoint trees are
    // read by taxon number.
    layout.hasModel = true;
    layout.hasTree = true;
    if (!lines.empty()) lines.erase(lines.begin());
    if (lines.empty()) {
      throw ErrorException("starting model/tree file \"%s\" holds no individuals after its header!",
                           path.c_str());
    }
  } else if (!lines.empty()) {
    layout = DetectLayout(lines.front().text);
  }

  // A file without any non-blank line holds neither a model nor a tree.
  const ConditionLine none{std::string(), 1};
  // Indexes past the end wrap around and negative ones mean the first line: with three lines,
  // index 4 gives 4 % 3 = 1, the second line.
  const ConditionLine& chosen =
      lines.empty() ? none
                    : lines[(lineIndex < 0 ? 0 : lineIndex) % static_cast<int>(lines.size())];
  const std::string& line = chosen.text;

  size_t treeStart = 0;
  // Without a model part treeStart stays 0, and the tree is sought from the start of the line.
  if (layout.hasModel) treeStart = ModelPartReader(line, path, *individual.model, checkpointMode).Read();

  CheckFixedParametersGiven(path);

  if (layout.hasTree) {
    individual.tree =
        ReadTreePart(line, treeStart, chosen.fileLine, layout, data, path, constraints);
  } else {
    // The generator is used on this path alone, so a file with a tree takes no draws from the
    // run's random sequence.
    BuildRandomTree(individual, data, constraints, random);
  }

  if (!checkpointMode) ReportStartingConditions(individual, layout, path);
  // Done last and on every path, also when the file had no model part.
  individual.model->RebuildRateMatrix();
}

}  // namespace tovek
