#ifndef TOVEK_TREE_NEWICK_H
#define TOVEK_TREE_NEWICK_H

#include <string>
#include <vector>

#include "tree/newick_names.h"

namespace tovek {

// One node of a tree of any degree, as read from a description.
struct PlainNode {
  int parent = -1;
  std::vector<int> children;
  // A tip's name, or an internal node's label (empty when it has none).
  std::string name;
  double length = 0.0;
  bool hasLength = false;
  // Tips only: the taxon (0-based) once the tree is matched to a taxon list, else -1.
  int taxon = -1;
  // Kept for writing: the label was quoted in the source.
  bool quoted = false;
};

// A rooted tree of any degree; node 0 is the root. Unrooted trees are read with their written
// basal node as the root, which is how every split view of them treats it.
struct PlainTree {
  std::vector<PlainNode> nodes;
  // The tree's name in a NEXUS file, empty for plain Newick.
  std::string title;

  bool IsTip(int v) const { return nodes[v].children.empty(); }
  int TipCount() const;
  // Children before parents ends the list (the root is last).
  std::vector<int> PostOrder() const;
};

// One tree of a description. Grammar: '(' element {',' element} ')' [label] [':' length] ';',
// where an element is a subtree or a tip name with an optional length. Names are unquoted text
// (underscores read as blanks) or single-quoted with '' for a quote; [...] comments are skipped.
// ErrorException naming `where` and the character position for text it cannot use.
PlainTree ParseNewick(const std::string& text, const std::string& where);

// Every tree of a file: a NEXUS file's trees block (its translate table applied) or a plain
// Newick file with any number of trees, one per line or several on a line. ErrorException naming
// the file when it cannot be read, has no tree, or a tree is malformed (with the tree's number).
std::vector<PlainTree> ReadTreeFile(const std::string& path);

// Matches the tips' names to taxon names (blanks and underscores count as the same). ErrorException
// naming the file and the tree number for a name that is not a taxon, a taxon that appears twice,
// and taxa the tree lacks.
void MatchTaxa(PlainTree& tree, const std::vector<std::string>& taxonNames,
               const std::string& file, int treeNumber);

// The tip names of a tree, in the order written (a taxon list for trees read without data).
std::vector<std::string> TipNames(const PlainTree& tree);

// Writes a tree in Newick: tips by their taxon's name from taxonNames (blanks as underscores,
// quoted when they hold underscores or NameNeedsQuotes says so), internal nodes by labels[v] when
// not empty, lengths with the given decimals when the node has one. `comments`, when not empty,
// adds "[...]" text after node v's label (FigTree-style attributes).
std::string WriteNewick(const PlainTree& tree, const std::vector<std::string>& taxonNames,
                        const std::vector<std::string>& labels,
                        const std::vector<std::string>& comments, int decimals);

}  // namespace tovek

#endif
