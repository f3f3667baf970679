#ifndef TOVEK_SEARCH_TRACE_SVG_H
#define TOVEK_SEARCH_TRACE_SVG_H

#include <cstdint>
#include <string>
#include <vector>

namespace tovek {

// One run-log line: generation (-1 for the final line), best lnL, elapsed seconds, precision.
struct TracePoint {
  int generation = 0;
  double score = 0.0;
  int64_t seconds = 0;
  double precision = 0.0;
};

// The search as an SVG picture of two panels, best lnL against generations and against seconds,
// from the run log's own numbers; the precision reductions are marked in both. The final line
// is drawn at the last logged generation. Elements that depend on the clock carry
// data-clock="1".
std::string TraceSvg(const std::vector<TracePoint>& points,
                     const std::vector<TracePoint>& reductions, const std::string& title);

}  // namespace tovek

#endif
