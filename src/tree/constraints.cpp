#include "tree/constraints.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/error.h"
#include "base/logger.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "tree/topology_mutation.h"

namespace tovek {

namespace {

constexpr const char* kMissingSign =
    "constraint string must start with '+' (positive constraint) or '-' (negative constraint)";
constexpr const char* kWrongLength =
    "constraint # %d does not have the correct number of characters!\n(has %d) constraint "
    "strings must start with \n'+' (positive constraint) or '-' (negative constraint)\nfollowed "
    "by either a ...*** type specification\nor a constraint in newick format";
constexpr const char* kUnknownForm =
    "problem with constraint # %d\nconstraint strings must start with \n'+' (positive "
    "constraint) or '-' (negative constraint)\nfollowed by either a ...*** type specification\nor "
    "a constraint in newick format";
constexpr const char* kSeveralNegativeInTree =
    "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted branch "
    "(bipartition):-(";
constexpr const char* kSeveralNegative =
    "Sorry, TOVEK can currently only handle a single negatively (conversely) constrainted branch "
    ":-(";

bool IsBlankLine(const std::string& line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool HasLetter(const std::string& line) {
  return std::any_of(line.begin(), line.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

int CountWithin(const Bipartition& set, const Bipartition& m, bool inSet) {
  int count = 0;
  for (int i = 0; i < Bipartition::wordCount; ++i) {
    uint32_t w = (inSet ? set.words[i] : ~set.words[i]) & m.words[i];
    if (i == Bipartition::wordCount - 1) w &= Bipartition::lastWordMask;
    count += __builtin_popcount(w);
  }
  return count;
}

// The split x (with taxon `toggled` moved to the other side, when not 0) is c's split within m.
bool SameSplitWithin(const Bipartition& x, int toggled, const Bipartition& c,
                     const Bipartition& m) {
  const int toggledWord = toggled > 0 ? (toggled - 1) / Bipartition::kBitsPerWord : -1;
  const uint32_t toggledBit =
      toggled > 0 ? Bipartition::kTopBit >> ((toggled - 1) % Bipartition::kBitsPerWord) : 0u;
  bool equal = true;
  bool complement = true;
  for (int i = 0; i < Bipartition::wordCount && (equal || complement); ++i) {
    uint32_t mask = m.words[i];
    if (i == Bipartition::wordCount - 1) mask &= Bipartition::lastWordMask;
    uint32_t w = x.words[i];
    if (i == toggledWord) w ^= toggledBit;
    if (((w ^ c.words[i]) & mask) != 0) equal = false;
    if (((w ^ ~c.words[i]) & mask) != 0) complement = false;
  }
  return equal || complement;
}

// Depth-first from start (the node, its first child's subtree, then its last child's); returns
// false at the first internal node (or start itself) for which test fails.
template <typename Test>
bool AllInternalBelow(const TreeNode* start, Test test) {
  const TreeNode* v = start;
  while (true) {
    if ((v == start || v->IsInternal()) && !test(v)) return false;
    if (v->firstChild != nullptr) {
      v = v->firstChild;
      continue;
    }
    while (v != start && v->nextSibling == nullptr) v = v->parent;
    if (v == start) return true;
    v = v->nextSibling;
  }
}

// Collects the lines' constraints while checking each addition.
class ConstraintReader {
 public:
  ConstraintReader(const HKYData& data, const std::string& fileName)
      : data_(data), fileName_(fileName), n_(data.TaxonCount()) {}

  void ReadLine(const std::string& line, int lineNumber) {
    const int k = static_cast<int>(list_.size());
    if (line[0] != '+' && line[0] != '-') throw ErrorException("%s", kMissingSign);
    const bool positive = line[0] == '+';
    const char form = line.size() > 1 ? line[1] : '\0';
    if (form == '.' || form == '*') {
      if (static_cast<int>(line.size()) != n_ + 1) {
        throw ErrorException(kWrongLength, k, static_cast<int>(line.size()));
      }
      Bipartition split;
      for (int p = 1; p <= n_; ++p) {
        if (line[p] == '*') split.AddTaxon(p);
      }
      split.Standardize();
      Append(split, positive);
    } else if (form == '(') {
      ReadTreeLine(line, lineNumber, positive);
    } else {
      throw ErrorException(kUnknownForm, k);
    }
  }

  // Either mutually compatible positive splits or a single negative one.
  std::vector<Constraint> Finish() {
    for (size_t i = 0; i < list_.size(); ++i) {
      for (size_t j = i + 1; j < list_.size(); ++j) {
        const Constraint& a = list_[i];
        const Constraint& b = list_[j];
        if (a.positive != b.positive) {
          throw ErrorException("cannot mix positive and negative constraints!");
        }
        if (!a.positive) throw ErrorException("%s", kSeveralNegative);
        if (!a.split.Compatible(b.split)) {
          throw ErrorException("constraints are not compatible with one another!");
        }
      }
    }
    return std::move(list_);
  }

 private:
  void ReadTreeLine(const std::string& line, int lineNumber, bool positive) {
    Tree tree(data_, line.substr(1), !HasLetter(line), true);
    // A taxon left out of the tree would land on whichever side of each split does not hold the
    // named taxa below its node, which depends on where the description happens to be rooted and
    // is not what a partial backbone means elsewhere (the others free to go anywhere).
    for (int t = 1; t <= n_; ++t) {
      if (!tree.nodes[t]->inTree) {
        throw ErrorException(
            "Constraint tree on line %d of constraint file %s does not contain taxon %d (%s)!\n"
            "A constraint tree must name every taxon: list the taxa that belong to none of its "
            "groups at its outermost level, or give single splits as masks.",
            lineNumber, fileName_.c_str(), t, data_.TaxonName(t - 1));
      }
    }
    tree.ComputeBipartitions();
    tree.StandardizeBipartitions();
    std::vector<Bipartition> splits;
    ForEachPostorder(tree.root, [&](TreeNode* v) {
      if (v != tree.root && v->IsInternal()) splits.push_back(v->bipartition);
    });
    if (!positive && splits.size() > 1) throw ErrorException("%s", kSeveralNegativeInTree);
    for (const Bipartition& split : splits) Append(split, positive);
  }

  // A split with a side of fewer than two taxa holds in every tree (or, negative, in none).
  void Append(const Bipartition& split, bool positive) {
    Bipartition all;
    for (int t = 1; t <= n_; ++t) all.AddTaxon(t);
    const int inside = CountWithin(split, all, true);
    if (inside < 2 || n_ - inside < 2) {
      throw ErrorException(
          "constraint # %d does not divide the taxa into two groups of at least two each!\n"
          "(such a constraint holds for every tree or for none)",
          static_cast<int>(list_.size()));
    }
    list_.push_back(Constraint{split, positive});
  }

  const HKYData& data_;
  const std::string& fileName_;
  const int n_;
  std::vector<Constraint> list_;
};

// The split b moved to the other side of a, i.e. ~(a XOR b) as a split, is c's split.
bool MovedSplitIs(const Bipartition& a, const Bipartition& b, const Bipartition& c) {
  bool equal = true;
  bool complement = true;
  for (int i = 0; i < Bipartition::wordCount && (equal || complement); ++i) {
    const uint32_t mask = i == Bipartition::wordCount - 1 ? Bipartition::lastWordMask : ~0u;
    const uint32_t moved = ~(a.words[i] ^ b.words[i]);
    if (((moved ^ c.words[i]) & mask) != 0) equal = false;
    if (((moved ^ ~c.words[i]) & mask) != 0) complement = false;
  }
  return equal || complement;
}

int Depth(const TreeNode* v) {
  int depth = 0;
  for (; v->parent != nullptr; v = v->parent) ++depth;
  return depth;
}

// Whether the move creates c's split, for a tree that does not have it. Moving the part of the
// tree on one side of the cut's branch onto the target's branch (both kinds of move do that) keeps
// every split except those of the branches on the path between the two: there the moved part
// changes sides. The branches strictly between are the ancestors of the target and of the cut
// below their meeting node; the target's own branch gives the split at the new joint. The two
// branches that the pruning joins into one give a split the tree had before.
bool MoveCreatesSplit(const Tree& tree, const Bipartition& c, int cutNumber,
                      const ReattachCandidate& candidate) {
  const TreeNode* const cut = tree.nodes[cutNumber];
  const TreeNode* const target = tree.nodes[candidate.target];
  const Bipartition& moved = cut->bipartition;
  if (MovedSplitIs(target->bipartition, moved, c)) return true;
  const TreeNode* x = target;
  const TreeNode* y = cut;
  int dx = Depth(x);
  int dy = Depth(y);
  while (x != y) {
    if (dx >= dy) {
      if (x != target && MovedSplitIs(x->bipartition, moved, c)) return true;
      x = x->parent;
      --dx;
    } else {
      if (y != cut && MovedSplitIs(y->bipartition, moved, c)) return true;
      y = y->parent;
      --dy;
    }
  }
  return false;
}

}  // namespace

Tree& ConstraintSet::ScratchTreeFor(const Tree& tree) {
  if (scratch_ == nullptr || scratch_->taxonCount != tree.taxonCount) {
    RequireFor(tree.taxonCount);
    if (data_ == nullptr) {
      throw ErrorException("Constraints were set without the data their trees are made of!");
    }
    scratch_ = std::make_unique<Tree>(*data_);
  }
  return *scratch_;
}

// The negative move test made on the scratch tree: exact also for a tree that has the split.
bool ConstraintSet::ScratchMoveLacksSplit(const Tree& tree, const Bipartition& c, int cutNumber,
                                          const ReattachCandidate& candidate) {
  Tree& scratch = ScratchTreeFor(tree);
  scratch.CopyTopology(tree);
  const TopologyMoveContext scratchMove;
  if (candidate.inSubtree) {
    RerootSubtree(scratch, cutNumber, candidate, scratchMove);
  } else {
    MoveSubtree(scratch, cutNumber, candidate, scratchMove);
  }
  scratch.ComputeBipartitions();
  scratch.StandardizeBipartitions();
  return scratch.FindNodeWithBipartition(c) == nullptr;
}

bool ConstraintSet::NegativeMoveTest(const Tree& tree, const Bipartition& c, int cutNumber,
                                     const ReattachCandidate& candidate, bool treeHasSplit) {
  if (treeHasSplit) return ScratchMoveLacksSplit(tree, c, cutNumber, candidate);
  return !MoveCreatesSplit(tree, c, cutNumber, candidate);
}

Bipartition& ConstraintSet::ScratchSplit() {
  if (static_cast<int>(split_.words.size()) != Bipartition::wordCount) split_ = Bipartition();
  return split_;
}

std::vector<Constraint> ReadConstraints(const std::string& text, const HKYData& data,
                                        const std::string& fileName) {
  Bipartition::EnsureLayout(data.TaxonCount());
  ConstraintReader reader(data, fileName);
  std::string line;
  int lineNumber = 1;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\n';
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    if (!IsBlankLine(line)) reader.ReadLine(line, lineNumber);
    line.clear();
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++lineNumber;
  }
  return reader.Finish();
}

ConstraintSet::ConstraintSet(std::vector<Constraint> constraints, const HKYData& data)
    : list_(std::move(constraints)), taxonCount_(data.TaxonCount()), data_(&data) {
  std::vector<const Bipartition*> distinct;
  bool allPositive = true;
  for (const Constraint& c : list_) {
    if (!c.positive) allPositive = false;
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const Bipartition* d) { return d->Equals(c.split); })) {
      distinct.push_back(&c.split);
    }
  }
  // Compatible splits of n taxa number at most n - 3, and that many make a binary tree.
  fixesEveryBranch_ = allPositive && !distinct.empty() &&
                      static_cast<int>(distinct.size()) == taxonCount_ - 3;
}

