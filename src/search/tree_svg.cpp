// The best tree drawn as an SVG phylogram, written directly: the description read back into a
// small tree, rooted for drawing, laid out one leaf per row.
#include "search/tree_svg.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "base/error.h"

namespace tovek {

namespace {

// Picture geometry in pixels.
constexpr double kMargin = 20.0;
constexpr double kTitleHeight = 30.0;
constexpr double kRowHeight = 16.0;
constexpr double kTreeWidth = 640.0;
constexpr double kLabelGap = 4.0;
// Baseline of a 12 px name below the centre of its row.
constexpr double kLabelBaseline = 4.0;
constexpr double kCharacterWidth = 7.2;
constexpr double kScaleBarHeight = 40.0;
constexpr double kLegendHeight = 16.0;
// A branch's label sits this far left of and above the node it leads to.
constexpr double kBranchLabelGap = 3.0;

// Recursive descent with one shared cursor, at_: Node() reads one subtree and leaves the cursor
// just behind it, and Next() consumes a character only when it is the expected one. An object is
// good for one Parse(), which moves the finished tree out.
class DescriptionParser {
 public:
  DescriptionParser(const std::string& text, int taxonCount)
      : text_(text), taxonCount_(taxonCount) {}

  // The outermost subtree, one optional semicolon and blanks are accepted; anything left over is
  // an error. A label after a closing bracket is not part of this grammar, so "(1,2)95" fails here
  // with the cursor at the 9.
  PlainTree Parse() {
    Node(-1);
    Skip();
    if (at_ < text_.size() && text_[at_] == ';') ++at_;
    Skip();
    if (at_ != text_.size()) Fail("text after the tree");
    // Node() cannot return without having read at least one leaf, so seen_ has its taxonCount
    // entries by now and the loop finds a taxon the text left out.
    for (size_t t = 0; t < seen_.size(); ++t) {
      if (!seen_[t]) Fail(Format("no taxon %d", static_cast<int>(t) + 1).c_str());
    }
    return std::move(tree_);
  }

