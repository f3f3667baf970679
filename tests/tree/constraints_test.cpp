/*
 * Checks topology constraints from their text form to their effect on moves. The reading tests
 * turn constraint text into standardized splits or an error message and compare these with a
 * table. The move tests use brute force as the reference: each unfiltered candidate is carried out
 * on a copy of the tree, the result is judged by its splits, and the surviving targets must equal,
 * in order, what the filter leaves. Trees get ComputeBipartitions and then StandardizeBipartitions
 * before candidates are filtered. Counters at the end of the larger tests make sure that moves,
 * removals or new splits really occurred.
 */
#include "tree/constraints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/settings.h"
#include "support/temp_dir.h"
#include "tree/constraint_test_util.h"
#include "tree/random_tree.h"
#include "tree/topology_mutation.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace {

using testing::InternalSplits;
using testing::MakeConstraint;
using testing::MakeData;
using testing::SatisfiesAll;
using testing::ScratchMoves;

// The first number counts constraints from 0 and the second counts characters including the sign.
// Five taxa need six characters, so "+**.." is reported as having 5 and "-..**.x" as having 7.
const char* const kWrongLength =
    "constraint # %d does not have the correct number of characters!\n(has %d) constraint "
    "strings must start with \n'+' (positive constraint) or '-' (negative constraint)\nfollowed "
    "by either a ...*** type specification\nor a constraint in newick format";
// Reported when the character after the sign starts neither a mask nor a tree. Only that character
// matters: "+x...." fails, while "+*x*-." is read as a mask.
const char* const kUnknownForm =
    "problem with constraint # %d\nconstraint strings must start with \n'+' (positive "
    "constraint) or '-' (negative constraint)\nfollowed by either a ...*** type specification\nor "
    "a constraint in newick format";
// Takes no number, unlike the two messages above.
const char* const kMissingSign =
    "constraint string must start with '+' (positive constraint) or '-' (negative constraint)";
// For one negative tree that holds several splits, such as "-((1,2),3,(4,5));". A negative tree
// with a single split is accepted.
const char* const kTreeNegative =
    "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted branch "
    "(bipartition):-(";
// For a second negative mask on a later line.
const char* const kTwoNegative =
    "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted branch "
    ":-(";

// Captures the screen output of each test. The destructor must put std::cout back, because
// console_ dies with the fixture while the screen object lives on.
class ConstraintsTest : public ::testing::Test {
 protected:
  ConstraintsTest() { Screen().SetConsole(&console_); }
  ~ConstraintsTest() override { Screen().SetConsole(&std::cout); }

  // The constraints as "+split" / "-split" texts, or the message of the error.
  std::vector<std::string> Read(const std::string& text, const HKYData& data) {
    // Success and failure share one return type, so a single table can expect either: a list of
    // splits, or a list holding just the message.
    std::vector<std::string> result;
    try {
      for (const Constraint& c : ReadConstraints(text, data, "c.txt")) {
        result.push_back((c.positive ? "+" : "-") + c.split.ToText());
      }
    } catch (const ErrorException& e) {
      result = {e.message()};
    }
    return result;
  }

  std::ostringstream console_;
};

