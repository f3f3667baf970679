#ifndef TOVEK_SEARCH_SUPPORT_OUTPUT_H
#define TOVEK_SEARCH_SUPPORT_OUTPUT_H

#include <string>
#include <vector>

#include "tree/newick.h"

namespace tovek {

// The support files of a reference tree and its replicates, all taxa matched already:
//   <prefix>.support.tre   NEXUS: the reference with [&support=P,tbe=T] on every inner branch, and
//                          the majority-rule and extended majority-rule consensus trees with
//                          [&support=P]; FigTree shows these attributes as node labels.
//   <prefix>.support.nwk   Newick: the reference with bootstrap percentages as node labels;
//   <prefix>.support.tbe.nwk  the same with transfer bootstrap expectations (0..1);
//   <prefix>.mr.nwk, <prefix>.mre.nwk  the consensus trees with their percentages.
// Each file is replaced whole, so a crash leaves the previous one. Prints a summary line per file.
void WriteSupportFiles(const std::string& prefix, const PlainTree& reference,
                       const std::vector<std::string>& taxonNames,
                       const std::vector<PlainTree>& replicates);

// Support for an existing tree: the first tree of treeFile (its taxa define the set) and every
// tree of replicateFile, matched by name, to the files of WriteSupportFiles. ErrorException
// naming the file and tree for trees that cannot be read or matched.
void MapSupport(const std::string& treeFile, const std::string& replicateFile,
                const std::string& prefix);

}  // namespace tovek

#endif