ConstraintSet ConstraintSet::Load(const VornConfig& settings, const HKYData& data) {
  const std::string& path = settings.constraintfile;
  if (path.empty() || path == "none") return ConstraintSet();
  std::error_code error;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open() || std::filesystem::is_directory(path, error)) {
    throw ErrorException("Could not open constraint file %s!", path.c_str());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ErrorException("Could not open constraint file %s!", path.c_str());
  Screen().Print("Loading constraints from file %s", path.c_str());
  ConstraintSet set(ReadConstraints(text, data, path), data);
  if (set.FixesEveryBranch()) {
    Screen().Print(
        "The constraints fix every internal branch: no topology mutation can change the tree, "
        "so only branch lengths and model parameters are searched (topoweight = 0 spends no "
        "generations on trying).");
  }
  return set;
}

void ConstraintSet::RequireFor(int taxonCount) const {
  if (list_.empty()) return;
  if (taxonCount_ != taxonCount ||
      static_cast<int>(list_.front().split.words.size()) != Bipartition::wordCount) {
    throw ErrorException("The constraints were loaded for %d taxa, but the tree has %d!",
                         taxonCount_, taxonCount);
  }
}

bool ConstraintSet::PlacementTestPositive(const Tree&, const Constraint& constraint,
                                          const Bipartition& placedSet, const TreeNode* newTip,
                                          const TreeNode* branchNode) {
  const Bipartition& c = constraint.split;
  Bipartition& joined = ScratchSplit();
  joined.SetMoveSplit(branchNode->bipartition, newTip->bipartition);
  if (!Bipartition::CompatibleWithin(c, joined, placedSet)) return false;
  return AllInternalBelow(branchNode, [&](const TreeNode* v) {
    return Bipartition::CompatibleWithin(c, v->bipartition, placedSet);
  });
}

