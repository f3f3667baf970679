#ifndef TOVEK_LIKELIHOOD_INTERNAL_STATES_H
#define TOVEK_LIKELIHOOD_INTERNAL_STATES_H

#include <string>
#include <vector>

#include "likelihood/cl_array.h"
#include "likelihood/kernels.h"

namespace tovek {

class HKYData;
class LikelihoodEngine;
class Tree;
struct TreeNode;

// The marginal posterior probabilities of A, C, G, T at one node for one pattern, and the letter
// of the most probable state (ties go to the later state in A, C, G, T order).
struct StateRecord {
  char letter;
  double p[4];
};

// One record per pattern from the full array at a node (the product of the conditional
// likelihoods of all three directions, in each pattern's rescaled units):
// p(s) proportional to pi[s] * sum_r w[r] x[r][s], plus, for constant patterns under invariable
// sites, pinv * pi[s] * e^U for the states the pattern allows (U the pattern's underflowMult).
// ErrorException when a pattern's likelihood has vanished (underflow) at the node.
std::vector<StateRecord> ComputeStateRecords(const ConditionalLikelihoodArray& full,
                                             const SiteModel& model, const PatternInfo& patterns,
                                             int nodeNumber);

// The internal nodes in the order of the report: a node after its children's subtrees and after
// the subtrees of its later siblings, the root last.
std::vector<TreeNode*> InternalStateReportOrder(const Tree& tree);

// "node <number>\t<clade in taxon numbers>;\t<the same with taxon names>;\n".
std::string InternalStateNodeHeading(const Tree& tree, const TreeNode* node, const HKYData& data);

// Writes ofprefix + ".internalstates.log": for every internal node of the tree (scored on the
// engine's pool, with its model attached) its heading and one line per character of the data
// file. One full array exists at a time. Engine failures are recovered from as in scoring
// (the tree's arrays are recomputed with a lower rescaling threshold); ErrorException when the
// file cannot be opened or written, or when the threshold runs out. The tree's score is kept.
void InferInternalStateProbs(LikelihoodEngine& engine, Tree& tree, const HKYData& data,
                             const std::string& ofprefix);

}  // namespace tovek

#endif
