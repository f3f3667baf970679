// The run report (P.report.txt), and the population's end-of-run summary files: the report and
// both pictures.
#include "search/report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/atomic_file.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "base/version.h"
#include "data/data_matrix.h"
#include "likelihood/kernels.h"
#include "model/model.h"
#include "model/model_text.h"
#include "search/output_files.h"
#include "search/population.h"
#include "search/replicate_series.h"
#include "search/tree_svg.h"

namespace tovek {

namespace {

// The buffer limits the result to 63 characters; longer text is cut.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Heading(const std::string& title) {
  return title + "\n" + std::string(title.size(), '-') + "\n\n";
}

// Returns "-" for an empty alignment instead of dividing by zero. Otherwise 3 of 8 gives "37.50%".
std::string Percent(int part, int whole) {
  return whole > 0 ? Fixed(100.0 * part / whole, 2) + "%" : "-";
}

// Equal and empirical are tested first because a model can also be flagged as fixed in those
// cases, and the more specific wording should win.
const char* FrequencyKind(const Model& model) {
  const ModelSettings& kind = model.kind();
  if (kind.equalFrequencies) return "equal frequencies";
  if (kind.empiricalFrequencies) return "empirical counts from alignment";
  if (kind.fixedFrequencies) return "fixed";
  return "estimated";
}

// SeriesReport looks for this line to find an older support section, so it must not occur as a
// line ending anywhere in the search part. The heading of a pure bootstrap report is worded
// differently.
const char* const kSeriesHeading = "BOOTSTRAP SUPPORT";

// Aligns the file names by padding each role to the longest one plus two spaces: roles of 4 and 10
// characters are followed by 8 and 2 spaces. In each pair the name comes first and the role
// second, the reverse of the printed order.
std::string FileList(const std::vector<std::pair<std::string, std::string>>& files) {
  std::ostringstream out;
  out << kReportFilesHeading << "\n";
  size_t width = 0;
  for (const auto& file : files) width = std::max(width, file.second.size());
  for (const auto& file : files) {
    out << "  " << file.second << ":" << std::string(width - file.second.size() + 2, ' ')
        << file.first << "\n";
  }
  return out.str();
}

}  // namespace

// This text is also a marker: SeriesReport cuts an earlier report here when it has no support
// section. With other wording, reports already on disk would no longer be cut at their file list.
const char* const kReportFilesHeading = "Analysis results written to:";

// Builds the name from the number of rate classes, the frequencies and the rate heterogeneity. Two
// rate classes, unequal frequencies, invariant sites and four gamma categories give "HKY+F+I+G4".
// The "+F" stands for any unequal frequencies, whether estimated, empirical or fixed.
std::string ModelName(const Model& model) {
  const ModelSettings& kind = model.kind();
  const bool equal = kind.equalFrequencies;
  std::string name;
  if (model.rateCount() == 1) {
    name = equal ? "JC" : "F81";
  } else if (model.rateCount() == 2) {
    name = equal ? "K80" : "HKY";
  } else {
    name = equal ? "SYM" : "GTR";
  }
  if (!equal) name += "+F";
  if (kind.invariantSites) name += "+I";
  // Flex is tested before the category count, because a flex model also has several categories and
  // would otherwise be labelled as gamma.
  if (kind.flexRates) {
    name += "+R" + std::to_string(model.numratecats());
  } else if (model.numratecats() > 1) {
    name += "+G" + std::to_string(model.numratecats());
  }
  return name;
}

