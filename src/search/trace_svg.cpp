// The picture of a search: two line charts written directly as SVG.
#include "search/trace_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

#include "search/tree_svg.h"

namespace tovek {

namespace {

// The layout in the picture's own units. The panels span x from 90 to 730; the left margin holds
// the score labels and the turned axis title.
constexpr double kWidth = 760.0;
constexpr double kPanelLeft = 90.0;
constexpr double kPanelWidth = 640.0;
constexpr double kPanelHeight = 220.0;
constexpr double kFirstPanelTop = 50.0;
constexpr double kPanelGap = 80.0;
constexpr int kTicks = 5;

// Two decimals are used for positions in the drawing; the data ranges go through Exact instead.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Exact enough to map the picture's coordinates back to the data.
std::string Exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Tick labels keep six significant digits, so -12345.678 reads -12345.7.
std::string Label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Panel divides by high - low, so the two must differ; the ranges used here come from Padded.
struct Range {
  double low;
  double high;
};

// A little room around the data, and a span of at least 1 so that flat lines stay visible.
Range Padded(double low, double high, bool fromZero) {
  if (fromZero) low = 0.0;
  double span = high - low;
  // The span sets the size of the margins. Scores that all equal -500 get the range -500.05 to
  // -499.95, and a last generation of 200 counted from zero gets 0 to 210, with no margin below
  // zero.
  if (!(span > 0.0)) span = 1.0;
  return {fromZero ? low : low - 0.05 * span, high + 0.05 * span};
}

// Round values (multiples of 1, 2 or 5 times a power of ten) inside the range, about kTicks of
// them.
std::vector<double> Ticks(Range range) {
  // For the range 0 to 210 the rough step is 42 and the power 10; the factors try 10, 20 and 50,
  // and 50 is the first that is large enough, which gives ticks at 0, 50, 100, 150 and 200.
  const double span = range.high - range.low;
  const double rough = span / kTicks;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  // The factor 10 covers rough steps above five times the power: 84 leads to a step of 100.
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= rough) break;
  }
  std::vector<double> ticks;
  // Starts at the first multiple of the step inside the range. The small slack at the end keeps a
  // last tick that the rounding of repeated additions has pushed just past the top.
  for (double v = std::ceil(range.low / step) * step; v <= range.high + 1e-9 * span; v += step) {
    // Adding steps up from a negative start can miss zero by a rounding error; such a value is set
    // to 0 so that its label does not show a tiny number.
    ticks.push_back(std::fabs(v) < 1e-12 * span ? 0.0 : v);
  }
  return ticks;
}

// One chart's mapping from data to picture coordinates. It writes to the caller's stream through a
// reference, so the stream must outlive the panel.
class Panel {
 public:
  Panel(std::ostringstream& svg, double top, Range x, Range y) : svg_(svg), top_(top), x_(x), y_(y) {}

  double X(double value) const {
    return kPanelLeft + kPanelWidth * (value - x_.low) / (x_.high - x_.low);
  }
  double Y(double value) const {
    // SVG's y grows downwards, so the high end of the range maps to the panel's top edge and the
    // low end to its bottom.
    return top_ + kPanelHeight * (y_.high - value) / (y_.high - y_.low);
  }

  // The frame, the ticks with their labels, and the axis titles.
  void Axes(const std::string& xTitle, bool clock) {
    // Among the axis parts only the x tick labels carry this mark, since only their values change
    // with the running time.
    const char* mark = clock ? " data-clock=\"1\"" : "";
    svg_ << "<rect x=\"" << Number(kPanelLeft) << "\" y=\"" << Number(top_) << "\" width=\""
         << Number(kPanelWidth) << "\" height=\"" << Number(kPanelHeight)
         << "\" fill=\"none\" stroke=\"#444\"/>\n";
    for (double xv : Ticks(x_)) {
      svg_ << "<text" << mark << " x=\"" << Number(X(xv)) << "\" y=\""
           << Number(top_ + kPanelHeight + 16) << "\" text-anchor=\"middle\">" << Label(xv)
           << "</text>\n";
    }
    for (double yv : Ticks(y_)) {
      // The shift by 4 lowers the text's baseline so that the label sits about level with its grid
      // line.
      svg_ << "<text x=\"" << Number(kPanelLeft - 6) << "\" y=\"" << Number(Y(yv) + 4)
           << "\" text-anchor=\"end\">" << Label(yv) << "</text>\n";
      svg_ << "<path d=\"M" << Number(kPanelLeft) << ' ' << Number(Y(yv)) << 'h'
           << Number(kPanelWidth) << "\" stroke=\"#ddd\"/>\n";
    }
    svg_ << "<text x=\"" << Number(kPanelLeft + kPanelWidth / 2) << "\" y=\""
         << Number(top_ + kPanelHeight + 34) << "\" text-anchor=\"middle\">"
         << XmlEscape(xTitle) << "</text>\n";
    // The rotation turns the title about its own anchor point, so it stays at x = 20 beside the
    // middle of the panel.
    svg_ << "<text x=\"20\" y=\"" << Number(top_ + kPanelHeight / 2)
         << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " << Number(top_ + kPanelHeight / 2)
         << ")\">best lnL</text>\n";
  }