 private:
  // The reported position counts from 1, and it is wherever the cursor stands, so callers move at_
  // past a token only once they are willing to have the error point behind it.
  [[noreturn]] void Fail(const char* what) const {
    throw ErrorException("Cannot draw the tree: %s at character %d of its description", what,
                         static_cast<int>(at_) + 1);
  }
  void Skip() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks even when the answer is false; that is harmless to callers because blanks carry
  // no meaning between tokens.
  bool Next(char c) {
    Skip();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Appends the node before reading its children, which gives parents smaller indices than their
  // descendants; OutgroupRoot() depends on that order. Returns the new node's index.
  int Node(int parent) {
    const int index = static_cast<int>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    tree_.nodes[index].parent = parent;
    if (Next('(')) {
      do {
        // The recursion can reallocate tree_.nodes, so the child's index is taken first and the
        // parent is looked up again by index afterwards. A reference to the parent held across
        // this call would dangle.
        const int child = Node(index);
        tree_.nodes[index].children.push_back(child);
      } while (Next(','));
      if (!Next(')')) Fail("a missing ')'");
    } else {
      Skip();
      size_t end = at_;
      while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
      // Nine digits at most keep the value within a 32-bit int, so std::stoi cannot overflow;
      // 999999999 passes here and is then judged by the range test.
      if (end == at_ || end - at_ > 9) Fail("no taxon number");
      const int taxon = std::stoi(text_.substr(at_, end - at_));
      at_ = end;
      if (taxon < 1 || taxon > taxonCount_) Fail("a taxon number out of range");
      // Sized at the first leaf; an empty vector therefore means that no leaf has been read yet.
      if (seen_.empty()) seen_.assign(static_cast<size_t>(taxonCount_), false);
      if (seen_[static_cast<size_t>(taxon - 1)]) Fail("a repeated taxon");
      seen_[static_cast<size_t>(taxon - 1)] = true;
      tree_.nodes[index].taxon = taxon - 1;
    }
    if (Next(':')) {
      Skip();
      const char* begin = text_.c_str() + at_;
      char* end = nullptr;
      const double length = std::strtod(begin, &end);
      // strtod also accepts words such as "inf" and "nan", which the finiteness test turns away;
      // end == begin means that it found no number at all.
      if (end == begin || !std::isfinite(length)) Fail("a branch length that is no number");
      at_ += static_cast<size_t>(end - begin);
      // Negative lengths become 0, because Walk() uses negative distances as its mark for
      // unvisited nodes and the drawing needs depths that do not shrink towards the leaves.
      tree_.nodes[index].length = std::max(0.0, length);
      tree_.nodes[index].hasLength = true;
    }
    return index;
  }

  // A reference, not a copy: the text must outlive the parser, as it does within the single
  // expression in ParsePlainTree().
  const std::string& text_;
  const int taxonCount_;
  size_t at_ = 0;
  std::vector<bool> seen_;
  PlainTree tree_;
};

// The tree as undirected, weighted adjacency lists.
struct Edge {
  int to;
  double length;
};
using Graph = std::vector<std::vector<Edge>>;

// Enters each branch at both of its ends, so that the tree can be walked from any node whatever
// its written root. The outermost node has no parent, so a length written after it gets no edge
// and is not drawn.
Graph ToGraph(const PlainTree& tree) {
  Graph graph(tree.nodes.size());
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    const int parent = tree.nodes[v].parent;
    if (parent < 0) continue;
    graph[static_cast<size_t>(parent)].push_back({static_cast<int>(v), tree.nodes[v].length});
    graph[v].push_back({parent, tree.nodes[v].length});
  }
  return graph;
}

// Distances and predecessors from `from` over the whole tree.
void Walk(const Graph& graph, int from, std::vector<double>& distance, std::vector<int>& previous) {
  // -1 marks a node as not yet reached. This works only while lengths are not negative, since a
  // reached node must have a distance of at least 0.
  distance.assign(graph.size(), -1.0);
  previous.assign(graph.size(), -1);
  std::vector<int> stack{from};
  distance[static_cast<size_t>(from)] = 0.0;
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    // Between two nodes of a tree there is one path, so the first distance found is final and the
    // order in which the stack is emptied does not matter.
    for (const Edge& e : graph[static_cast<size_t>(v)]) {
      if (distance[static_cast<size_t>(e.to)] >= 0.0) continue;
      distance[static_cast<size_t>(e.to)] = distance[static_cast<size_t>(v)] + e.length;
      previous[static_cast<size_t>(e.to)] = v;
      stack.push_back(e.to);
    }
  }
}

// Inner nodes are passed over. On a tie the leaf with the lowest index wins, since only a strictly
// larger distance replaces it; the result is -1 when the tree has no leaf.
int FarthestLeaf(const PlainTree& tree, const std::vector<double>& distance) {
  int best = -1;
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    if (tree.nodes[v].taxon < 0) continue;
    if (best < 0 || distance[v] > distance[static_cast<size_t>(best)]) best = static_cast<int>(v);
  }
  return best;
}

// Where the drawing's root goes: on the branch between u and v, `fromU` away from u.
struct RootPlace {
  int u;
  int v;
  double fromU;
};

// Two walks find the longest leaf-to-leaf path: the leaf farthest from an arbitrary one is an end
// of such a path, and the leaf farthest from that is the other end. For "(1:1,2:2,(3:3,4:4):5)"
// the walk from taxon 1 ends at taxon 4, at distance 10, and the walk from taxon 4 ends at taxon
// 2, at distance 11.
RootPlace MidpointRoot(const PlainTree& tree, const Graph& graph) {
  std::vector<double> distance;
  std::vector<int> previous;
  // With equal distances everywhere this simply picks the first leaf as the starting point.
  const int anyLeaf = FarthestLeaf(tree, std::vector<double>(tree.nodes.size(), 0.0));
  Walk(graph, anyLeaf, distance, previous);
  const int a = FarthestLeaf(tree, distance);
  Walk(graph, a, distance, previous);
  const int b = FarthestLeaf(tree, distance);
  const double half = distance[static_cast<size_t>(b)] / 2.0;
  // From b back towards a until the branch that holds the middle.
  int v = b;
  while (previous[static_cast<size_t>(v)] >= 0) {
    const int u = previous[static_cast<size_t>(v)];
    // Distances from a fall on the way back, so the first u at or below half ends the search. In
    // the example above half is 5.5: the outermost node is 9 from taxon 4, the inner node 4, so
    // the root lies 1.5 from the inner node on the branch of length 5.
    if (distance[static_cast<size_t>(u)] <= half) {
      return {u, v, half - distance[static_cast<size_t>(u)]};
    }
    v = u;
  }
  return {a, a, 0.0};
}

