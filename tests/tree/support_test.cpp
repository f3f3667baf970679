// Support values and consensus trees against independent references: DendroPy's split counts and
// majority-rule consensus and RAxML-NG's transfer support and extended consensus of the same
// replicates (tests/data/support/make_reference.py), and a direct transfer-distance computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tree/consensus.h"
#include "tree/newick.h"
#include "tree/support.h"

namespace tovek {
namespace {

// Ends with a slash, so file names are appended directly.
const std::string kDir = std::string(TOVEK_TEST_DATA_DIR) + "/support/";

using NameSet = std::set<std::string>;

// A split as the names on the side without the first taxon.
NameSet Side(const NameSet& side, const std::vector<std::string>& names) {
  // A split can be named by either of its sides, so one is fixed for use as a map key. With names
  // a to e, {a,b} becomes {c,d,e} while {d,e} stays as it is.
  if (!side.count(names[0])) return side;
  NameSet other;
  for (const std::string& name : names) {
    if (!side.count(name)) other.insert(name);
  }
  return other;
}

// Taxon t of the split is names[t], so this needs the same list, in the same order, that the tree
// was matched to.
NameSet NamesOf(const Split& split, const std::vector<std::string>& names) {
  NameSet set;
  for (size_t t = 0; t < names.size(); ++t) {
    if (split.Has(static_cast<int>(t))) set.insert(names[t]);
  }
  return set;
}

// The taxon numbers in all these trees refer to positions in names, so the list must not be
// reordered once the fixture is built.
struct Fixture {
  std::vector<std::string> names;
  PlainTree reference;
  std::vector<PlainTree> replicates;
};

const Fixture& Data() {
  // Built on the first call and then shared by the tests, which is why it is handed out as const.
  static const Fixture fixture = [] {
    Fixture f;
    f.replicates = ReadTreeFile(kDir + "replicates.nwk");
    f.names = TipNames(f.replicates[0]);
    // The names are sorted before any tree is matched to them, so the replicates and the reference
    // share one final numbering.
    std::sort(f.names.begin(), f.names.end());
    for (size_t i = 0; i < f.replicates.size(); ++i) {
      MatchTaxa(f.replicates[i], f.names, "replicates.nwk", static_cast<int>(i) + 1);
    }
    f.reference = ReadTreeFile(kDir + "reference.nwk")[0];
    MatchTaxa(f.reference, f.names, "reference.nwk", 1);
    return f;
  }();
  return fixture;
}

// Split -> label of a labelled tree read from a file, for every informative split.
std::map<NameSet, double> LabelledSplits(const std::string& file,
                                         const std::vector<std::string>& names) {
  PlainTree tree = ReadTreeFile(file)[0];
  MatchTaxa(tree, names, file, 1);
  const std::vector<Split> splits = NodeSplits(tree, static_cast<int>(names.size()));
  std::map<NameSet, double> labelled;
  // Node 0 is the root and has no branch above it, so it has no split to look at.
  for (size_t v = 1; v < splits.size(); ++v) {
    if (!IsInformative(splits[v], static_cast<int>(names.size()))) continue;
    const std::string& label = tree.nodes[v].name;
    // A missing label becomes -1, which cannot agree with a real support value. A label that is
    // not a number makes stod throw and fails the test.
    labelled[NamesOf(splits[v], names)] = label.empty() ? -1.0 : std::stod(label);
  }
  return labelled;
}

TEST(BootstrapProportions, MatchDendroPySplitCounts) {
  const Fixture& f = Data();
  const int n = static_cast<int>(f.names.size());
  SplitCounter counter(n);
  for (const PlainTree& tree : f.replicates) counter.Add(tree);
  const std::vector<double> support = BootstrapProportions(f.reference, counter);
  const std::vector<Split> splits = NodeSplits(f.reference, n);
  std::map<NameSet, double> ours;
  for (size_t v = 1; v < splits.size(); ++v) {
    // Negative support marks a branch without a value, such as one leading to a tip, so only the
    // internal branches are kept.
    if (support[v] >= 0.0) ours[NamesOf(splits[v], f.names)] = support[v];
  }

  std::ifstream in(kDir + "dendropy_counts.txt");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // Before the tab stand the names of one side, separated by spaces, and after it the number of
    // trees with that split.
    std::istringstream taxa(line.substr(0, tab));
    NameSet side;
    for (std::string name; taxa >> name;) side.insert(name);
    // Turns the count into a percentage of the 101 replicates: a count of 50 gives 5000 / 101,
    // about 49.5.
    const double expected = 100.0 * std::stoi(line.substr(tab + 1)) / 101.0;
    // The file may name either side of a split, so it is brought to the side without the first
    // taxon before the lookup.
    const auto found = ours.find(Side(side, f.names));
    ASSERT_NE(found, ours.end()) << line;
    EXPECT_NEAR(found->second, expected, 1e-9) << line;
    ++checked;
  }
  // A fully resolved unrooted tree of n taxa has n - 3 internal branches. Checking both counts
  // keeps an empty or shortened file from passing and rules out surplus splits on our side.
  EXPECT_EQ(checked, n - 3);
  EXPECT_EQ(ours.size(), static_cast<size_t>(n - 3));
}

TEST(Consensus, MajorityRuleMatchesDendroPy) {
  const Fixture& f = Data();
  const int n = static_cast<int>(f.names.size());
  SplitCounter counter(n);
  for (const PlainTree& tree : f.replicates) counter.Add(tree);
  // False asks for majority splits only, and 101 is the number of trees behind the percentages.
  const ConsensusTree mr = BuildConsensusTree(ConsensusSplits(counter, false), n, 101);
  std::map<NameSet, double> ours;
  const std::vector<Split> splits = NodeSplits(mr.tree, n);
  for (size_t v = 1; v < splits.size(); ++v) {
    if (IsInformative(splits[v], n)) ours[NamesOf(splits[v], f.names)] = mr.support[v];
  }
  std::map<NameSet, double> dendropy = LabelledSplits(kDir + "dendropy_mr.nwk", f.names);
  // Equal sizes, together with each reference split being found below, mean that the two sets of
  // splits are the same.
  ASSERT_EQ(ours.size(), dendropy.size());
  for (const auto& entry : dendropy) {
    const auto found = ours.find(entry.first);
    ASSERT_NE(found, ours.end());
    // The labels in this file are fractions and ours are percentages, so 0.75 there corresponds to
    // 75 here.
    EXPECT_NEAR(found->second, 100.0 * entry.second, 0.01);
  }
}

TEST(Consensus, ExtendedMajorityRuleMatchesRaxmlNg) {
  const Fixture& f = Data();
  const int n = static_cast<int>(f.names.size());
  SplitCounter counter(n);
  for (const PlainTree& tree : f.replicates) counter.Add(tree);
  const std::vector<CountedSplit> chosen = ConsensusSplits(counter, true);
  const ConsensusTree mre = BuildConsensusTree(chosen, n, 101);
  std::map<NameSet, double> ours;
  const std::vector<Split> splits = NodeSplits(mre.tree, n);
  for (size_t v = 1; v < splits.size(); ++v) {
    if (IsInformative(splits[v], n)) ours[NamesOf(splits[v], f.names)] = mre.support[v];
  }
  // Each chosen split must appear as a branch of its own; a smaller number would mean that one was
  // lost while building the tree.
  EXPECT_EQ(ours.size(), chosen.size());
  const std::map<NameSet, double> raxml = LabelledSplits(kDir + "raxml_mre.nwk", f.names);
  ASSERT_EQ(ours.size(), raxml.size());
  for (const auto& entry : raxml) {
    const auto found = ours.find(entry.first);
    ASSERT_NE(found, ours.end());
    // These labels are percentages already, so they are not scaled, and the tolerance is wide
    // enough for labels rounded to whole numbers.
    EXPECT_NEAR(found->second, entry.second, 0.5);
  }
  // The majority splits all belong to the extended consensus.
  for (const CountedSplit& split : ConsensusSplits(counter, false)) {
    EXPECT_TRUE(ours.count(NamesOf(split.split, f.names)));
  }
}

// A split in exactly half of the trees ({c,d,e}, 2 of 4) is not a majority (RAxML-NG's rule;
// DendroPy's consensus(min_freq=0.5) keeps it); the extended consensus takes it.
TEST(Consensus, HalfIsNoMajority) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  // {d,e} is in the first three trees and {c,d,e} in the first two, while {b,d,e}, {b,c,e} and
  // {c,e} occur once each.
  std::vector<PlainTree> trees;
  for (const char* text : {"(a,b,(c,(d,e)));", "(a,b,(c,(d,e)));", "(a,c,(b,(d,e)));",
                           "(a,d,(b,(c,e)));"}) {
    trees.push_back(ParseNewick(text, "tie"));
    MatchTaxa(trees.back(), names, "tie", static_cast<int>(trees.size()));
  }
  SplitCounter counter(5);
  for (const PlainTree& tree : trees) counter.Add(tree);
  // 3 of 4 is more than half and 2 of 4 is not, so {d,e} remains alone.
  const std::vector<CountedSplit> mr = ConsensusSplits(counter, false);
  ASSERT_EQ(mr.size(), 1u);
  EXPECT_EQ(NamesOf(mr[0].split, names), (NameSet{"d", "e"}));
  EXPECT_EQ(mr[0].count, 3);
  const std::vector<CountedSplit> mre = ConsensusSplits(counter, true);
  // Five taxa allow at most 5 - 3 = 2 internal branches, so these two splits, the more frequent
  // one first, complete the tree.
  ASSERT_EQ(mre.size(), 2u);
  EXPECT_EQ(NamesOf(mre[1].split, names), (NameSet{"c", "d", "e"}));
  EXPECT_EQ(mre[1].count, 2);
}

