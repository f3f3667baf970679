#ifndef TOVEK_TESTS_TREE_CONSTRAINT_TEST_UTIL_H
#define TOVEK_TESTS_TREE_CONSTRAINT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tree/constraints.h"
#include "tree/topology_mutation.h"
#include "tree/tree_test_util.h"

namespace tovek {
namespace testing {

// The standardized split with the given taxa on one side, over n taxa.
inline Constraint MakeConstraint(const std::set<int>& taxa, bool positive, int n) {
  Bipartition::EnsureLayout(n);
  Constraint constraint;
  for (int t : taxa) constraint.split.AddTaxon(t);
  constraint.split.Standardize();
  constraint.positive = positive;
  return constraint;
}

// Checked from the links alone: every positive split is an internal split of the tree, and no
// negative one is.
inline bool SatisfiesAll(const Tree& tree, const std::vector<Constraint>& constraints) {
  const std::set<std::string> splits = InternalSplits(tree);
  for (const Constraint& c : constraints) {
    if ((splits.count(c.split.ToText()) > 0) != c.positive) return false;
  }
  return true;
}

// A few internal splits of a random tree: mutually compatible positive constraints.
inline std::vector<Constraint> SplitsOfARandomTree(const HKYData& data, std::mt19937& rng,
                                                   size_t count, bool positive) {
  auto tree = RandomTree(data, rng);
  std::vector<std::string> splits;
  for (const std::string& s : InternalSplits(*tree)) splits.push_back(s);
  std::shuffle(splits.begin(), splits.end(), rng);
  std::vector<Constraint> constraints;
  for (size_t i = 0; i < count && i < splits.size(); ++i) {
    Constraint c;
    c.split = Bipartition::FromText(splits[i]);
    c.positive = positive;
    constraints.push_back(c);
  }
  return constraints;
}

// Moves of scratch trees (no engine, no history) under the constraints, or under none.
inline TopologyMoveContext ScratchMoves(CandidateFilter* constraints = nullptr) {
  TopologyMoveContext context;
  context.filter = constraints;
  return context;
}

}  // namespace testing
}  // namespace tovek

#endif
