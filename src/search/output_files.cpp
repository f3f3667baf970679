/*
 * Writes a run's logs, trees and pictures and keeps track of which files exist for the closing
 * list. Open must come first: it fixes the file names, the taxon names and the choice of logs, and
 * a log it did not open is skipped by later writes. Logs grow line by line, while the best tree
 * and the pictures are built in memory and replaced whole through WriteFileAtomically. Run-log
 * values are also kept in memory for the trace picture. Finish closes the streams, so log lines
 * must come before it; the best tree and the pictures do not need them.
 */
#include "search/output_files.h"

#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "model/model_text.h"
#include "search/adaptation.h"
#include "search/member.h"
#include "search/population.h"
#include "search/tree_svg.h"
#include "tree/individual.h"
#include "tree/newick_names.h"

namespace tovek {

namespace {

// Significant digits, not decimals: a score of -12345.6789012 is logged as -12345.6789, and the 8
// digits of the best-tree file make it -12345.679.
constexpr int kLogDigits = 10;
constexpr int kBestTreeScoreDigits = 8;
constexpr int kBestTreeFixedDecimals = 8;

// Square brackets enclose a comment in NEXUS, so tree readers skip the notes put into tree files;
// the run log is plain text and takes its note without them.
constexpr const char* kBestTreeNote =
    "[NOTE: TOVEK Run was terminated before termination condition was reached!\n"
    "Likelihood scores, topologies and model estimates obtained may not be fully optimal!]";
constexpr const char* kPaupNote =
    "[! ****NOTE: TOVEK Run was terminated before termination condition was reached!\n"
    "Likelihood scores, topologies and model estimates obtained may not be fully optimal!****]";
constexpr const char* kRunLogNote =
    "***NOTE: Run was terminated before termination condition was reached!\n"
    "Likelihood scores, topologies and model estimates obtained may not be fully optimal!***";
constexpr const char* kTreeLogNote =
    "[! ***NOTE: TOVEK run was terminated before termination condition was reached!\n"
    "Likelihood scores, topologies and model estimates obtained may not be fully optimal!***]";

// Writes text followed by the closing "end;" and steps back over the "end;", which the next text
// overwrites: a run killed between replicates (or new best trees) leaves a complete tree file. The text and "end;"
// go out in one write.
void WriteBeforeEnd(std::ofstream& out, const std::string& text) {
  const std::string closed = text + "end;\n";
  out.write(closed.data(), static_cast<std::streamsize>(closed.size()));
  out.flush();
  // The 5 is the length of "end;" with its newline, so the two must change together. Whatever is
  // written next has to be at least that long, or part of the old mark would remain.
  out.seekp(-5, std::ios::cur);
}

}  // namespace

std::string RunOutput::FileName(const std::string& ending) const {
  return prefix_ + suffix_ + ending;
}

// Truncates, so an existing file of the same name loses its content here.
void RunOutput::OpenOrFail(std::ofstream& stream, const std::string& name) {
  stream.open(name, std::ios::out | std::ios::trunc);
  if (!stream.is_open()) throw ErrorException("Could not open output file %s", name.c_str());
}

void RunOutput::Open(const VornConfig& settings, const HKYData& data, const Adaptation& adaptation,
                     int initialSeed) {
  prefix_ = settings.ofprefix;
  // Asked once and stored, so that every name FileName builds carries the same suffix: number 2
  // gives "<prefix>.restart2.log00.log".
  suffix_ = settings.restart ? ".restart" + std::to_string(RestartNumber(settings.ofprefix)) : "";
  outputphyliptree_ = settings.outputphyliptree;
  taxonNames_.clear();
  // A null name still takes a place as an empty string. Tree descriptions number taxa by position
  // from 1, so skipping one would shift every later name.
  for (int i = 0; i < data.TaxonCount(); ++i) {
    const char* name = data.TaxonName(i);
    taxonNames_.push_back(name != nullptr ? name : "");
  }

  bestTreeName_ = FileName(".best.tre");
  // Checked before the search, so that a misspelt taxon does not cost the run its picture.
  outgroup_ = ParseOutgroup(settings.outgroup, taxonNames_);
  // With 100 replicates and mode "withsearch", withSearch_ is true and bootstrap_ false, so the
  // bootstrap files are neither opened below nor listed by FilesWritten. In another mode the two
  // flags swap.
  withSearch_ = settings.bootstrapreps >= 1 && settings.bootstrapmode == "withsearch";
  // The search before a series writes checkpoints as a plain search does.
  writesCheckpoints_ = settings.writecheckpoints && (settings.bootstrapreps == 0 || withSearch_);
  bootstrap_ = settings.bootstrapreps >= 1 && !withSearch_;
  outputeachbettertopology_ = settings.outputeachbettertopology;
  outputmostlyuselessfiles_ = settings.outputmostlyuselessfiles;
  swapLogKept_ = settings.outputmostlyuselessfiles && settings.uniqueswapbias != 1.0;

  if (settings.outputmostlyuselessfiles) {
    OpenOrFail(fateLog_, FileName(".fate00.log"));
    fateLog_ << std::setprecision(kLogDigits);
    fateLog_ << "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision\n";

    probLog_.open(FileName(".problog00.log"), std::ios::out | std::ios::trunc);
    if (!probLog_.is_open()) throw ErrorException("problem opening problog");
    probLog_ << "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR\n";
    adaptation.WriteProbLogLine(0, probLog_);

    if (settings.uniqueswapbias != 1.0) {
      OpenOrFail(swapLog_, FileName(".swap.log"));
      swapLog_ << "gen\tuniqueSwaps\ttotalSwaps\n";
    }
  }

  OpenOrFail(runLog_, FileName(".log00.log"));
  runLog_ << std::setprecision(kLogDigits);
  runLog_ << "random seed = " << initialSeed << "\n";
  runLog_ << "gen\tbest_like\ttime\toptPrecision\n";
  // Flushed at once, so that the seed has left the buffer even if the run stops before its first
  // log line.
  runLog_.flush();

  if (settings.outputeachbettertopology) {
    OpenOrFail(treeLog_, FileName(".treelog00.log"));
    treeLog_ << std::setprecision(kLogDigits);
    WriteTreesHeader(treeLog_);
    // The empty text makes the file complete with no trees in it and leaves the position where the
    // first tree belongs.
    WriteBeforeEnd(treeLog_, "");
  }
  // After a search, the series keeps its own replicate files.
  if (settings.bootstrapreps >= 1 && settings.bootstrapmode != "withsearch") {
    OpenOrFail(bootLog_, BootstrapFileName());
    bootLog_ << std::setprecision(kLogDigits);
    WriteTreesHeader(bootLog_);
    WriteBeforeEnd(bootLog_, "");
    if (outputphyliptree_) OpenOrFail(bootNewick_, BootstrapFileName() + ".phy");
  }
}

// Looks under the plain prefix without a restart suffix and needs no Open before it. A file counts
// as existing when it can be opened for reading.
std::vector<std::string> RunOutput::ExistingResults(const std::string& prefix) {
  std::vector<std::string> found;
  for (const char* ending : {".best.tre", ".log00.log"}) {
    const std::string name = prefix + ending;
    if (std::ifstream(name).is_open()) found.push_back(name);
  }
  return found;
}

// The population's settings, data and adaptation must already be set, since all three pointers are
// dereferenced unchecked.
void RunOutput::Open(const Population& population) {
  Open(*population.settings, *population.data, *population.adaptation,
       population.random.recordedSeed());
}

// The last entry ends in a semicolon and the others in commas: plain names A and B give "1  A,"
// and "2  B;" on two lines. An empty list gives an empty string, without the semicolon.
std::string RunOutput::TranslateTable(const std::vector<std::string>& names) {
  std::string table;
  for (size_t i = 0; i < names.size(); ++i) {
    table += "  " + std::to_string(i + 1) + "  " + NewickName(names[i]);
    table += i + 1 < names.size() ? ",\n" : ";\n";
  }
  return table;
}

// Leaves the trees block open; callers must follow it with WriteBeforeEnd so that the block is
// closed.
void RunOutput::WriteTreesHeader(std::ostream& out) const {
  out << "#NEXUS\n\nbegin trees;\ntranslate\n" << TranslateTable(taxonNames_);
}

void RunOutput::WriteRunLogLine(int generation, double bestScore, int64_t elapsedSeconds,
                                double precision) {
  // Recorded before the check of the stream, so the trace picture gets the point even when the log
  // is closed. A negative generation stays a number here and becomes "Final" only in the log.
  trace_.push_back({generation, bestScore, elapsedSeconds, precision});
  if (!runLog_.is_open()) return;
  if (generation < 0) {
    runLog_ << "Final\t";
  } else {
    runLog_ << generation << '\t';
  }
  runLog_ << bestScore << '\t' << elapsedSeconds << '\t' << precision << '\n';
  runLog_.flush();
}

void RunOutput::WriteRunLogFinalScore(double score) {
  if (!runLog_.is_open()) return;
  runLog_ << "Score after final optimization: " << score << '\n';
  runLog_.flush();
}

void RunOutput::WriteFateLine(int generation, int index, const Member& individual,
                              int64_t elapsedSeconds, double precision) {
  if (!fateLog_.is_open()) return;
  fateLog_ << generation << '\t' << index << '\t' << individual.parentIndex << '\t'
           << individual.score << '\t' << individual.mutationType << '\t'
           << individual.branchesChanged << '\t' << elapsedSeconds << '\t' << precision << "\n";
}

void RunOutput::WriteFateLines(int generation, const std::vector<Member>& individuals,
                               int64_t elapsedSeconds, double precision) {
  if (!fateLog_.is_open()) return;
  for (size_t i = 0; i < individuals.size(); ++i) {
    WriteFateLine(generation, static_cast<int>(i), individuals[i], elapsedSeconds, precision);
  }
  // Lines between multiples of 20 may still sit in the buffer, so an abrupt end can lose the
  // latest ones.
  if (generation % 20 == 0) fateLog_.flush();
}

void RunOutput::WriteTreeLogLine(int generation, const Individual& best, int mutationType) {
  if (!treeLog_.is_open()) return;
  // Composed apart so that the tree and the end mark reach the file in a single write. A new
  // string stream starts with the default precision, hence the setting is repeated here.
  std::ostringstream line;
  line << std::setprecision(kLogDigits);
  line << "  tree gen" << generation << "= [&U] [" << best.score << "\tmut=" << mutationType
       << "][ ";
  WriteModelString(*best.model, line);
  line << "]" << best.tree->Description(false, true) << ";\n";
  WriteBeforeEnd(treeLog_, line.str());
}

void RunOutput::WriteSwapLogLine(int generation, int uniqueSwaps, int totalSwaps) {
  if (!swapLog_.is_open()) return;
  swapLog_ << generation << '\t' << uniqueSwaps << '\t' << totalSwaps << '\n';
}

void RunOutput::WriteBootstrapTree(int replicate, const Individual& best) {
  if (!bootLog_.is_open()) return;
  std::ostringstream line;
  line << std::setprecision(kLogDigits);
  line << "  tree bootrep" << replicate << "= [&U] [" << best.score << " ";
  WriteModelString(*best.model, line);
  // Taken once, because the NEXUS line uses it with taxon numbers and the Newick copy with names.
  const std::string description = best.tree->Description(false, true);
  line << "] " << description << ";\n";
  WriteBeforeEnd(bootLog_, line.str());
  // Plain Newick has no closing mark, so appending and flushing is enough to keep this file
  // complete after each replicate.
  if (bootNewick_.is_open()) {
    bootNewick_ << NamedDescription(description, taxonNames_) << ";\n";
    bootNewick_.flush();
  }
}

void RunOutput::WriteBestTree(const Individual& best, bool userTerminated) {
  const std::string description = best.tree->Description(false, true);
  std::ostringstream out;
  out << "#nexus\n\nbegin trees;\ntranslate\n" << TranslateTable(taxonNames_);
  if (userTerminated) out << kBestTreeNote << '\n';
  out << std::setprecision(kBestTreeScoreDigits);
  out << "tree best = [&U][" << best.score << "][";
  WriteModelString(*best.model, out);
  out << "]";
  // The description is already text and is not changed by this; the fixed format can only reach
  // numbers that are streamed later, in WritePaupBlock.
  out << std::fixed << std::showpoint << std::setprecision(kBestTreeFixedDecimals);
  out << description << ";\nend;\n";
  WritePaupBlock(bestTreeName_, *best.model, out);
  if (userTerminated) out << kPaupNote << '\n';
  WriteFileAtomically(bestTreeName_, out.str());
  // Set only once the write has returned, so a write that throws does not by itself put the best
  // tree on FilesWritten's list.
  bestTreeWritten_ = true;

  if (outputphyliptree_) {
    WriteFileAtomically(bestTreeName_ + ".phy", NamedDescription(description, taxonNames_) + ";");
  }
}

void RunOutput::RecordPrecisionReduction(int generation, double score, int64_t elapsedSeconds,
                                         double precision) {
  reductions_.push_back({generation, score, elapsedSeconds, precision});
}

void RunOutput::WriteTracePicture() {
  // Each run-log line is kept as the log prints it, 10 significant digits.
  std::vector<TracePoint> logged = trace_;
  // Works on a copy, so trace_ keeps full precision. Printing and reading back turns -12345.678912
  // into -12345.67891, so the picture is drawn from the values a reader finds in the log; the
  // reductions are passed on unrounded.
  for (TracePoint& p : logged) {
    std::ostringstream text;
    text << std::setprecision(kLogDigits) << p.score << ' ' << p.precision;
    std::istringstream back(text.str());
    back >> p.score >> p.precision;
  }
  WriteFileAtomically(FileName(".trace.svg"),
                      TraceSvg(logged, reductions_, "Search of " + prefix_ + suffix_));
  traceWritten_ = true;
}

// The description carries taxon numbers, so the parser is given the taxon count and the names are
// passed separately for drawing.
void RunOutput::WriteTreePicture(const Individual& best) {
  const PlainTree tree =
      ParsePlainTree(best.tree->Description(false, true), static_cast<int>(taxonNames_.size()));
  WriteFileAtomically(FileName(".best.svg"),
                      TreeSvg(tree, taxonNames_, outgroup_, TreePictureTitle(best.score)));
}

std::string RunOutput::EarlierReport() const {
  const std::string restart = ".restart";
  // Without a suffix this is 0 and the loop is skipped. For ".restart2" it is 2, and the loop
  // tries ".restart1" and then the plain prefix, returning the first report that opens.
  int number = suffix_.size() > restart.size() ? std::atoi(suffix_.c_str() + restart.size()) : 0;
  while (number-- > 0) {
    const std::string name =
        prefix_ + (number > 0 ? restart + std::to_string(number) : "") + ".report.txt";
    std::ifstream in(name, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return "";
}

std::string RunOutput::TreePictureTitle(double score) const {
  std::ostringstream title;
  // Fixed format with 4 decimals, so -1234.56789 appears as -1234.5679, unlike the significant
  // digits of the logs.
  title << std::fixed << std::setprecision(4) << bestTreeName_ << ": lnL " << score
        << (outgroup_.empty() ? ", rooted at the midpoint" : ", rooted on the outgroup");
  return title.str();
}

// Works from flags rather than from the streams, so it gives the same list before and after Finish
// has closed them.
std::vector<std::pair<std::string, std::string>> RunOutput::FilesWritten() const {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back(FileName(".screen.log"), "screen log (everything printed)");
  if (bestTreeWritten_) {
    if (outputphyliptree_) files.emplace_back(bestTreeName_ + ".phy", "best tree, Newick");
    files.emplace_back(bestTreeName_, "best tree, NEXUS with a PAUP* block");
    files.emplace_back(FileName(".best.svg"), "picture of the best tree");
  }
  files.emplace_back(FileName(".report.txt"), "this report");
  // A bootstrap series, and a series resumed without its search, have none.
  if (traceWritten_) files.emplace_back(FileName(".trace.svg"), "picture of the search");
  files.emplace_back(FileName(".log00.log"), "run log (best lnL every logevery generations)");
  if (outputeachbettertopology_) files.emplace_back(FileName(".treelog00.log"), "every new best topology");
  if (outputmostlyuselessfiles_) {
    files.emplace_back(FileName(".fate00.log"), "fate log");
    files.emplace_back(FileName(".problog00.log"), "mutation-probability log");
    if (swapLogKept_) files.emplace_back(FileName(".swap.log"), "swap log");
  }
  if (bootstrap_) {
    if (outputphyliptree_) files.emplace_back(BootstrapFileName() + ".phy", "bootstrap trees, Newick");
    files.emplace_back(BootstrapFileName(), "bootstrap trees, NEXUS");
  }
  if (writesCheckpoints_) {
    // Checkpoint names use the prefix alone, without the restart suffix the other files carry.
    files.emplace_back(
        prefix_ + ".adap.check, " + prefix_ + ".pop.check, " + prefix_ + ".swaps.check",
        "checkpoints");
  }
  return files;
}

// Scans once from left to right: with names A and B, "(1:0.05,2:0.1)" becomes "(A:0.05,B:0.1)".
std::string RunOutput::NamedDescription(const std::string& description,
                                        const std::vector<std::string>& names) {
  std::string named;
  size_t i = 0;
  while (i < description.size()) {
    const char c = description[i];
    // A branch length is copied whole up to the next comma or closing parenthesis, or to the end
    // of the text; otherwise its digits would be taken for taxon numbers.
    if (c == ':') {
      const size_t end = description.find_first_of(",)", i);
      const size_t stop = end == std::string::npos ? description.size() : end;
      named.append(description, i, stop - i);
      i = stop;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < description.size() &&
             std::isdigit(static_cast<unsigned char>(description[end]))) {
        ++end;
      }
      const std::string digits = description.substr(i, end - i);
      // A number that names no taxon (it cannot come from a written tree) is kept as it is.
      const size_t taxon = digits.size() <= 9 ? std::stoul(digits) : 0;
      // Numbers of more than 9 digits were turned into 0 without conversion, as std::stoul throws
      // when a value is out of range. Taxon 0 fails this test, so such digits are copied
      // unchanged.
      if (taxon >= 1 && taxon <= names.size()) {
        named += NewickName(names[taxon - 1]);
      } else {
        named += digits;
      }
      i = end;
    } else {
      named += c;
      ++i;
    }
  }
  return named;
}

// Underscores stay bare, as the data's names have always been written; readers that take them as
// blanks match the same taxon.
std::string RunOutput::NewickName(const std::string& name) {
  return NameNeedsQuotes(name) ? QuotedName(name) : name;
}

void RunOutput::Finish(const Individual& best, bool userTerminated) {
  if (userTerminated) {
    if (runLog_.is_open()) runLog_ << kRunLogNote << '\n';
    // Goes in ahead of the final tree, so the note stands between the last logged tree and the
    // closing one.
    if (treeLog_.is_open()) WriteBeforeEnd(treeLog_, std::string(kTreeLogNote) + '\n');
  }
  if (fateLog_.is_open()) fateLog_.close();
  if (runLog_.is_open()) runLog_.close();
  if (treeLog_.is_open()) {
    // Must come before the close, since WriteTreeLogLine does nothing on a closed stream. The tree
    // is named "gen-1".
    WriteTreeLogLine(-1, best, -1);
    // WriteBeforeEnd left the position at the start of the mark, so this overwrites it with the
    // same text and the file still ends in a single one.
    treeLog_ << "end;\n";
    treeLog_.close();
  }
  if (bootLog_.is_open()) {
    bootLog_ << "end;\n";
    bootLog_.close();
  }
  if (bootNewick_.is_open()) bootNewick_.close();
  if (probLog_.is_open()) probLog_.close();
  if (swapLog_.is_open()) swapLog_.close();
}

}  // namespace tovek
