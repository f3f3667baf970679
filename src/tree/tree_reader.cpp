// Reading a parenthesised tree description into a tree of 2n-1 slots:
//
//   description: '(' element { ',' element } ')' [ ';' ]
//   element:     subtree | taxon [ length ]
//   subtree:     [ internal number ] '(' element { ',' element } ')' [ length ]
//   length:      ':' decimal number
//
// Taxa are numbers 1..n, or in name mode the text up to the next ':', ',' or ')' matched exactly
// against the data matrix's names. Internal nodes take an explicit number written right before
// their '(' or else n+1, n+2, ... in order of their '('. A two-child root is collapsed, so the
// finished tree has 2n-2 slots. Anything the grammar does not allow stops the reading with an
// ErrorException naming the character where it went wrong; the reader never guesses.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/error.h"
#include "data/data_matrix.h"
#include "tree/tree.h"
#include "tree/tree_tuning.h"

namespace tovek {

namespace {

// What the reader skips after a ')' and, in number mode, before an element.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 127; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to 20 characters from pos, for messages.
std::string Excerpt(const std::string& text, size_t pos) {
  if (pos >= text.size()) return "end of text";
  std::string excerpt = "\"" + text.substr(pos, 20);
  if (pos + 20 < text.size()) excerpt += "...";
  return excerpt + "\"";
}

[[noreturn]] void Malformed(const std::string& text, size_t pos, const std::string& problem) {
  throw ErrorException("Problem reading tree description at character %d (near %s): %s",
                       static_cast<int>(pos) + 1, Excerpt(text, pos).c_str(), problem.c_str());
}

// Decimal digits text[begin, end) as a number; anything above the cap reads as the cap.
long ReadDigits(const std::string& text, size_t begin, size_t end) {
  const long cap = 1000000000L;
  long value = 0;
  for (size_t i = begin; i < end; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value >= cap) return cap;
  }
  return value;
}

// The text after a malformed taxon reference is kept for the user to inspect.
void LogMalformedReference(const std::string& rest) {
  std::ofstream log("treestring.log", std::ios::app);
  log << rest << '\n';
}

}  // namespace