TEST_F(ConstraintsTest, LinesOfTheFile) {
  auto data = MakeData(5);
  using Lines = std::vector<std::string>;
  // In the expected texts the stars mark the side with taxon 1, whichever side the input named:
  // "+...**" becomes "+***--", and the pair (2,3) becomes "*--**". A tree yields one constraint
  // for each internal branch, so ((1,2),(3,4),5) gives two. Blank lines and carriage returns are
  // ignored, and repeated splits stay in the list.
  const struct {
    const char* text;
    Lines expected;
  } cases[] = {
      {"+**...\n", {"+**---"}},
      {"+**..\n", {Format(kWrongLength, 0, 5)}},
      {"+**...\n-..**.x\n", {Format(kWrongLength, 1, 7)}},
      {"-((1,2),3,(4,5));", {kTreeNegative}},
      {"-((1,2),3,4,5);", {"-**---"}},
      {"-((2,3),1,4,5);\n", {"-*--**"}},
      {"+((1,2),(3,4),5);", {"+**---", "+**--*"}},
      {"+**...\n-..**.\n", {"cannot mix positive and negative constraints!"}},
      {"-**...\n-...**\n", {kTwoNegative}},
      {"+**...\n+.**..\n", {"constraints are not compatible with one another!"}},
      {"+**...\n+***..\r\n\r\n+...**\r", {"+**---", "+***--", "+***--"}},
      // Anything but '*' leaves a taxon out of a mask.
      {"+*x*-.", {"+*-*--"}},
      {"x**...", {kMissingSign}},
      {"**...", {kMissingSign}},
      {"+**...\n+x....", {Format(kUnknownForm, 1)}},
      {"+", {Format(kUnknownForm, 0)}},
      {"+-**..", {Format(kUnknownForm, 0)}},
      {"\n  \n\t\n", {}},
      // A star names every taxon but has no internal branch.
      {"+(1,2,3,4,5);", {}},
      // A rooted description loses its root; polytomies are fine.
      {"+((1,2),(3,4,5));", {"+**---"}},
      {"+((1,2,3),4,5);", {"+***--"}},
      {"+*....", {"constraint # 0 does not divide the taxa into two groups of at least two each!\n"
                  "(such a constraint holds for every tree or for none)"}},
      {"+**...\n-*****", {"constraint # 1 does not divide the taxa into two groups of at least two "
                          "each!\n(such a constraint holds for every tree or for none)"}},
      {"+((1),2,3,4,5);", {"constraint # 0 does not divide the taxa into two groups of at least "
                           "two each!\n(such a constraint holds for every tree or for none)"}},
      {"((1,2),3,4,5);", {kMissingSign}},
      {"+**...\n+((1,2),3,4);",
       {"Constraint tree on line 2 of constraint file c.txt does not contain taxon 5 (t5)!\n"
        "A constraint tree must name every taxon: list the taxa that belong to none of its "
        "groups at its outermost level, or give single splits as masks."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.text, *data), c.expected) << c.text;
}

TEST_F(ConstraintsTest, MalformedTreesAndNames) {
  auto data = MakeData(5);
  // Only a part of the message is compared in these two checks, the part that identifies the
  // problem.
  EXPECT_NE(Read("+((1,2),3,4,5", *data).front().find("Problem reading tree description"),
            std::string::npos);
  EXPECT_NE(Read("+((1,2),3,4,9);", *data).front().find("taxon number 9"), std::string::npos);

  // Names replace numbers in the tree, and their case counts: "beta" is not "Beta".
  auto named = MakeData(5, {"Alpha", "Beta", "Gamma", "Delta", "Eps"});
  EXPECT_EQ(Read("+((Beta,Gamma),Alpha,Delta,Eps);", *named),
            (std::vector<std::string>{"+*--**"}));
  EXPECT_EQ(Read("+((beta,Gamma),Alpha,Delta,Eps);", *named),
            (std::vector<std::string>{"Unknown taxon \"beta\" encountered in tree description!"}));
}

TEST_F(ConstraintsTest, LoadingFromTheConfiguredFile) {
  testing::TempDir dir;
  auto data = MakeData(5);
  VornConfig settings;
  // Both spellings mean no constraints: the set is empty and, as the check after the loop shows,
  // nothing is printed.
  for (const char* none : {"", "none"}) {
    settings.constraintfile = none;
    EXPECT_TRUE(ConstraintSet::Load(settings, *data).empty());
  }
  EXPECT_EQ(console_.str(), "");

  // A single split fixes one of the two internal branches of five taxa, so the notice about fixed
  // branches must not appear.
  settings.constraintfile = dir.Write("c.txt", "+**...\n");
  EXPECT_FALSE(ConstraintSet::Load(settings, *data).FixesEveryBranch());
  EXPECT_EQ(console_.str(), "Loading constraints from file " + settings.constraintfile + "\n");

  // Two splits fix both internal branches of five taxa (a repeated split counts once).
  console_.str("");
  settings.constraintfile = dir.Write("c.txt", "+**...\n+**...\n+***..\n");
  const ConstraintSet fixing = ConstraintSet::Load(settings, *data);
  EXPECT_EQ(console_.str(),
            "Loading constraints from file " + settings.constraintfile +
                "\nThe constraints fix every internal branch: no topology mutation can change the "
                "tree, so only branch lengths and model parameters are searched (topoweight = 0 "
                "spends no generations on trying).\n");
  // The duplicate stays in the list at its place, so the list size of 3 is not the number of
  // branches fixed, which is 2.
  ASSERT_EQ(fixing.list().size(), 3u);
  EXPECT_EQ(fixing.list()[2].split.ToText(), "***--");
  EXPECT_TRUE(fixing.FixesEveryBranch());

  // The groups {1,2} and {2,3} overlap without one containing the other, so no tree has both
  // splits; the error must pass through Load.
  settings.constraintfile = dir.Write("bad.txt", "+**...\n+.**..\n");
  EXPECT_THROW(ConstraintSet::Load(settings, *data), ErrorException);

  // A missing file and a directory must end in the same message, not in an empty constraint set.
  for (const std::string& path : {dir.File("absent.txt"), dir.path()}) {
    settings.constraintfile = path;
    try {
      ConstraintSet::Load(settings, *data);
      // Reached only if Load returns normally, which would otherwise let the test pass unnoticed.
      ADD_FAILURE() << path;
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.message(), "Could not open constraint file " + path + "!");
    }
  }
}