// Composes the whole report as text from its arguments and writes no file. Both kinds of run share
// the opening and the alignment section; a bootstrap series then returns early, and a search
// continues with model, tree and times.
std::string RunReport(const ReportFacts& facts, const HKYData& data, const Model& model) {
  std::ostringstream out;
  out << "tovek " << kProgramVersion << "\n\n";
  out << "Input data file name: " << facts.dataFile << "\n";
  out << "Type of analysis: "
      << (facts.bootstrap ? "bootstrap series, one maximum-likelihood tree search by a genetic "
                            "algorithm per replicate"
                          : "tree search by a genetic algorithm (maximum likelihood)")
      << (facts.restarted ? ", restarted from checkpoints" : "") << "\n";
  out << "Random seed number: " << facts.seed << "\n";
  out << "Command line: " << facts.commandLine << "\n";
  out << "Compiler: " << CompilerDescription() << "\n";
  out << "Kernel variant: " << facts.kernel << "\n";
  out << "Threads: " << facts.threads << "\n\n";

  const int sites = data.TotalWeight();
  const int constant = data.ConstantCount();
  const int informative = data.InformativeCount();
  const int autapomorphic = data.AutapomorphicCount();
  out << Heading("SEQUENCE ALIGNMENT");
  out << "Input data: " << data.TaxonCount() << " sequences with " << sites
      << " nucleotide sites\n";
  out << "Number of constant sites: " << constant << " (= " << Percent(constant, sites)
      << " of all sites)\n";
  out << "Number of parsimony informative sites: " << informative << "\n";
  out << "Number of autapomorphic (singleton) sites: " << autapomorphic << "\n";
  // The remainder after the three classes, kept from going below zero. With 100 sites, 60
  // constant, 25 informative and 10 autapomorphic, it is 5.
  out << "Number of other sites (no class, e.g. gaps only): "
      << std::max(0, sites - constant - informative - autapomorphic) << "\n";
  out << "Number of distinct site patterns: " << data.ColumnCount() << "\n\n";

  // A series has no single tree or model to describe, so this branch ends the report without
  // reading the score, tree length or model parameters.
  if (facts.bootstrap) {
    out << Heading("BOOTSTRAP SERIES");
    out << "Replicates finished: " << facts.bootstrapReplicates << " of "
        << facts.bootstrapRequested << " requested\n";
    out << "Each replicate is a whole search on the alignment resampled with replacement, from a\n"
           "random starting tree, with its own estimates of the model's free parameters ("
        << facts.modelName << ").\nThe replicates' best trees are in the bootstrap tree files "
           "below; this run has no tree or model\nof its own. To put support values on a tree:\n"
           "  tovek --support TREEFILE " << facts.bootstrapTreeFile << "\n";
    if (facts.interrupted) {
      out << "NOTE: the series was interrupted; the replicate in progress was abandoned, the "
             "finished ones are kept.\n";
    }
    out << "\n";
    out << Heading("TIME STATISTICS");
    out << "Total wall-clock time used: " << ClockTime(facts.totalSeconds) << "\n\n";
    out << FileList(facts.files);
    return out.str();
  }

  out << Heading("SUBSTITUTION PROCESS");
  // A separate stream keeps the precision of 8 from affecting numbers written to the report
  // itself.
  std::ostringstream modelString;
  modelString.precision(8);
  WriteModelString(model, modelString);
  out << "Model of substitution: " << ModelName(model) << "\n";
  out << "As tovek writes it:" << modelString.str() << "\n\n";
  out << "Rate parameter R:\n\n";
  const char* pairs[6] = {"A-C", "A-G", "A-T", "C-G", "C-T", "G-T"};
  // Rates are relative to G-T, which is printed as 1, so the model is asked only for the first
  // five.
  for (int i = 0; i < 6; ++i) {
    out << "  " << pairs[i] << ": " << Fixed(i < 5 ? model.rate(i) : 1.0, 6) << "\n";
  }
  out << "\nState frequencies: (" << FrequencyKind(model) << ")\n\n";
  const char* states = "ACGT";
  for (int i = 0; i < 4; ++i) {
    out << "  pi(" << states[i] << ") = " << Fixed(model.frequencies()[i], 6) << "\n";
  }
  const ModelSettings& kind = model.kind();
  const int categories = model.numratecats();
  out << "\nModel of rate heterogeneity: ";
  if (kind.flexRates) {
    out << (kind.invariantSites ? "Invar+" : "") << "FreeRate (flex) with " << categories
        << " categories\n";
  } else if (categories > 1) {
    out << (kind.invariantSites ? "Invar+" : "") << "Gamma with " << categories << " categories\n";
  } else {
    out << (kind.invariantSites ? "Invariable sites only\n" : "Uniform\n");
  }
  if (kind.invariantSites) {
    out << "Proportion of invariable sites: " << Fixed(model.proportionInvariant(), 6) << "\n";
  }
  if (!kind.flexRates && categories > 1) {
    out << "Gamma shape alpha: " << Fixed(model.alpha(), 6) << "\n";
  }
  // The table is left out for uniform rates, where it would have a single row.
  if (categories > 1 || kind.invariantSites) {
    out << "\n Category  Relative_rate  Proportion\n";
    // Invariable sites appear as category 0 with rate 0; the variable categories are numbered from
    // 1.
    if (kind.invariantSites) {
      out << "  0         0              " << Fixed(model.proportionInvariant(), 6) << "\n";
    }
    // With a proportion of 0.2 invariable and four gamma categories, each category gets 0.8 / 4 =
    // 0.2, and the column adds up to 1. Flex categories bring their own proportions, which are
    // printed unchanged.
    const double variable = 1.0 - model.proportionInvariant();
    for (int c = 0; c < categories; ++c) {
      // Gamma rates have mean 1 over the variable sites; the weights are shares of all sites.
      const double proportion = kind.flexRates ? model.categoryProportions()[c]
                                               : variable / static_cast<double>(categories);
      char line[96];
      std::snprintf(line, sizeof line, "  %-9d %-14s %s\n", c + 1,
                    Fixed(model.categoryRates()[c], 6).c_str(), Fixed(proportion, 6).c_str());
      out << line;
    }
  }
  out << "\n";

  out << Heading("MAXIMUM LIKELIHOOD TREE");
  out << "Log-likelihood of the tree: " << Fixed(facts.score, 4) << "\n";
  out << "Total tree length (sum of branch lengths): " << Fixed(facts.treeLength, 6) << "\n";
  out << "The picture is " << facts.rooting << ".\n";
  out << "Number of generations: " << facts.generations << "\n";
  out << "Last significant topological improvement: generation " << facts.lastTopologyImprovement
      << "\n";
  // At most one of these three notes appears, the most specific first, since the general
  // interrupted flag may be set together with either of the others. The time limit note below is
  // independent and can follow any of them.
  if (facts.finalOptimizationInterrupted) {
    out << "NOTE: an interrupt stopped the final optimization: the score, branch lengths and model "
           "are those it had reached.\n";
  } else if (facts.stoppedAtOnce) {
    out << "NOTE: the run was stopped at once by a second interrupt: no final optimization, so "
           "the score and branch lengths are those the search had.\n";
  } else if (facts.interrupted) {
    out << "NOTE: the run was interrupted before its termination condition was reached; the "
           "scores, topology and model may not be fully optimal.\n";
  }
  if (facts.finalOptimizationTimedOut) {
    out << "NOTE: the time limit ended the final optimization: the score, branch lengths and model "
           "are those it had reached.\n";
  }
  out << "\n";

  out << Heading("TIME STATISTICS");
  out << "Time to the last improvement of the search: " << ClockTime(facts.secondsToLastImprovement)
      << " (to within logevery generations)\n";
  out << "Total wall-clock time used: " << ClockTime(facts.totalSeconds) << "\n\n";

  out << FileList(facts.files);
  return out.str();
}

