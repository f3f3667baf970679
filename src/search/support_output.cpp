// Writing support values and consensus trees, for the combined analysis and the standalone mode.
#include "search/support_output.h"

#include <cmath>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/logger.h"
#include "search/tree_svg.h"
#include "tree/consensus.h"
#include "tree/support.h"

namespace tovek {

namespace {

// Decimals of the reference tree's branch lengths; the consensus trees are written with 0 in this
// place.
constexpr int kLengthDecimals = 8;

// Takes a value already on the percent scale, since nothing is multiplied here. Halves round away
// from zero: 66.5 becomes "67".
std::string Percent(double value) { return Format("%d", static_cast<int>(std::lround(value))); }

std::string Transfer(double value) { return Format("%.3f", value); }

// Label v belongs to node v of the tree. A negative support means that the node has no value, and
// its label stays empty, whereas a support of 0 is written out.
std::vector<std::string> Labels(const std::vector<double>& support,
                                std::string (*format)(double)) {
  std::vector<std::string> labels(support.size());
  for (size_t v = 0; v < support.size(); ++v) {
    if (support[v] >= 0.0) labels[v] = format(support[v]);
  }
  return labels;
}

// [&U] tells NEXUS readers to take the tree as unrooted, so the place where the Newick text starts
// is not read as a root.
std::string NexusTree(const std::string& name, const std::string& newick) {
  return "  tree " + name + " = [&U] " + newick + "\n";
}

}  // namespace

// Counts the replicates' splits once and takes the bootstrap percentages and both consensus trees
// from that one counter; the transfer values need the replicate trees themselves. The texts of the
// five tree files are complete before the first of them is written, and the picture follows last.
std::vector<std::pair<std::string, std::string>> WriteSupportFiles(
    const std::string& prefix, const PlainTree& reference,
    const std::vector<std::string>& taxonNames, const std::vector<PlainTree>& replicates,
    const SupportPicture& picture) {
  const int n = static_cast<int>(taxonNames.size());
  SplitCounter counter(n);
  // Every replicate has to be counted before the lines below read the counter, because the
  // percentages, the consensus trees and the printed replicate count all depend on the full set.
  for (const PlainTree& tree : replicates) counter.Add(tree);
  const int count = counter.TreeCount();
  const std::vector<double> proportions = BootstrapProportions(reference, counter);
  const std::vector<double> transfer = TransferSupport(reference, replicates, n);
  const ConsensusTree mr = BuildConsensusTree(ConsensusSplits(counter, false), n, count);
  const ConsensusTree mre = BuildConsensusTree(ConsensusSplits(counter, true), n, count);

  // One entry per node of the reference, as in proportions and transfer. The percentage alone
  // decides whether a node gets the pair: 87.4 and 0.9312 give "&support=87,tbe=0.931", and a
  // negative percentage leaves the node without a comment.
  std::vector<std::string> both(reference.nodes.size());
  for (size_t v = 0; v < both.size(); ++v) {
    if (proportions[v] >= 0.0) {
      both[v] = "&support=" + Percent(proportions[v]) + ",tbe=" + Transfer(transfer[v]);
    }
  }
  // Nodes without support keep an empty string here, so that they do not end up with a bare
  // "&support=".
  auto consensusComments = [](const ConsensusTree& tree) {
    std::vector<std::string> comments = Labels(tree.support, Percent);
    for (std::string& c : comments) {
      if (!c.empty()) c = "&support=" + c;
    }
    return comments;
  };
  std::string nexus = "#NEXUS\n\nbegin trees;\n";
  nexus += Format("  [support from %d replicates]\n", count);
  // WriteNewick takes node labels and node comments as two separate lists. The NEXUS trees fill
  // only the comments and the plain Newick files below only the labels.
  nexus += NexusTree("best", WriteNewick(reference, taxonNames, {}, both, kLengthDecimals));
  nexus += NexusTree("mr", WriteNewick(mr.tree, taxonNames, {}, consensusComments(mr), 0));
  nexus += NexusTree("mre", WriteNewick(mre.tree, taxonNames, {}, consensusComments(mre), 0));
  nexus += "end;\n";

  struct Output {
    std::string ending;
    std::string text;
    const char* what;
  };
  // The order here is the order of writing, of the summary lines and of the returned list. The
  // text in `what` is both printed and returned as the file's role.
  const Output outputs[] = {
      {".support.tre", nexus, "best tree with both support values and the consensus trees"},
      {".support.nwk",
       WriteNewick(reference, taxonNames, Labels(proportions, Percent), {}, kLengthDecimals) +
           "\n",
       "best tree with bootstrap percentages"},
      {".support.tbe.nwk",
       WriteNewick(reference, taxonNames, Labels(transfer, Transfer), {}, kLengthDecimals) + "\n",
       "best tree with transfer bootstrap expectations"},
      {".mr.nwk", WriteNewick(mr.tree, taxonNames, Labels(mr.support, Percent), {}, 0) + "\n",
       "majority-rule consensus"},
      {".mre.nwk", WriteNewick(mre.tree, taxonNames, Labels(mre.support, Percent), {}, 0) + "\n",
       "extended majority-rule consensus"},
  };
  Screen().Print("Support from %d replicate trees:", count);
  std::vector<std::pair<std::string, std::string>> written;
  for (const Output& output : outputs) {
    const std::string name = prefix + output.ending;
    // A file is printed and listed only after its write has returned.
    WriteFileAtomically(name, output.text);
    Screen().Print("  %s: %s", name.c_str(), output.what);
    written.emplace_back(name, output.what);
  }
  // The same test as for the NEXUS comments, so the picture marks the same nodes, here in the form
  // "87/0.931".
  std::vector<std::string> drawn(reference.nodes.size());
  for (size_t v = 0; v < drawn.size(); ++v) {
    if (proportions[v] >= 0.0) drawn[v] = Percent(proportions[v]) + "/" + Transfer(transfer[v]);
  }
  const std::string legend = Format(
      "At the branches: bootstrap percentage / transfer bootstrap expectation, from %d replicates",
      count);
  // The picture's path comes from the caller and is not derived from prefix as the other names
  // are.
  WriteFileAtomically(picture.file, TreeSvg(reference, taxonNames, picture.outgroup,
                                            picture.title, drawn, legend));
  const char* const pictureRole = "picture of the tree with both support values";
  Screen().Print("  %s: %s", picture.file.c_str(), pictureRole);
  written.emplace_back(picture.file, pictureRole);
  return written;
}

// Reads and matches every tree before anything is written, as WriteSupportFiles expects trees that
// already share one taxon list.
void MapSupport(const std::string& treeFile, const std::string& replicateFile,
                const std::string& prefix) {
  PlainTree reference = ReadTreeFile(treeFile)[0];
  const std::vector<std::string> names = TipNames(reference);
  // An unrooted tree of three taxa or fewer has no inner branch that separates two groups of at
  // least two, so there would be nothing to support.
  if (names.size() < 4) {
    throw ErrorException("tree 1 of %s has %d taxa; support needs at least 4", treeFile.c_str(),
                         static_cast<int>(names.size()));
  }
  // The reference is matched against its own names, so that it and the replicates go through the
  // same matching with the same list.
  MatchTaxa(reference, names, treeFile, 1);
  std::vector<PlainTree> replicates = ReadTreeFile(replicateFile);
  for (size_t i = 0; i < replicates.size(); ++i) {
    // Trees are numbered from 1 for the messages, while the index starts at 0.
    MatchTaxa(replicates[i], names, replicateFile, static_cast<int>(i) + 1);
  }
  Screen().Print("Mapping %d replicate trees of %s onto tree 1 of %s (%d taxa)",
                 static_cast<int>(replicates.size()), replicateFile.c_str(), treeFile.c_str(),
                 static_cast<int>(names.size()));
  // The outgroup is left empty, which selects the midpoint rooting that the title states.
  SupportPicture picture;
  picture.file = prefix + ".support.svg";
  picture.title = "Tree 1 of " + treeFile + ", rooted at the midpoint";
  WriteSupportFiles(prefix, reference, names, replicates, picture);
}

}  // namespace tovek