// Needs a non-empty outgroup whose indices are below the number of leaves, and a tree whose leaves
// carry the indices 0 to taxa - 1, because wanted is indexed by both.
RootPlace OutgroupRoot(const PlainTree& tree, const std::vector<int>& outgroup) {
  const size_t n = tree.nodes.size();
  std::vector<bool> wanted;
  int taxa = 0;
  for (const PlainNode& node : tree.nodes) taxa += node.taxon >= 0 ? 1 : 0;
  wanted.assign(static_cast<size_t>(taxa), false);
  for (int t : outgroup) wanted[static_cast<size_t>(t)] = true;
  // Outgroup taxa and all taxa below each node (children come after their parent).
  std::vector<int> inside(n, 0), below(n, 0);
  // Going backwards visits children before their parent, so each node's counts are complete when
  // they are added to the parent's.
  for (size_t k = n; k-- > 0;) {
    const PlainNode& node = tree.nodes[k];
    if (node.taxon >= 0) {
      below[k] = 1;
      inside[k] = wanted[static_cast<size_t>(node.taxon)] ? 1 : 0;
    }
    if (node.parent >= 0) {
      below[static_cast<size_t>(node.parent)] += below[k];
      inside[static_cast<size_t>(node.parent)] += inside[k];
    }
  }
  const int size = static_cast<int>(outgroup.size());
  int firstLeaf = -1;
  for (size_t k = 0; k < n; ++k) {
    const PlainNode& node = tree.nodes[k];
    if (node.taxon == outgroup.front()) firstLeaf = static_cast<int>(k);
    if (node.parent < 0) continue;
    // A branch separates the outgroup when the taxa below it are just the outgroup, or just all
    // the others, as the written root may lie on either side. In "(1,2,(3,4))" the branch above
    // (3,4) serves outgroup 3,4 by the first test and outgroup 1,2 by the second.
    const bool exactly = inside[k] == size && below[k] == size;
    const bool complement = inside[k] == 0 && below[k] == taxa - size;
    if (exactly || complement) {
      // The position is not determined by the data here, so the branch is cut in the middle.
      return {node.parent, static_cast<int>(k), node.length / 2.0};
    }
  }
  // No branch fits, for example with outgroup 1,3 in "(1,2,(3,4))"; the other outgroup taxa then
  // end up among the rest.
  const PlainNode& leaf = tree.nodes[static_cast<size_t>(firstLeaf)];
  return {leaf.parent, firstLeaf, leaf.length / 2.0};
}

// A rooted copy for drawing: node positions (depth from the root) and rows.
struct Layout {
  std::vector<double> depth;
  std::vector<double> row;
  std::vector<std::vector<int>> children;
  std::vector<int> leafOrder;  // node indices of the leaves, top to bottom
  // Index of the added root node, one past the tree's last node. The other indices are those of
  // the PlainTree, so depth, row and children have one entry more than the tree has nodes.
  int root = -1;
  double maxDepth = 0.0;
};