// Extends a finished search report with the support section. The text is cut at an existing
// support section, or else at the file list, and the new section and a new file list are appended,
// so repeated calls do not pile up sections. If neither marker is found, the whole text is kept.
std::string SeriesReport(const std::string& searchReport, const SeriesFacts& series,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  // A resumed series rewrites the section an earlier part of it wrote.
  size_t end = searchReport.find(std::string(kSeriesHeading) + "\n");
  if (end == std::string::npos) end = searchReport.find(std::string(kReportFilesHeading) + "\n");
  std::ostringstream out;
  out << searchReport.substr(0, end);
  out << Heading(kSeriesHeading);
  // An automatic series reads like "150 (bootstopping, at most 1000)", a fixed one like "100 (100
  // requested)".
  out << "Bootstrap replicates: " << series.finished << " ("
      << (series.automatic ? "bootstopping, at most " : "") << series.requested
      << (series.automatic ? ")" : " requested)") << "\n";
  out << "How the series ended: " << series.ending << "\n";
  out << "Each replicate is a whole search on the alignment resampled with replacement, from a\n"
         "random starting tree.\n";
  out << "Support on the tree above: bootstrap percentages (Felsenstein) and transfer bootstrap "
         "expectations\n(Lemoine et al. 2018), from the " << series.finished
      << " replicate trees; also the majority-rule and extended\nmajority-rule consensus trees.\n";
  out << "Wall-clock time of this run's part of the series: " << ClockTime(series.seconds)
      << "\n\n";
  out << FileList(files);
  return out.str();
}