// Gives an independent tree with its splits computed, so that a trial move leaves the source as it
// was.
std::unique_ptr<Tree> CopyOf(const HKYData& data, const Tree& source) {
  auto copy = std::make_unique<Tree>(data);
  copy->CopyTopology(source);
  copy->ComputeBipartitions();
  copy->StandardizeBipartitions();
  return copy;
}

// The candidates of cut whose move, made on a fresh copy, gives a tree that meets the constraints.
std::vector<int> AdmissibleByMoving(const HKYData& data, Tree& tree, int range, int cut,
                                    const std::vector<Constraint>& constraints) {
  // The null filter yields every candidate in range. They are left in tree.candidates, so a caller
  // that wants the filtered list must gather again afterwards.
  GatherCandidates(tree, range, cut, nullptr);
  const std::vector<ReattachCandidate> all = tree.candidates;
  std::vector<int> admissible;
  for (const ReattachCandidate& e : all) {
    auto moved = CopyOf(data, tree);
    // A target inside the cut subtree means rerooting that subtree; any other target means moving
    // it elsewhere.
    if (e.inSubtree) {
      RerootSubtree(*moved, cut, e, ScratchMoves());
    } else {
      EXPECT_EQ(MoveSubtree(*moved, cut, e, ScratchMoves()), 1);
    }
    // Targets are collected in candidate order. The callers compare whole vectors, so the filter
    // has to preserve that order as well.
    if (SatisfiesAll(*moved, constraints)) admissible.push_back(e.target);
  }
  return admissible;
}

// A split that one nearest-neighbour interchange of the tree creates.
Constraint SplitOneMoveAway(const HKYData& data, const Tree& tree, RandomGenerator& random) {
  auto moved = CopyOf(data, tree);
  // An interchange replaces one internal split by another, so the first split missing from the old
  // tree is the one wanted. It is returned as a negative constraint, which the given tree still
  // meets but a single move could break.
  MutateTopology(*moved, 1, ScratchMoves(), random);
  const std::set<std::string> before = InternalSplits(tree);
  for (const std::string& s : InternalSplits(*moved)) {
    if (before.count(s) == 0) return Constraint{Bipartition::FromText(s), false};
  }
  ADD_FAILURE() << "no new split";
  return Constraint{};
}

