#ifndef TOVEK_SEARCH_TREE_SVG_H
#define TOVEK_SEARCH_TREE_SVG_H

#include <string>
#include <vector>

#include "tree/newick.h"

namespace tovek {

// A tree read back from a written description ("(1:0.1,2:0.2,(3:0.3,4:0.4):0.5)"): node 0 is
// the outermost one, children come after their parent, leaves carry their 0-based taxon index.
// (The Newick reader's PlainTree, so that support labels of a tree read from a file index the
// same nodes; the program has one class of that name.)
// ErrorException for a description that is not a tree of taxon numbers 1..taxonCount.
PlainTree ParsePlainTree(const std::string& description, int taxonCount);
double TotalTreeLength(const PlainTree& tree);

// The 0-based taxa an outgroup setting names: names or 1-based numbers, separated by commas (or,
// without commas, by blanks). Empty for an empty setting; ErrorException for a taxon that is not
// in the data, a repeated one, or all of them.
std::vector<int> ParseOutgroup(const std::string& setting, const std::vector<std::string>& names);

// The tree as an SVG phylogram: rooted at the midpoint of its longest leaf-to-leaf path, or on
// the branch that separates the outgroup from the other taxa (on the first outgroup taxon's own
// branch when no branch does); leaves one row each, in drawing order, with their names, and a
// scale bar. The picture grows with the number of taxa. `labels`, when not empty, holds for each
// node of the tree the label of the branch above it in the tree as given (support values): each is
// drawn at the end of that branch which is an inner node of the picture, left of and above it,
// whichever way the picture roots the tree. `legend`, when not empty, is a line under the title.
std::string TreeSvg(const PlainTree& tree, const std::vector<std::string>& names,
                    const std::vector<int>& outgroup, const std::string& title,
                    const std::vector<std::string>& labels = {},
                    const std::string& legend = "");

// The characters XML gives a meaning to replaced by their entities.
std::string XmlEscape(const std::string& text);

}  // namespace tovek

#endif
