// The bootstrap series after the search on the data. Unlike the replicates-only series, every
// replicate starts from a seed of its own and a fresh adaptation record and swap history, so that
// a resumed series gives exactly the replicates an uninterrupted one gives, and replicates stop by
// a rule of their own (bootstrapgenthresh, bootstrapprecreductions).
#include <ctime>
#include <limits>
#include <memory>

#include "base/interrupt.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "search/output_files.h"
#include "search/population.h"
#include "search/replicate_series.h"
#include "search/support_output.h"
#include "tree/consensus.h"
#include "tree/swap_history.h"

namespace tovek {

namespace {

// Replicates between bootstopping tests.
constexpr int kBootstopInterval = 50;

// The test after `count` replicates; its permutations depend on the run's seed and the count only.
bool BootstopConverged(const ReplicateSeries& series, int count) {
  const BootstopResult result =
      MreBootstopTest(series.Trees(), static_cast<int>(series.BestTree().TipCount()),
                      static_cast<uint64_t>(ReplicateSeed(series.RunSeed(), -count)));
  Screen().Print(
      "bootstopping test after %d replicates: mean weighted RF distance %.2f%%, %d of 100 "
      "permutations within 3%%: %s",
      count, 100.0 * result.meanDistance, result.passing,
      result.converged ? "converged" : "not converged");
  return result.converged;
}

}  // namespace

void Population::RunReplicateSeries(ReplicateSeries& series) {
  const int total = settings->bootstrapreps;
  const bool automatic = settings->bootstrapauto;
  options.bootstrapreps = total;
  // A replicate is wanted for its topology: it stops once the topology has settled at the final
  // precision, without waiting for model and branch-length mutations to stop gaining.
  options.genthreshfortopoterm = settings->bootstrapgenthresh;
  options.scorethreshforterm = std::numeric_limits<double>::infinity();
  VornConfig replicateSettings = *settings;
  replicateSettings.numberofprecreductions = settings->bootstrapprecreductions;
  restarted = false;
  data->SaveCounts();
  startTime = static_cast<int64_t>(std::time(nullptr));
  now = startTime;
  InstallInterruptHandler();

  bool converged = false;
  const int done = series.Finished();
  if (done > 0) Screen().Print("continuing the bootstrap series after replicate %d", done);
  if (automatic && done > 0 && done % kBootstopInterval == 0) {
    converged = BootstopConverged(series, done);
  }
  for (int r = done + 1; r <= total && !converged; ++r) {
    generation = 0;
    lastPrecisionReduction = 0;
    lastTopoImprovement = 0;
    adaptation = std::make_unique<Adaptation>(replicateSettings);
    swapHistory.Clear();
    random.SetState(ReplicateSeed(series.RunSeed(), r));
    Screen().Print("bootstrap replicate %d (seed %d)", r, random.state());
    data->ResampleCounts([this] { return random.Next(); });
    SetupStartingConditions();
    Run();
    if (userTerminated) {
      Screen().Print("abandoning bootstrap rep %d ....terminating", r);
      break;
    }
    series.Add(r, current[bestIndex]);
    Screen().Print("finished with bootstrap rep %d\n", r);
    if (automatic && r % kBootstopInterval == 0) converged = BootstopConverged(series, r);
  }
  series.Finish();
  std::string ending;
  if (userTerminated) {
    ending = Format("interrupted during replicate %d; the %d finished ones are kept",
                    series.Finished() + 1, series.Finished());
  } else if (converged) {
    ending = Format(
        "bootstopping: the extended majority-rule consensus converged after %d replicates",
        series.Finished());
  } else if (automatic) {
    ending = Format("bootstopping: not converged after %d replicates, the most it runs",
                    series.Finished());
    Screen().Print("%s", ending.c_str());
  } else {
    ending = Format("all %d replicates finished", series.Finished());
  }
  std::vector<std::pair<std::string, std::string>> supportFiles;
  if (series.Finished() > 0) {
    SupportPicture picture;
    picture.file = output->FileName(".best.svg");
    picture.title = output->TreePictureTitle(series.BestScore());
    picture.outgroup = output->Outgroup();
    supportFiles = WriteSupportFiles(settings->ofprefix, series.BestTree(), TaxonNames(*data),
                                     series.Trees(), picture);
  } else {
    ending += " (no support without a finished replicate)";
  }
  WriteSeriesReport(series, ending, supportFiles);
  if (series.Finished() > 0) Screen().Print("finished");
}

}  // namespace tovek