// Hundreds of moves under the constraints: the tree keeps meeting them, and the filtered
// candidates of every cut are exactly those whose move keeps it so.
TEST_F(ConstraintsTest, MovesKeepTheConstraintsAndTheFilterIsExact) {
  RandomGenerator random;
  const int n = 20;
  auto data = MakeData(n);
  std::mt19937 rng(2024);
  const int ranges[] = {1, 3, -1};
  // Three kinds of constraints take turns: up to six positive splits, a negative split one move
  // away from the tree, and a negative split of taxa 1 and 2.
  for (int k = 0; k < 3; ++k) {
    Individual individual;
    random.Seed(31 + k);
    BuildRandomTree(individual, *data, nullptr, random);
    Tree& tree = *individual.tree;
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
    std::vector<Constraint> constraints;
    if (k == 0) {
      // Splits the tree has, and more that it does not have yet but can come to have.
      constraints = testing::SplitsOfARandomTree(*data, rng, 3, true);
      for (const std::string& s : InternalSplits(tree)) {
        // Adding only splits compatible with all those collected keeps the set satisfiable, since
        // pairwise compatible splits can all occur in one tree.
        if (constraints.size() < 6 && std::all_of(constraints.begin(), constraints.end(),
                                                  [&](const Constraint& c) {
                                                    return c.split.Compatible(
                                                        Bipartition::FromText(s));
                                                  })) {
          constraints.push_back(Constraint{Bipartition::FromText(s), true});
        }
      }
      // The first three splits come from another random tree, so the starting tree need not have
      // them; building again under the constraints gives one that does.
      ConstraintSet forBuilding(constraints, *data);
      BuildRandomTree(individual, *data, &forBuilding, random);
      individual.tree->ComputeBipartitions();
      individual.tree->StandardizeBipartitions();
    } else if (k == 1) {
      constraints = {SplitOneMoveAway(*data, tree, random)};
    } else {
      constraints = {MakeConstraint({1, 2}, false, n)};
    }
    ConstraintSet set(constraints, *data);
    // Taken from individual again after the possible rebuild, instead of reusing the reference
    // from before it.
    Tree& t = *individual.tree;
    // The filter is only required to preserve constraints that hold already. For the two negative
    // sets nothing is rebuilt, so the starting tree itself must lack the split.
    ASSERT_TRUE(SatisfiesAll(t, constraints));
    int moves = 0;
    int removed = 0;
    for (int step = 0; step < 300; ++step) {
      const int range = ranges[step % 3];
      // Moves change their range at each step, whereas the exhaustive check runs at steps 0, 100
      // and 200 with ranges 1, 3 and -1 in turn.
      const int checkRange = ranges[(step / 100) % 3];
      // The step test sits in the loop condition, so on other steps the body does not run at all.
      for (int cut = 1; step % 100 == 0 && cut < t.slotCount; ++cut) {
        const std::vector<int> expected =
            AdmissibleByMoving(*data, t, checkRange, cut, constraints);
        // Needed after the brute-force pass, which left the unfiltered candidates in the tree.
        GatherCandidates(t, checkRange, cut, &set);
        std::vector<int> filtered;
        for (const ReattachCandidate& e : t.candidates) filtered.push_back(e.target);
        ASSERT_EQ(filtered, expected) << "set " << k << " step " << step << " cut " << cut;
        // The filter must shorten the count together with the vector, or a later random choice by
        // count could go past the end.
        ASSERT_EQ(t.candidateCount, static_cast<int>(filtered.size()));
        GatherCandidates(t, checkRange, cut, nullptr);
        // Adds up how many candidates the filter dropped; a total of 0 would mean that the
        // comparison had tested nothing.
        removed += t.candidateCount - static_cast<int>(filtered.size());
      }
      if (MutateTopology(t, range, ScratchMoves(&set), random) != 0) ++moves;
      testing::ExpectTreeInvariants(t);
      ASSERT_TRUE(SatisfiesAll(t, constraints)) << "set " << k << " step " << step;
      // The set's own verdict, where 0 means nothing is broken, has to agree with the check made
      // from the links.
      ASSERT_EQ(set.FirstBroken(t), 0);
    }
    // Each step must find an admissible move, so constraints may narrow the choice but not stall
    // the search.
    EXPECT_EQ(moves, 300) << "set " << k;
    EXPECT_GT(removed, 0) << "set " << k;
  }
}

// Pruning taxon 3 from ((1,3),2) leaves the cherry (1,2) behind unless 3 goes between 1 and 2
// again: a negative split that the move creates without being the split at its target.
TEST_F(ConstraintsTest, NegativeSplitLeftBehindByThePruning) {
  const int n = 8;
  auto data = MakeData(n);
  auto tree = std::make_unique<Tree>(*data, "(((1,3),2),4,(5,(6,(7,8))));", true, false);
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  const std::vector<Constraint> constraints = {MakeConstraint({1, 2}, false, n)};
  ConstraintSet set(constraints, *data);
  for (int range : {1, 2, -1}) {
    std::vector<int> ofThree;
    for (int cut = 1; cut < tree->slotCount; ++cut) {
      const std::vector<int> expected = AdmissibleByMoving(*data, *tree, range, cut, constraints);
      GatherCandidates(*tree, range, cut, &set);
      std::vector<int> filtered;
      for (const ReattachCandidate& e : tree->candidates) filtered.push_back(e.target);
      EXPECT_EQ(filtered, expected) << "range " << range << " cut " << cut;
      // Node 3 is the tip of taxon 3, the cut that the test is about.
      if (cut == 3) ofThree = filtered;
    }
    // Joining 3 to the branch of 2 gives (1,(2,3)), which has no split {1,2}. Any other new place
    // leaves 1 and 2 together as a cherry.
    EXPECT_EQ(ofThree, std::vector<int>{2}) << "range " << range;
  }
}