// Turns the undirected graph into a rooted layout in one recursion: depths are set on the way
// down, rows on the way back up, because an inner node's row depends on those of its children.
Layout Arrange(const PlainTree& tree, const Graph& graph, const RootPlace& place) {
  Layout layout;
  const size_t n = tree.nodes.size();
  layout.root = static_cast<int>(n);
  layout.depth.assign(n + 1, 0.0);
  layout.row.assign(n + 1, 0.0);
  layout.children.assign(n + 1, {});
  double nextRow = 0.0;
  // Depth-first from the root, the branches in the order the description has them.
  std::function<void(int, int, double)> visit = [&](int v, int from, double depth) {
    layout.depth[static_cast<size_t>(v)] = depth;
    layout.maxDepth = std::max(layout.maxDepth, depth);
    // The reference stays valid through the recursion because children was given its full size
    // beforehand.
    std::vector<int>& kids = layout.children[static_cast<size_t>(v)];
    for (const Edge& e : graph[static_cast<size_t>(v)]) {
      // The root's branch is split: its halves are the root's own edges.
      const bool rootBranch = (v == place.u && e.to == place.v) || (v == place.v && e.to == place.u);
      if (e.to == from || rootBranch) continue;
      kids.push_back(e.to);
      visit(e.to, v, depth + e.length);
    }
    if (kids.empty()) {
      // Leaves take rows 0, 1, 2 and so on in the order they are reached. An inner node sits
      // halfway between its first and last child: children in rows 0 and 1 put it at 0.5, and a
      // third child in row 2 beside it puts their parent at 1.25.
      layout.row[static_cast<size_t>(v)] = nextRow++;
      layout.leafOrder.push_back(v);
    } else {
      layout.row[static_cast<size_t>(v)] =
          (layout.row[static_cast<size_t>(kids.front())] + layout.row[static_cast<size_t>(kids.back())]) / 2.0;
    }
  };
  const int r = layout.root;
  if (place.u == place.v) {
    // A tree of one leaf.
    layout.children[static_cast<size_t>(r)] = {place.u};
    visit(place.u, -1, 0.0);
  } else {
    double length = 0.0;
    for (const Edge& e : graph[static_cast<size_t>(place.u)]) {
      if (e.to == place.v) length = e.length;
    }
    layout.children[static_cast<size_t>(r)] = {place.u, place.v};
    // The two ends start at depths that add up to the length of the split branch: a branch of 5
    // cut 1.5 from u puts u at 1.5 and v at 3.5.
    visit(place.u, place.v, place.fromU);
    visit(place.v, place.u, length - place.fromU);
  }
  const std::vector<int>& top = layout.children[static_cast<size_t>(r)];
  layout.row[static_cast<size_t>(r)] =
      (layout.row[static_cast<size_t>(top.front())] + layout.row[static_cast<size_t>(top.back())]) / 2.0;
  return layout;
}

// A round length (1, 2 or 5 times a power of ten) of about a fifth of the deepest leaf.
double ScaleBarLength(double maxDepth) {
  // Written as a negation so that NaN gives 0 as well; TreeSvg() draws no bar for 0.
  if (!(maxDepth > 0.0)) return 0.0;
  const double target = maxDepth / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(target)));
  // Takes the largest step that does not exceed the target. A depth of 0.37 gives a target of
  // 0.074 and a power of 0.01, so 5 steps fit and the bar is 0.05.
  for (double step : {5.0, 2.0, 1.0}) {
    if (step * power <= target) return step * power;
  }
  // Reached only if rounding in log10 or pow leaves the power slightly above the target.
  return power;
}

// Two decimals for pixel coordinates. Branch lengths do not go through here, since a short one
// such as 0.001 would print as 0.00.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The label of each drawn branch, by the node it leads to in the picture: a branch's label in the
// given tree belongs to its lower node there, which the picture's rooting may have turned upside
// down; the two halves of the branch the picture's root splits share one label, drawn once.
std::vector<std::string> DrawnLabels(const PlainTree& tree, const Layout& layout,
                                     const std::vector<std::string>& labels) {
  std::vector<std::string> drawn(layout.children.size());
  if (labels.empty()) return drawn;
  // For two neighbouring nodes, gives the one that is the child in the given tree, which is where
  // the label is stored. If the picture is rooted on the branch of taxon 3 in "(1,2,(3,4))", the
  // outermost node hangs below the inner one, yet their branch still takes the inner node's label.
  const auto lowerEnd = [&](int a, int b) {
    return static_cast<size_t>(tree.nodes[static_cast<size_t>(a)].parent == b ? a : b);
  };
  // Stops short of the added root, which has no entry in tree.nodes; its two edges are dealt with
  // below.
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    for (int kid : layout.children[v]) {
      drawn[static_cast<size_t>(kid)] = labels[lowerEnd(kid, static_cast<int>(v))];
    }
  }
  const std::vector<int>& top = layout.children[static_cast<size_t>(layout.root)];
  if (top.size() == 2) {
    const std::string& label = labels[lowerEnd(top[0], top[1])];
    // The shared label goes to the first half if that leads to an inner node, otherwise to the
    // second, since labels at leaves are wiped afterwards.
    const bool firstInner = !layout.children[static_cast<size_t>(top[0])].empty();
    drawn[static_cast<size_t>(top[firstInner ? 0 : 1])] = label;
  }
  for (size_t v = 0; v < drawn.size(); ++v) {
    if (layout.children[v].empty()) drawn[v].clear();
  }
  return drawn;
}

}  // namespace

