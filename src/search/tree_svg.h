#ifndef TOVEK_SEARCH_TREE_SVG_H
#define TOVEK_SEARCH_TREE_SVG_H

#include <string>
#include <vector>

namespace tovek {

// A tree read back from a written description ("(1:0.1,2:0.2,(3:0.3,4:0.4):0.5)"): node 0 is
// the outermost one, leaves carry their 0-based taxon index. (Not tree/newick.h's PlainTree: two
// classes of one name in one program would share one inline destructor.)
struct DrawnTree {
  struct Node {
    int parent = -1;
    double length = 0.0;  // of the branch to the parent
    int taxon = -1;       // for leaves
    std::vector<int> children;
  };
  std::vector<Node> nodes;
};

// ErrorException for a description that is not a tree of taxon numbers 1..taxonCount.
DrawnTree ParsePlainTree(const std::string& description, int taxonCount);
double TotalTreeLength(const DrawnTree& tree);

// The 0-based taxa an outgroup setting names: names or 1-based numbers, separated by commas (or,
// without commas, by blanks). Empty for an empty setting; ErrorException for a taxon that is not
// in the data, a repeated one, or all of them.
std::vector<int> ParseOutgroup(const std::string& setting, const std::vector<std::string>& names);

// The tree as an SVG phylogram: rooted at the midpoint of its longest leaf-to-leaf path, or on
// the branch that separates the outgroup from the other taxa (on the first outgroup taxon's own
// branch when no branch does); leaves one row each, in drawing order, with their names, and a
// scale bar. The picture grows with the number of taxa.
std::string TreeSvg(const DrawnTree& tree, const std::vector<std::string>& names,
                    const std::vector<int>& outgroup, const std::string& title);

// The characters XML gives a meaning to replaced by their entities.
std::string XmlEscape(const std::string& text);

}  // namespace tovek

#endif