// The negative test reads the splits along the path of a move instead of making it: for splits that
// some move creates, and for splits the tree has already (which a move can also take away), it
// keeps exactly the candidates whose move, made on a copy, leaves a tree without the split.
TEST_F(ConstraintsTest, NegativeMoveTestAgreesWithMakingTheMove) {
  std::mt19937 rng(77);
  int created = 0;
  int kept = 0;
  // 33 taxa take two words, with spare bits in the last.
  for (int n : {5, 8, 13, 33}) {
    auto data = MakeData(n);
    // The reference copies the tree for each candidate of each cut and range, so the work grows
    // steeply with the taxon count; 33 taxa get one tree, the others three.
    for (int rep = 0; rep < (n > 32 ? 1 : 3); ++rep) {
      auto tree = testing::RandomTree(*data, rng);
      tree->ComputeBipartitions();
      tree->StandardizeBipartitions();
      const std::set<std::string> before = InternalSplits(*tree);
      for (int cut = 1; cut < tree->slotCount; ++cut) {
        for (int range : {1, 3, -1}) {
          GatherCandidates(*tree, range, cut, nullptr);
          if (tree->candidates.empty()) continue;
          const std::vector<ReattachCandidate> all = tree->candidates;
          Constraint c{Bipartition(), false};
          // Sends one cut in four, for each range, to a split the tree already has: cut 3 with
          // range 1 does, cut 4 with range 1 does not. There only moves that remove the split are
          // admissible.
          if ((cut + range) % 4 == 0) {
            auto it = before.begin();
            // Five taxa already have two internal splits, so the remainder is never taken by zero.
            std::advance(it, static_cast<long>(rng() % before.size()));
            c.split = Bipartition::FromText(*it);
          } else {
            // Otherwise a randomly chosen candidate is carried out on a copy, and a split it
            // creates becomes the forbidden one. At least that candidate must then be filtered
            // out.
            const ReattachCandidate& e = all[rng() % all.size()];
            auto moved = CopyOf(*data, *tree);
            if (e.inSubtree) {
              RerootSubtree(*moved, cut, e, ScratchMoves());
            } else if (MoveSubtree(*moved, cut, e, ScratchMoves()) != 1) {
              continue;
            }
            moved->ComputeBipartitions();
            moved->StandardizeBipartitions();
            std::vector<std::string> fresh;
            for (const std::string& s : InternalSplits(*moved)) {
              if (before.count(s) == 0) fresh.push_back(s);
            }
            // Without a new split there is nothing to forbid, so this combination is skipped and
            // not counted.
            if (fresh.empty()) continue;
            c.split = Bipartition::FromText(fresh[rng() % fresh.size()]);
            ++created;
          }
          ConstraintSet set({c}, *data);
          const std::vector<int> expected = AdmissibleByMoving(*data, *tree, range, cut, {c});
          GatherCandidates(*tree, range, cut, &set);
          std::vector<int> filtered;
          for (const ReattachCandidate& e : tree->candidates) filtered.push_back(e.target);
          ASSERT_EQ(filtered, expected) << "n " << n << " cut " << cut << " range " << range
                                        << " split " << c.split.ToText();
          kept += static_cast<int>(filtered.size());
        }
      }
    }
  }
  // Guards against a hollow pass: many forbidden splits must come from real moves, and the filter
  // must not simply reject everything.
  EXPECT_GT(created, 300);
  EXPECT_GT(kept, 0);
}