PlainTree ParsePlainTree(const std::string& description, int taxonCount) {
  return DescriptionParser(description, taxonCount).Parse();
}

// Includes a length written after the outermost node, although the picture has no branch for it.
double TotalTreeLength(const PlainTree& tree) {
  double total = 0.0;
  for (const PlainNode& node : tree.nodes) total += node.length;
  return total;
}

// Names are tried before numbers, so a taxon called "3" wins over the third taxon. The result
// keeps the order of the setting, and its first entry matters to OutgroupRoot().
std::vector<int> ParseOutgroup(const std::string& setting, const std::vector<std::string>& names) {
  std::vector<std::string> words;
  // A single comma anywhere switches to comma splitting, which is what lets names contain blanks.
  // Without one, "Homo sapiens" is two words and the name has to be given as "Homo_sapiens".
  const bool commas = setting.find(',') != std::string::npos;
  std::istringstream in(setting);
  std::string word;
  while (commas ? static_cast<bool>(std::getline(in, word, ',')) : static_cast<bool>(in >> word)) {
    word = Trimmed(word);
    if (!word.empty()) words.push_back(word);
  }
  std::vector<int> taxa;
  for (const std::string& w : words) {
    int found = -1;
    for (size_t t = 0; t < names.size() && found < 0; ++t) {
      std::string underscored = names[t];
      std::replace(underscored.begin(), underscored.end(), ' ', '_');
      if (w == names[t] || w == underscored) found = static_cast<int>(t);
    }
    // Fewer than ten digits, so std::stoi stays within a 32-bit int.
    if (found < 0 && w.find_first_not_of("0123456789") == std::string::npos && w.size() < 10) {
      const int number = std::stoi(w);
      if (number >= 1 && number <= static_cast<int>(names.size())) found = number - 1;
    }
    if (found < 0) {
      throw ErrorException("outgroup: \"%s\" is no taxon of the data (give names or numbers)",
                           w.c_str());
    }
    // Compares indices rather than words, so a taxon given once by name and once by number is
    // caught too.
    if (std::find(taxa.begin(), taxa.end(), found) != taxa.end()) {
      throw ErrorException("outgroup: taxon \"%s\" is given twice", w.c_str());
    }
    taxa.push_back(found);
  }
  // Duplicates were refused above, so equal sizes mean that all taxa were named.
  if (!taxa.empty() && taxa.size() >= names.size()) {
    throw ErrorException("outgroup: it names every taxon, so it roots nothing");
  }
  return taxa;
}