TEST(TransferSupport, MatchesRaxmlNg) {
  const Fixture& f = Data();
  const int n = static_cast<int>(f.names.size());
  const std::vector<double> support = TransferSupport(f.reference, f.replicates, n);
  const std::vector<Split> splits = NodeSplits(f.reference, n);
  const std::map<NameSet, double> raxml = LabelledSplits(kDir + "raxml_tbe.nwk", f.names);
  int checked = 0;
  for (size_t v = 1; v < splits.size(); ++v) {
    if (support[v] < 0.0) continue;
    const auto found = raxml.find(NamesOf(splits[v], f.names));
    ASSERT_NE(found, raxml.end());
    // Both sides are fractions between 0 and 1 here, so nothing is scaled.
    EXPECT_NEAR(support[v], found->second, 1e-6);
    ++checked;
  }
  EXPECT_EQ(checked, n - 3);
}

// A random binary unrooted tree over n taxa, built by joining random pairs.
PlainTree RandomTree(int n, std::mt19937& rng) {
  PlainTree tree;
  // Node 0 is set aside as the root and gets its children last, so taxon t is at node t + 1.
  tree.nodes.resize(1);
  std::vector<int> loose;
  for (int t = 0; t < n; ++t) {
    tree.nodes.emplace_back();
    tree.nodes.back().taxon = t;
    loose.push_back(static_cast<int>(tree.nodes.size()) - 1);
  }
  // Each round replaces two loose nodes by their new parent, one fewer in all. Five taxa go 5, 4,
  // 3 and gain 5 - 3 = 2 inner nodes; the last three hang from the root, as an unrooted binary
  // tree needs.
  while (loose.size() > 3) {
    std::shuffle(loose.begin(), loose.end(), rng);
    // The size before emplace_back is the index of the node about to be added.
    const int joined = static_cast<int>(tree.nodes.size());
    tree.nodes.emplace_back();
    for (int k = 0; k < 2; ++k) {
      tree.nodes[joined].children.push_back(loose.back());
      tree.nodes[loose.back()].parent = joined;
      loose.pop_back();
    }
    loose.push_back(joined);
  }
  for (int v : loose) {
    tree.nodes[0].children.push_back(v);
    tree.nodes[v].parent = 0;
  }
  return tree;
}