// Collects the facts from the population, draws the pictures and writes the report. It describes
// current[bestIndex], so that index must be valid and the final score already stored.
void Population::WriteRunSummary() {
  const Individual& best = current[bestIndex];
  ReportFacts facts;
  facts.commandLine = commandLine;
  facts.dataFile = settings->datafname;
  facts.seed = random.recordedSeed();
  facts.threads = threadCount;
  facts.kernel = KernelVariantName(ActiveKernelVariant());
  facts.bootstrap = IsBootstrapRun();
  facts.bootstrapReplicates = finishedReplicates;
  facts.bootstrapRequested = options.bootstrapreps;
  facts.bootstrapTreeFile = output->BootstrapFileName();
  facts.modelName = ModelName(*best.model);
  facts.restarted = restarted;
  facts.score = best.score;
  facts.generations = generationsRun;
  facts.lastTopologyImprovement = lastTopoImprovement;
  facts.totalSeconds = ElapsedSeconds();
  facts.interrupted = userTerminated;
  facts.stoppedAtOnce = stoppedAtOnce;
  facts.finalOptimizationInterrupted = finalOptimizationInterrupted;
  facts.finalOptimizationTimedOut = finalOptimizationTimedOut;
  facts.rooting = settings->outgroup.empty() ? "rooted at the midpoint"
                                             : "rooted on the outgroup " + settings->outgroup;
  // The search's last gain: the first run-log line that reached the score it ended with.
  const std::vector<TracePoint>& trace = output->Trace();
  // The first pass finds the highest score in the trace and the second takes the earliest point
  // that reached it. Scores of -1200, -1100 and -1100 at 10, 40 and 80 seconds give 40. Entries
  // with a negative generation are ignored in both passes, and if no entry is left the time keeps
  // its initial value.
  double searchBest = -1e300;
  for (const TracePoint& p : trace) {
    if (p.generation >= 0) searchBest = std::max(searchBest, p.score);
  }
  for (const TracePoint& p : trace) {
    if (p.generation >= 0 && p.score >= searchBest) {
      facts.secondsToLastImprovement = p.seconds;
      break;
    }
  }
  if (!IsBootstrapRun()) {
    // The length is computed from the tree's written description, parsed again with the taxon
    // count.
    facts.treeLength = TotalTreeLength(ParsePlainTree(best.tree->Description(false, true),
                                                      data->TaxonCount()));
    output->WriteTreePicture(best);
  }
  // A bootstrap series restarts its generations with each replicate: no single trace to draw.
  if (!IsBootstrapRun()) output->WriteTracePicture();
  // Asked for only after the pictures, so that the list can include them.
  facts.files = output->FilesWritten();
  // The internal state file is added by hand, under the conditions a run must meet to have one:
  // the option is on, the run was not stopped at once, and it is not a bootstrap run.
  if (options.inferinternalstateprobs && !stoppedAtOnce && !IsBootstrapRun()) {
    facts.files.emplace_back(settings->ofprefix + ".internalstates.log",
                             "internal state probabilities");
  }
  // Kept in the population as well as written, so that WriteSeriesReport can extend it later
  // without reading the file back.
  searchReport = RunReport(facts, *data, *best.model);
  WriteFileAtomically(output->FileName(".report.txt"), searchReport);
}

// Writes the combined report under the same name as the search's own report and so replaces it.
// The time given is that of this run only.
void Population::WriteSeriesReport(
    const ReplicateSeries& series, const std::string& ending,
    const std::vector<std::pair<std::string, std::string>>& supportFiles) {
  // A series resumed without its search completes the report of the run that searched.
  const std::string searchPart = searchReport.empty() ? output->EarlierReport() : searchReport;
  SeriesFacts facts;
  // Taken from the settings, because CopyOptions sets the count in options to 0 when the series
  // follows a search.
  facts.requested = settings->bootstrapreps;
  facts.automatic = settings->bootstrapauto;
  facts.finished = series.Finished();
  facts.ending = ending;
  facts.seconds = ElapsedSeconds();
  std::vector<std::pair<std::string, std::string>> files = output->FilesWritten();
  // The list is put together from the run's output, the series' own files and the support files,
  // in that order.
  for (const auto& file : series.Files()) files.push_back(file);
  for (const auto& file : supportFiles) {
    // The picture drawn again with support values replaces the search's entry.
    const auto same = std::find_if(files.begin(), files.end(),
                                   [&](const auto& f) { return f.first == file.first; });
    // Files are matched by name. A match keeps its place in the list and only its role text
    // changes, so no file is listed twice on account of the support files.
    if (same != files.end()) {
      same->second = file.second;
    } else {
      files.push_back(file);
    }
  }
  WriteFileAtomically(output->FileName(".report.txt"), SeriesReport(searchPart, facts, files));
}

}  // namespace tovek