bool ConstraintSet::PlacementTestNegative(const Tree& tree, const Constraint& constraint,
                                          const Bipartition& placedSet, const TreeNode* newTip,
                                          const TreeNode* branchNode) {
  const Bipartition& c = constraint.split;
  // With a side of one taxon (or none) among those placed, every tree shows the split there.
  if (CountWithin(c, placedSet, true) < 2 || CountWithin(c, placedSet, false) < 2) return true;
  Bipartition& joined = ScratchSplit();
  joined.SetMoveSplit(branchNode->bipartition, newTip->bipartition);
  if (SameSplitWithin(joined, 0, c, placedSet)) return false;

  // The grown tree's other branches: above branchNode the new taxon joins the taxa below each
  // node; everywhere else it joins the other side, where the stored (standardized) sets have it.
  const int t = newTip->number;
  std::vector<char> above(tree.nodes.size(), 0);
  for (const TreeNode* v = branchNode->parent; v != nullptr && v != tree.root; v = v->parent) {
    if (SameSplitWithin(v->bipartition, t, c, placedSet)) return false;
    above[v->number] = 1;
  }
  for (const TreeNode* start = tree.root->firstChild; start != nullptr;
       start = start->nextSibling) {
    const bool clear = AllInternalBelow(start, [&](const TreeNode* v) {
      return !v->IsInternal() || above[v->number] != 0 ||
             !SameSplitWithin(v->bipartition, 0, c, placedSet);
    });
    if (!clear) return false;
  }
  return true;
}