 private:
  std::ostringstream& svg_;
  double top_;
  Range x_;
  Range y_;
};

}  // namespace

// Finds the ranges in one pass over the points, then draws the same points twice, by generation
// and by seconds, on one shared score range. Without points the score range is built around 0 and
// the trace lines are empty.
std::string TraceSvg(const std::vector<TracePoint>& points,
                     const std::vector<TracePoint>& reductions, const std::string& title) {
  int lastGeneration = 0;
  double low = 0.0, high = 0.0;
  int64_t lastSecond = 0;
  // The first point sets both bounds outright; otherwise the initial 0 would stretch the range of
  // scores that are all far below zero.
  bool any = false;
  for (const TracePoint& p : points) {
    // A negative generation is left out of the maximum; generationOf later places such a point at
    // the last generation found here.
    if (p.generation >= 0) lastGeneration = std::max(lastGeneration, p.generation);
    lastSecond = std::max(lastSecond, p.seconds);
    low = any ? std::min(low, p.score) : p.score;
    high = any ? std::max(high, p.score) : p.score;
    any = true;
  }
  const Range scores = Padded(low, high, false);
  // 50 + 440 + 80 + 60 = 630; the last 60 hold the lower panel's tick labels, its axis title and
  // the closing note.
  const double height = kFirstPanelTop + 2 * kPanelHeight + kPanelGap + 60.0;

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(kWidth) << "\" height=\""
      << Number(height) << "\" viewBox=\"0 0 " << Number(kWidth) << ' ' << Number(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>" << XmlEscape(title) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << Number(kPanelLeft) << "\" y=\"24\" font-size=\"14\">" << XmlEscape(title)
      << "</text>\n";

  // by: the x value of a point; clock: whether it depends on the clock (the seconds panel).
  const auto panel = [&](const char* id, double top, Range x, const std::string& xTitle,
                         const std::function<double(const TracePoint&)>& by, bool clock) {
    const char* mark = clock ? " data-clock=\"1\"" : "";
    Panel p(svg, top, x, scores);
    // These attributes are enough to invert the drawing: a data x is x-low plus (picture x - left)
    // / width times (x-high - x-low), and y works likewise from the top down.
    svg << "<g class=\"panel\"" << mark << " id=\"" << id << "\" data-x-low=\"" << Exact(x.low)
        << "\" data-x-high=\"" << Exact(x.high) << "\" data-y-low=\"" << Exact(scores.low)
        << "\" data-y-high=\"" << Exact(scores.high) << "\" data-left=\"" << Number(kPanelLeft)
        << "\" data-top=\"" << Number(top) << "\" data-width=\"" << Number(kPanelWidth)
        << "\" data-height=\"" << Number(kPanelHeight) << "\">\n";
    // The axes come first because SVG paints in document order, which puts the trace and the
    // markers on top of the grid lines.
    p.Axes(xTitle, clock);
    svg << "<polyline class=\"trace\"" << mark << " fill=\"none\" stroke=\"#1f5fa8\" "
        << "stroke-width=\"1.5\" points=\"";
    for (size_t k = 0; k < points.size(); ++k) {
      svg << (k ? " " : "") << Number(p.X(by(points[k]))) << ',' << Number(p.Y(points[k].score));
    }
    svg << "\"/>\n";
    for (const TracePoint& r : reductions) {
      // Reductions go through the same x function and score range as the trace, so a marker lines
      // up with it in either panel. They do not widen the ranges.
      const double rx = p.X(by(r));
      svg << "<g class=\"reduction\"" << mark << "><title>precision reduced to "
          << Label(r.precision) << " at generation " << r.generation << "</title>"
          << "<path d=\"M" << Number(rx) << ' ' << Number(top) << 'v' << Number(kPanelHeight)
          << "\" stroke=\"#c0392b\" stroke-dasharray=\"4 3\"/>"
          << "<circle cx=\"" << Number(rx) << "\" cy=\"" << Number(p.Y(r.score))
          << "\" r=\"3\" fill=\"#c0392b\"/></g>\n";
    }
    svg << "</g>\n";
  };
  const auto generationOf = [&](const TracePoint& t) {
    // With a last generation of 500, a point whose generation is -1 is drawn at 500.
    return static_cast<double>(t.generation < 0 ? lastGeneration : t.generation);
  };
  const auto secondsOf = [](const TracePoint& t) { return static_cast<double>(t.seconds); };
  panel("by-generation", kFirstPanelTop, Padded(0.0, lastGeneration, true), "generation",
        generationOf, false);
  // The second panel starts at 50 + 220 + 80 = 350, below the first one's labels.
  panel("by-time", kFirstPanelTop + kPanelHeight + kPanelGap,
        Padded(0.0, static_cast<double>(lastSecond), true), "seconds", secondsOf, true);
  svg << "<text x=\"" << Number(kPanelLeft) << "\" y=\"" << Number(height - 12)
      << "\" fill=\"#c0392b\">dashed: precision reductions</text>\n";
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tovek