void Tree::ReadDescription(const HKYData& data, const std::string& text, bool numberMode) {
  const int n = taxonCount;
  const int highestInternal = slotCount - 1;
  const size_t length = text.size();
  const std::string unbalanced = "the text ends before the tree is closed (unbalanced parentheses)";
  size_t pos = 0;
  auto skipBlanks = [&]() {
    while (pos < length && IsBlank(text[pos])) ++pos;
  };
  // A length runs to the next ',' or ')' and must be one whole finite number.
  auto readLength = [&]() {
    const size_t begin = pos;
    const size_t end = text.find_first_of(",)", pos);
    if (end == std::string::npos) Malformed(text, length, unbalanced);
    const std::string field = text.substr(begin, end - begin);
    const char* start = field.c_str();
    char* stop = nullptr;
    const double value = std::strtod(start, &stop);
    const char* tail = stop;
    while (*tail != '\0' && IsBlank(*tail)) ++tail;
    if (stop == start || *tail != '\0' || !std::isfinite(value)) {
      Malformed(text, begin, "\"" + field + "\" is not a branch length");
    }
    pos = end;
    // Held to the range the mutations keep: a longer branch (1e43, say) broke the model
    // optimisation's trial scores and the checkpoint's range check.
    return std::min(std::max(value, minBranchLength), maxBranchLength);
  };

  skipBlanks();
  if (pos >= length) throw ErrorException("Tree description is empty!");
  if (text[pos] != '(') Malformed(text, pos, "a tree description must begin with \"(\"");
  ++pos;
  root->inTree = true;
  TreeNode* current = root;
  int pending = n + 1;
  bool atElementStart = true;

  while (true) {
    if (atElementStart) {
      if (numberMode) skipBlanks();
      if (pos >= length) Malformed(text, pos, unbalanced);
      size_t digitsEnd = pos;
      while (digitsEnd < length && IsDigit(text[digitsEnd])) ++digitsEnd;

      if (text[pos] == '(' || (digitsEnd > pos && digitsEnd < length && text[digitsEnd] == '(')) {
        int number;
        if (text[pos] == '(') {
          if (pending > highestInternal) {
            Malformed(text, pos, Format("more internal nodes than a tree of %d taxa can hold", n));
          }
          number = pending++;
        } else {
          const long explicitNumber = ReadDigits(text, pos, digitsEnd);
          if (explicitNumber <= n || explicitNumber > highestInternal) {
            Malformed(text, pos,
                      Format("internal node number %ld is not between %d and %d", explicitNumber,
                             n + 1, highestInternal));
          }
          number = static_cast<int>(explicitNumber);
        }
        TreeNode* node = nodes[number];
        if (node->inTree) Malformed(text, pos, Format("internal node %d appears twice", number));
        AddChild(node, current);
        current = node;
        pos = (text[pos] == '(' ? pos : digitsEnd) + 1;
        continue;
      }

      const size_t referenceStart = pos;
      int taxon;
      if (numberMode) {
        if (digitsEnd == pos) Malformed(text, pos, "expected a taxon number");
        const long number = ReadDigits(text, pos, digitsEnd);
        if (number < 1 || number > n) {
          Malformed(text, pos, Format("taxon number %ld is not between 1 and %d", number, n));
        }
        taxon = static_cast<int>(number);
        pos = digitsEnd;
        if (pos >= length) Malformed(text, pos, unbalanced);
        if (text[pos] != ':' && text[pos] != ',' && text[pos] != ')') {
          LogMalformedReference(text.substr(pos - 1));
          Malformed(text, pos, "a taxon number must be followed by \":\", \",\" or \")\"");
        }
      } else {
        const size_t end = text.find_first_of(":,)", pos);
        if (end == std::string::npos) Malformed(text, length, unbalanced);
        const std::string name = text.substr(pos, end - pos);
        if (name.empty()) Malformed(text, pos, "expected a taxon name");
        taxon = data.TaxonNumber(name);
        if (taxon < 1 || taxon > n) {
          throw ErrorException("Unknown taxon \"%s\" encountered in tree description!",
                               name.c_str());
        }
        pos = end;
      }
      TreeNode* tip = nodes[taxon];
      if (tip->inTree) {
        Malformed(text, referenceStart, Format("taxon %d appears more than once", taxon));
      }
      AddChild(tip, current);
      current = tip;
      if (text[pos] == ':') {
        ++pos;
        tip->branchLength = readLength();
      } else {
        tip->branchLength = defaultBranchLength;
      }
      atElementStart = false;
      continue;
    }

    // After an element: current is the node just finished.
    if (pos >= length) Malformed(text, pos, unbalanced);
    if (text[pos] == ',') {
      current = current->parent;
      ++pos;
      atElementStart = true;
      continue;
    }
    if (text[pos] != ')') Malformed(text, pos, "expected \",\" or \")\"");
    current = current->parent;
    ++pos;
    skipBlanks();
    if (current == root) break;
    if (pos < length && text[pos] == ':') {
      ++pos;
      current->branchLength = readLength();
    } else {
      current->branchLength = defaultBranchLength;
    }
  }

  // After the outermost ')': only an optional ';' (and whatever follows it).
  if (pos < length && text[pos] != ';') {
    Malformed(text, pos,
              text[pos] == ':' ? "the whole tree cannot have a branch length"
                               : "unexpected text after the end of the tree");
  }

  const int rootChildren = root->ChildCount();
  if (rootChildren < 2) {
    Malformed(text, 0, "the outermost parentheses must hold at least two elements");
  }
  if (rootChildren == 2 && (root->firstChild->IsInternal() || root->lastChild->IsInternal())) {
    CollapseTwoChildRoot();
  } else {
    // The spare slot is normally the last one; if an explicit number took it, another is free.
    int spare = highestInternal;
    while (spare > n && nodes[spare]->inTree) --spare;
    if (spare <= n) {
      Malformed(text, 0, Format("more internal nodes than a tree of %d taxa can hold", n));
    }
    RemoveNodeSlot(spare);
  }
  RecountPlaced();
}

}  // namespace tovek