bool ConstraintSet::MoveTest(const Tree& tree, const Constraint& constraint, int cutNumber,
                             const ReattachCandidate& candidate) {
  const Bipartition& c = constraint.split;
  if (!constraint.positive) {
    return NegativeMoveTest(tree, c, cutNumber, candidate,
                            tree.FindNodeWithBipartition(c) != nullptr);
  }
  Bipartition& created = ScratchSplit();
  created.SetMoveSplit(tree.nodes[candidate.target]->bipartition,
                       tree.nodes[cutNumber]->bipartition);
  return c.Compatible(created);
}

void ConstraintSet::FilterCandidates(Tree& tree, int cutNumber) {
  if (list_.empty() || tree.candidates.empty()) return;
  RequireFor(tree.taxonCount);
  for (const Constraint& constraint : list_) {
    // Looked up once per cut rather than once per candidate.
    const bool treeHasSplit =
        !constraint.positive && tree.FindNodeWithBipartition(constraint.split) != nullptr;
    const auto kept = std::remove_if(
        tree.candidates.begin(), tree.candidates.end(), [&](const ReattachCandidate& e) {
          return constraint.positive
                     ? !MoveTest(tree, constraint, cutNumber, e)
                     : !NegativeMoveTest(tree, constraint.split, cutNumber, e, treeHasSplit);
        });
    tree.candidateCount -= static_cast<int32_t>(tree.candidates.end() - kept);
    tree.candidates.erase(kept, tree.candidates.end());
  }
}

int ConstraintSet::FirstBroken(const Tree& tree) const {
  const std::vector<Constraint>& constraints = list_;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const bool present = tree.FindNodeWithBipartition(constraints[i].split) != nullptr;
    if (present != constraints[i].positive) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace tovek