// Replaces character by character in one pass, so the ampersands of the inserted entities are not
// escaped again. Other bytes, UTF-8 sequences included, pass through unchanged.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Fixes the root, then the layout, then writes elements from back to front. Names are looked up by
// taxon index and labels by node index of the given tree, so both must cover the whole tree.
std::string TreeSvg(const PlainTree& tree, const std::vector<std::string>& names,
                    const std::vector<int>& outgroup, const std::string& title,
                    const std::vector<std::string>& labels, const std::string& legend) {
  const Graph graph = ToGraph(tree);
  const RootPlace place = outgroup.empty() ? MidpointRoot(tree, graph) : OutgroupRoot(tree, outgroup);
  const Layout layout = Arrange(tree, graph, place);

  size_t longestName = 0;
  for (const std::string& name : names) longestName = std::max(longestName, name.size());
  // Stretches the deepest node to the full tree width; 1.0 avoids a division by zero when there is
  // no depth.
  const double scale = layout.maxDepth > 0.0 ? kTreeWidth / layout.maxDepth : 1.0;
  const double left = kMargin;
  // The legend's room is added only when there is a legend, which moves the tree down from 50 to
  // 66.
  const double top = kMargin + kTitleHeight + (legend.empty() ? 0.0 : kLegendHeight);
  const double width =
      left + kTreeWidth + kLabelGap + kCharacterWidth * static_cast<double>(longestName) + kMargin;
  const double height =
      top + kRowHeight * static_cast<double>(layout.leafOrder.size()) + kScaleBarHeight;
  const auto x = [&](int v) { return left + scale * layout.depth[static_cast<size_t>(v)]; };
  // The half row centres a leaf in its band: without a legend row 0 is drawn at y = 58 and row 0.5
  // at 66.
  const auto y = [&](int v) {
    return top + kRowHeight * (layout.row[static_cast<size_t>(v)] + 0.5);
  };

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(width) << "\" height=\""
      << Number(height) << "\" viewBox=\"0 0 " << Number(width) << ' ' << Number(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>" << XmlEscape(title) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text class=\"title\" x=\"" << Number(kMargin) << "\" y=\"" << Number(kMargin + 4)
      << "\" font-size=\"14\">" << XmlEscape(title) << "</text>\n";
  if (!legend.empty()) {
    svg << "<text class=\"legend\" x=\"" << Number(kMargin) << "\" y=\""
        << Number(kMargin + kTitleHeight) << "\" font-size=\"11\">" << XmlEscape(legend)
        << "</text>\n";
  }
  // The root's x and the pixels per unit of branch length, for whoever reads the picture back.
  svg << "<g class=\"tree\" data-root-x=\"" << Number(x(layout.root)) << "\" data-scale=\""
      << scale << "\" stroke=\"black\" stroke-width=\"1.5\" fill=\"none\" "
      << "stroke-linecap=\"square\">\n";
  for (size_t v = 0; v < layout.children.size(); ++v) {
    const std::vector<int>& kids = layout.children[v];
    const int node = static_cast<int>(v);
    // The upright line joins the rows of the first and last child. A single child shares its
    // parent's row, so no upright is needed there.
    if (kids.size() > 1) {
      svg << "<path d=\"M" << Number(x(node)) << ' ' << Number(y(kids.front())) << 'V'
          << Number(y(kids.back())) << "\"/>\n";
    }
    for (int kid : kids) {
      svg << "<path d=\"M" << Number(x(node)) << ' ' << Number(y(kid)) << 'H' << Number(x(kid))
          << "\"/>\n";
    }
  }
  svg << "</g>\n<g class=\"taxa\" fill=\"black\">\n";
  for (int leaf : layout.leafOrder) {
    const int taxon = tree.nodes[static_cast<size_t>(leaf)].taxon;
    svg << "<text class=\"taxon\" x=\"" << Number(x(leaf) + kLabelGap) << "\" y=\""
        << Number(y(leaf) + kLabelBaseline) << "\">" << XmlEscape(names[static_cast<size_t>(taxon)])
        << "</text>\n";
  }
  svg << "</g>\n";
  const std::vector<std::string> drawn = DrawnLabels(tree, layout, labels);
  if (!labels.empty()) {
    svg << "<g class=\"branch-labels\" fill=\"dimgray\" font-size=\"10\" text-anchor=\"end\">\n";
    for (size_t v = 0; v < drawn.size(); ++v) {
      if (drawn[v].empty()) continue;
      const int node = static_cast<int>(v);
      svg << "<text class=\"support\" x=\"" << Number(x(node) - kBranchLabelGap) << "\" y=\""
          << Number(y(node) - kBranchLabelGap) << "\">" << XmlEscape(drawn[v]) << "</text>\n";
    }
    svg << "</g>\n";
  }
  const double bar = ScaleBarLength(layout.maxDepth);
  if (bar > 0.0) {
    // The bar lies 16 below the last row and its text another 16 lower, which has to stay within
    // kScaleBarHeight.
    const double barY = top + kRowHeight * static_cast<double>(layout.leafOrder.size()) + 16.0;
    char label[32];
    std::snprintf(label, sizeof label, "%g", bar);
    // The bar uses the same scale as the branches: 0.05 in a tree of depth 0.37 is about 86.5
    // pixels long.
    svg << "<g class=\"scale-bar\" data-length=\"" << label << "\">\n"
        << "<path d=\"M" << Number(left) << ' ' << Number(barY) << 'H'
        << Number(left + scale * bar) << "\" stroke=\"black\" stroke-width=\"1.5\"/>\n"
        << "<text x=\"" << Number(left + scale * bar / 2.0) << "\" y=\"" << Number(barY + 16.0)
        << "\" text-anchor=\"middle\">" << label << " substitutions per site</text>\n"
        << "</g>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tovek
