#include "likelihood/internal_states.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/error.h"
#include "data/data_matrix.h"
#include "likelihood/engine.h"
#include "likelihood/evaluation.h"
#include "likelihood/likelihood_tuning.h"
#include "model/model.h"
#include "tree/tree.h"

namespace tovek {

namespace {

constexpr char kStateLetters[] = "ACGT";
constexpr const char* kUninformativeLine = "Entirely uninformative character (gaps,N's or ?'s)\n";

// Gives the full array's holder back to the pool however the report of its node ends.
class FullArrayGuard {
 public:
  FullArrayGuard(LikelihoodEngine& engine, int handle) : engine_(engine), handle_(handle) {}
  ~FullArrayGuard() {
    engine_.pool().holder(handle_).tempReserved = 0;
    engine_.ReleaseHolder(handle_);
  }
  FullArrayGuard(const FullArrayGuard&) = delete;
  FullArrayGuard& operator=(const FullArrayGuard&) = delete;

 private:
  LikelihoodEngine& engine_;
  int handle_;
};

// As scoring does: a rescaling that came too late, or a pool with nothing left to reclaim, makes
// the tree's arrays dirty and the computation starts again with a lower threshold.
int BuildFullArrayRecovering(LikelihoodEngine& engine, Tree& tree, TreeNode* node) {
  while (true) {
    try {
      return engine.BuildFullArray(tree, node);
    } catch (const EngineFailure&) {
      engine.MakeTreeDirty(tree);
      if (LowerRescaleThreshold(engine.evaluator().rescaleThreshold()) < kMinRescaleThreshold) {
        throw ErrorException("%s", RescalingProblemMessage().c_str());
      }
    }
  }
}

// "L\tpA\tpC\tpG\tpT\n" with 5 significant digits.
std::string RecordLine(const StateRecord& record, std::ostringstream& format) {
  format.str(std::string());
  format << record.letter;
  for (double p : record.p) format << '\t' << p;
  format << '\n';
  return format.str();
}

}  // namespace

std::vector<StateRecord> ComputeStateRecords(const ConditionalLikelihoodArray& full,
                                             const SiteModel& model, const PatternInfo& patterns,
                                             int nodeNumber) {
  std::vector<StateRecord> records(full.patternCount);
  for (int i = 0; i < full.patternCount; ++i) {
    const double* x = full.Pattern(i);
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    for (int r = 0; r < full.rateCount; ++r) {
      for (int s = 0; s < 4; ++s) v[s] += model.catWeights[r] * x[r * 4 + s];
    }
    double total = 0.0;
    for (int s = 0; s < 4; ++s) {
      v[s] *= model.freqs[s];
      total += v[s];
    }

    // The invariable class holds the pattern's one allowed state at every node.
    double invariable[4] = {0.0, 0.0, 0.0, 0.0};
    double invariableTotal = 0.0;
    if (model.invariantSites && model.pinv > 0.0 && i <= patterns.lastConstantPattern) {
      const int set = patterns.constantStates[i];
      for (int s = 0; s < 4; ++s) {
        if (set & (1 << s)) {
          invariable[s] = model.freqs[s];
          invariableTotal += invariable[s];
        }
      }
    }
    const bool variableValid = total > 0.0 && std::isfinite(total);
    if (!variableValid && !(total == 0.0 && invariableTotal > 0.0)) {
      throw ErrorException(
          "The likelihood of site pattern %d vanished at node %d, so its internal state "
          "probabilities cannot be computed.",
          i + 1, nodeNumber);
    }
    // The invariable class's share of the pattern's likelihood. The variable part is in units
    // scaled by e^U, so the ratio of the two is taken in logs: e^U alone may overflow.
    double invariableShare = 0.0;
    if (invariableTotal > 0.0) {
      if (!variableValid) {
        invariableShare = 1.0;
      } else {
        const double logRatio = std::log(model.pinv * invariableTotal) +
                                static_cast<double>(full.underflowMult[i]) - std::log(total);
        invariableShare = 1.0 / (1.0 + std::exp(-logRatio));
      }
    }

    StateRecord& record = records[i];
    for (int s = 0; s < 4; ++s) {
      double p = 0.0;
      if (invariableShare < 1.0) p += (1.0 - invariableShare) * (v[s] / total);
      if (invariableShare > 0.0) p += invariableShare * (invariable[s] / invariableTotal);
      record.p[s] = p;
    }
    int best = 0;
    for (int s = 1; s < 4; ++s) {
      if (record.p[s] >= record.p[best]) best = s;
    }
    record.letter = kStateLetters[best];
  }
  return records;
}

std::vector<TreeNode*> InternalStateReportOrder(const Tree& tree) {
  // Reported after the subtree of its first child and the walk of its later siblings: backwards,
  // that is a node, then everything reached through its next sibling, then its first child's.
  std::vector<TreeNode*> order;
  std::vector<TreeNode*> stack{tree.root};
  while (!stack.empty()) {
    TreeNode* p = stack.back();
    stack.pop_back();
    if (p->IsInternal()) order.push_back(p);
    if (p->firstChild != nullptr) stack.push_back(p->firstChild);
    if (p->nextSibling != nullptr) stack.push_back(p->nextSibling);
  }
  return std::vector<TreeNode*>(order.rbegin(), order.rend());
}

std::string InternalStateNodeHeading(const Tree& tree, const TreeNode* node, const HKYData& data) {
  std::string clade;
  tree.WriteDescription(node, clade, false, false);
  clade += ';';
  std::string named;
  for (size_t k = 0; k < clade.size();) {
    if (!std::isdigit(static_cast<unsigned char>(clade[k]))) {
      named += clade[k++];
      continue;
    }
    const size_t start = k;
    while (k < clade.size() && std::isdigit(static_cast<unsigned char>(clade[k]))) ++k;
    const std::string digits = clade.substr(start, k - start);
    const char* name = data.TaxonName(std::stoi(digits) - 1);
    named += name != nullptr ? std::string(name) : digits;
  }
  return "node " + std::to_string(node->number) + '\t' + clade + '\t' + named + '\n';
}

void InferInternalStateProbs(LikelihoodEngine& engine, Tree& tree, const HKYData& data,
                             const std::string& ofprefix) {
  if (tree.model == nullptr) {
    throw std::logic_error("InferInternalStateProbs: the tree has no model");
  }
  const std::string name = ofprefix + ".internalstates.log";
  std::ofstream out(name, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    throw ErrorException("Could not open the internal state probabilities file \"%s\" for writing.",
                         name.c_str());
  }
  out.precision(5);

  const Model& model = *tree.model;
  const SiteModel site{model.frequencies(), model.categoryProportions(),
                       model.proportionInvariant(), model.kind().invariantSites};
  const PatternInfo patterns{data.Counts(), data.LastConstantPattern(), data.ConstantStates()};
  const int* columnMap = data.ColumnMap();
  // Recovering from an engine failure dirties the tree, not its topology or lengths.
  const double score = tree.logLikelihood;

  std::ostringstream format;
  format.precision(5);
  std::vector<std::string> lines;
  for (TreeNode* node : InternalStateReportOrder(tree)) {
    std::vector<StateRecord> records;
    {
      const int handle = BuildFullArrayRecovering(engine, tree, node);
      FullArrayGuard release(engine, handle);
      records = ComputeStateRecords(*engine.HolderArray(handle), site, patterns, node->number);
    }
    // The next node needs only this tree's arrays kept against reclaiming while it is worked on.
    engine.ClearTempReservations(tree);

    lines.clear();
    for (const StateRecord& record : records) lines.push_back(RecordLine(record, format));
    out << InternalStateNodeHeading(tree, node, data);
    for (int j = 0; j < data.CharacterCount(); ++j) {
      out << j + 1 << '\t';
      if (columnMap[j] < 0) {
        out << kUninformativeLine;
      } else {
        out << lines[columnMap[j]];
      }
    }
  }
  tree.logLikelihood = score;

  out.close();
  if (out.fail()) {
    throw ErrorException("Could not write the internal state probabilities file \"%s\".",
                         name.c_str());
  }
}

}  // namespace tovek
