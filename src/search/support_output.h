#ifndef TOVEK_SEARCH_SUPPORT_OUTPUT_H
#define TOVEK_SEARCH_SUPPORT_OUTPUT_H

#include <string>
#include <utility>
#include <vector>

#include "tree/newick.h"

namespace tovek {

// Where and how WriteSupportFiles draws the reference.
struct SupportPicture {
  std::string file;
  std::string title;
  std::vector<int> outgroup;  // empty: rooted at the midpoint
};

// The support files of a reference tree and its replicates, all taxa matched already:
//   <prefix>.support.tre   NEXUS: the reference with [&support=P,tbe=T] on every inner branch, and
//                          the majority-rule and extended majority-rule consensus trees with
//                          [&support=P]; FigTree shows these attributes as node labels.
//   <prefix>.support.nwk   Newick: the reference with bootstrap percentages as node labels;
//   <prefix>.support.tbe.nwk  the same with transfer bootstrap expectations (0..1);
//   <prefix>.mr.nwk, <prefix>.mre.nwk  the consensus trees with their percentages;
//   picture.file           the reference drawn (TreeSvg) with "P/T" at its inner branches, the
//                          labels of the two Newick files.
// Each file is replaced whole, so a crash leaves the previous one. Prints a summary line per file
// and returns the files with their roles.
std::vector<std::pair<std::string, std::string>> WriteSupportFiles(
    const std::string& prefix, const PlainTree& reference,
    const std::vector<std::string>& taxonNames, const std::vector<PlainTree>& replicates,
    const SupportPicture& picture);

// Support for an existing tree: the first tree of treeFile (its taxa define the set) and every
// tree of replicateFile, matched by name, to the files of WriteSupportFiles. ErrorException
// naming the file and tree for trees that cannot be read or matched. The picture is
// <prefix>.support.svg, rooted at the midpoint.
void MapSupport(const std::string& treeFile, const std::string& replicateFile,
                const std::string& prefix);

}  // namespace tovek

#endif