// The taxa below every node, as plain sets.
std::vector<std::set<int>> Clades(const PlainTree& tree) {
  std::vector<std::set<int>> clades(tree.nodes.size());
  // Children come before their parents in this order, so a node's set is complete when it is
  // copied upwards.
  for (int v : tree.PostOrder()) {
    if (tree.IsTip(v)) clades[v].insert(tree.nodes[v].taxon);
    if (tree.nodes[v].parent >= 0) {
      clades[tree.nodes[v].parent].insert(clades[v].begin(), clades[v].end());
    }
  }
  return clades;
}

// Transfer distance by its definition: the smallest symmetric difference between the split and
// either side of any branch of the other tree.
int DirectTransferDistance(const std::set<int>& side, const PlainTree& other, int n) {
  // No distance exceeds n, so the first branch looked at can always take its place.
  int best = n;
  const std::vector<std::set<int>> clades = Clades(other);
  for (size_t v = 1; v < clades.size(); ++v) {
    int differ = 0;
    for (int t = 0; t < n; ++t) differ += side.count(t) != clades[v].count(t);
    // n - differ is the distance to the clade's other side. With five taxa, {0,1} against {2,3}
    // differs in 4 places, but against {0,1,4} only in 1, so the distance is 1.
    best = std::min({best, differ, n - differ});
  }
  return best;
}

