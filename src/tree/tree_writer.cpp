#include <cstdio>
#include <string>

#include "tree/tree.h"

namespace tovek {

namespace {

void AppendLength(std::string& out, double length) {
  out += ':';
  char buffer[32];
  const int written = std::snprintf(buffer, sizeof buffer, "%.8lf", length);
  if (written < static_cast<int>(sizeof buffer)) {
    out.append(buffer, written);
    return;
  }
  // Only a length read unchecked from a description can be this long.
  std::string wide(written + 1, '\0');
  std::snprintf(&wide[0], wide.size(), "%.8lf", length);
  out.append(wide.c_str(), written);
}

}  // namespace

void Tree::WriteDescription(const TreeNode* node, std::string& out, bool withNodeNumbers,
                            bool withBranchLengths) const {
  // Iterative, so that deep trees cannot exhaust the stack: down the first children writing
  // numbers and '(', then across siblings with ',' and up with ')'.
  const TreeNode* v = node;
  while (true) {
    while (v->firstChild != nullptr) {
      if (withNodeNumbers && v->number != 0) out += std::to_string(v->number);
      out += '(';
      v = v->firstChild;
    }
    out += std::to_string(v->number);
    if (withBranchLengths) AppendLength(out, v->branchLength);
    while (true) {
      if (v == node) return;
      if (v->nextSibling != nullptr) {
        out += ',';
        v = v->nextSibling;
        break;
      }
      out += ')';
      v = v->parent;
      if (v != root && withBranchLengths) AppendLength(out, v->branchLength);
    }
  }
}

std::string Tree::Description(bool withNodeNumbers, bool withBranchLengths) const {
  std::string out;
  WriteDescription(root, out, withNodeNumbers, withBranchLengths);
  return out;
}

}  // namespace tovek