// The constraints' filter without their knowledge that they fix every branch.
class UnawareFilter : public CandidateFilter {
 public:
  // Holds a reference only, so the set must outlive this filter.
  explicit UnawareFilter(ConstraintSet& set) : set_(set) {}
  void FilterCandidates(Tree& tree, int cutNumber) override {
    set_.FilterCandidates(tree, cutNumber);
  }
  // Denies the shortcut, so MutateTopology has to find out through the filtered candidates that no
  // move is left.
  bool FixesEveryBranch() const override { return false; }

 private:
  ConstraintSet& set_;
};

// Every internal split fixed: no move is admissible, so the mutation gives up and reports 0.
TEST_F(ConstraintsTest, FullyConstrainedTreeAllowsNoMove) {
  RandomGenerator random;
  const int n = 12;
  auto data = MakeData(n);
  std::mt19937 rng(5);
  auto tree = testing::RandomTree(*data, rng);
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  std::vector<Constraint> all;
  for (const std::string& s : InternalSplits(*tree)) {
    all.push_back(Constraint{Bipartition::FromText(s), true});
  }
  // An unrooted binary tree of n taxa has n - 3 internal branches, here 9, so the list covers them
  // all.
  ASSERT_EQ(all.size(), static_cast<size_t>(n - 3));
  ConstraintSet set(all, *data);
  EXPECT_TRUE(set.FixesEveryBranch());
  UnawareFilter unaware(set);
  const std::string before = tree->Description(true, true);
  // At once when the constraints are known to fix the tree; and, without that knowledge, after
  // trying every cut node.
  for (bool known : {true, false}) {
    for (int range : {1, 2, -1}) {
      for (int rep = 0; rep < 3; ++rep) {
        // The generator state shows which way the mutation took, since both ways return 0 and
        // leave the tree unchanged.
        const int state = random.state();
        // The cast gives both branches of the conditional one type; pointers to two different
        // derived classes have no common type by themselves.
        EXPECT_EQ(MutateTopology(
                      *tree, range,
                      ScratchMoves(known ? static_cast<CandidateFilter*>(&set) : &unaware), random),
                  0);
        // Equal states mean that no random number was drawn, which is required exactly when the
        // filter reports the tree as fixed.
        EXPECT_EQ(random.state() == state, known);
        EXPECT_EQ(tree->Description(true, true), before);
      }
    }
  }
  // One split less frees the moves across that branch again.
  all.pop_back();
  // Eight of the nine splits remain, so an interchange across the freed branch is possible and
  // must keep the other eight.
  ConstraintSet fewer(all, *data);
  EXPECT_FALSE(fewer.FixesEveryBranch());
  EXPECT_NE(MutateTopology(*tree, 1, ScratchMoves(&fewer), random), 0);
  EXPECT_TRUE(SatisfiesAll(*tree, all));
}

TEST_F(ConstraintsTest, BrokenConstraintsAreNumberedFromOne) {
  RandomGenerator random;
  auto data = MakeData(6);
  auto tree = std::make_unique<Tree>(*data, "((1,2),(3,4),(5,6));", true, false);
  tree->ComputeBipartitions();
  tree->StandardizeBipartitions();
  // The tree has the splits {1,2}, {3,4} and {5,6}. In the second case {1,2,3} cuts through the
  // pair (3,4), so the second constraint fails and 2 is returned. A negative split fails when
  // present, as {3,4} is. A result of 0 means all hold, which is why counting starts at 1 here,
  // unlike in the reading errors.
  const struct {
    std::vector<Constraint> constraints;
    int broken;
  } cases[] = {
      {{MakeConstraint({1, 2}, true, 6), MakeConstraint({5, 6}, true, 6)}, 0},
      {{MakeConstraint({1, 2}, true, 6), MakeConstraint({1, 2, 3}, true, 6)}, 2},
      {{MakeConstraint({3, 4}, false, 6)}, 1},
      {{MakeConstraint({2, 3}, false, 6)}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstraintSet(c.constraints, *data).FirstBroken(*tree), c.broken);
  }

  // Constraints of another taxon count are refused, not misread.
  auto other = MakeData(7);
  // The set is made for six taxa and then used to build a tree of seven, which must end in an
  // error.
  ConstraintSet sixTaxa({MakeConstraint({2, 3}, false, 6)}, *data);
  Individual individual;
  EXPECT_THROW(BuildRandomTree(individual, *other, &sixTaxa, random), ErrorException);
}

}  // namespace
}  // namespace tovek