TEST(TransferSupport, MatchesDirectTransferDistances) {
  std::mt19937 rng(7);
  // Four taxa is the smallest size with an internal branch.
  for (int n : {4, 5, 8, 13, 40, 70}) {
    const PlainTree reference = RandomTree(n, rng);
    std::vector<PlainTree> replicates;
    for (int r = 0; r < 9; ++r) replicates.push_back(RandomTree(n, rng));
    replicates.push_back(RandomTree(n, rng));
    // An exact copy of the reference has distance 0 for each branch, so the best possible match is
    // covered too.
    replicates.back() = reference;
    const std::vector<double> support = TransferSupport(reference, replicates, n);
    const std::vector<std::set<int>> clades = Clades(reference);
    for (size_t v = 1; v < clades.size(); ++v) {
      const int size = static_cast<int>(clades[v].size());
      // The distance counts from the smaller side, whichever side the clade happens to be. Below
      // two taxa the branch leads to a tip and has no support value.
      const int p = std::min(size, n - size);
      if (p < 2) {
        EXPECT_EQ(support[v], -1.0);
        continue;
      }
      double total = 0.0;
      for (const PlainTree& replicate : replicates) {
        total += DirectTransferDistance(clades[v], replicate, n);
      }
      // p - 1 is the largest possible distance, because a tip branch of the other tree differs
      // from the smaller side by just that. With p = 3 and a mean distance of 1 the support is 1 -
      // 1/2 = 0.5.
      EXPECT_NEAR(support[v], 1.0 - total / replicates.size() / (p - 1), 1e-12)
          << "n=" << n << " node " << v;
    }
  }
}

TEST(Bootstop, ConvergesOnAgreeingReplicatesOnly) {
  std::mt19937 rng(11);
  const int n = 30;
  const PlainTree base = RandomTree(n, rng);
  // Identical trees give the same consensus however they are divided, so the mean distance must be
  // exactly zero.
  const std::vector<PlainTree> same(100, base);
  const BootstopResult agreed = MreBootstopTest(same, n, 1);
  EXPECT_TRUE(agreed.converged);
  EXPECT_EQ(agreed.meanDistance, 0.0);

  std::vector<PlainTree> random;
  // Independent random trees share few splits, which gives the opposite case: no permutation may
  // pass.
  for (int r = 0; r < 100; ++r) random.push_back(RandomTree(n, rng));
  const BootstopResult scattered = MreBootstopTest(random, n, 1);
  EXPECT_FALSE(scattered.converged);
  EXPECT_GT(scattered.meanDistance, 0.03);
  EXPECT_EQ(scattered.passing, 0);
  // The same seed gives the same permutations.
  EXPECT_EQ(MreBootstopTest(random, n, 1).meanDistance, scattered.meanDistance);
}

}  // namespace
}  // namespace tovek
