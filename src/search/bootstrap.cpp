// Bootstrap runs: one complete search per replicate on resampled pattern counts, each replicate's
// best tree to the bootstrap tree file.
#include <ctime>

#include "base/interrupt.h"
#include "base/logger.h"
#include "base/random.h"
#include "data/data_matrix.h"
#include "search/population.h"

namespace tovek {

void Population::PrepareBootstrap() {
  current[0].model->PrintModelReport();
  NoteModelWithoutMutableParameters();
}

void Population::RunBootstrap() {
  // Every resample starts from the counts as read.
  data->SaveCounts();
  startTime = static_cast<int64_t>(std::time(nullptr));
  now = startTime;
  InstallInterruptHandler();

  for (int r = 1; r <= options.bootstrapreps; ++r) {
    generation = 0;
    lastPrecisionReduction = 0;
    lastTopoImprovement = 0;
    Screen().Print("bootstrap replicate %d (seed %d)", r, random.state());
    data->ResampleCounts([this] { return random.Next(); });
    SetupStartingConditions();
    Run();
    if (userTerminated) {
      // The interrupted replicate's tree is not a finished search; the earlier ones are kept.
      Screen().Print("abandoning bootstrap rep %d ....terminating", r);
      break;
    }
    adaptation->precision = adaptation->startPrecision;
    output->WriteBootstrapTree(r, current[bestIndex]);
    finishedReplicates = r;
    Screen().Print("finished with bootstrap rep %d\n", r);
  }
  output->Finish(current[bestIndex], userTerminated);
  WriteRunSummary();
  PrintEndLine();
}

}  // namespace tovek
