// Reading trees written by this program or by others: Newick descriptions of any degree, plain
// Newick files and NEXUS trees blocks, and matching their tips to a taxon list by name.
#include "tree/newick.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/error.h"

namespace tovek {

// A node without children counts as a tip, so an empty tree gives 0.
int PlainTree::TipCount() const {
  int count = 0;
  for (const PlainNode& node : nodes) count += node.children.empty() ? 1 : 0;
  return count;
}

// Children come out in their stored order. For ((A,B),C), numbered as the parser does (root 0,
// inner node 1, A 2, B 3, C 4), the result is 2, 3, 1, 4, 0.
std::vector<int> PlainTree::PostOrder() const {
  std::vector<int> order;
  order.reserve(nodes.size());
  if (nodes.empty()) return order;
  // Iterative walk: a node is emitted after all of its children.
  std::vector<std::pair<int, size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    auto& top = stack.back();
    const PlainNode& node = nodes[top.first];
    if (top.second < node.children.size()) {
      // The child counter is advanced before the push, because push_back may reallocate the stack
      // and leave top dangling.
      const int child = node.children[top.second++];
      stack.push_back({child, 0});
    } else {
      order.push_back(top.first);
      stack.pop_back();
    }
  }
  return order;
}

namespace {

// Without the cast, bytes above 127 would be negative where char is signed and would count as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Gives up to 20 characters from pos for an error message, with line ends and tabs turned into
// blanks so that the message stays on one line.
std::string Excerpt(const std::string& text, size_t pos) {
  if (pos >= text.size()) return "end of text";
  std::string excerpt = text.substr(pos, 20);
  for (char& c : excerpt) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return "\"" + excerpt + (pos + 20 < text.size() ? "...\"" : "\"");
}

// Recursive structure is read in one left-to-right pass over pos_. The parser keeps references to
// text and where, so both must outlive it, and it serves for one Parse only, since that moves the
// tree out.
class NewickParser {
 public:
  NewickParser(const std::string& text, const std::string& where) : text_(text), where_(where) {}

  // The root is created first and so is node 0, where PostOrder and WriteNewick start. A final ';'
  // is optional, but after it only blanks and comments may follow.
  PlainTree Parse() {
    SkipFiller();
    if (!At('(')) Fail("a tree description starts with '('");
    tree_.nodes.emplace_back();
    ReadChildren(0);
    ReadLabelAndLength(0);
    SkipFiller();
    if (At(';')) {
      ++pos_;
      SkipFiller();
    }
    if (pos_ < text_.size()) Fail("text after the end of the tree");
    // The explicit move is needed because a member, unlike a local variable, would be copied on
    // return.
    return std::move(tree_);
  }

 private:
  // Positions are reported counting from 1, relative to the text passed in, which for a tree from
  // a file is one statement or part of it.
  [[noreturn]] void Fail(const std::string& problem) const {
    throw ErrorException("%s: problem at character %d (near %s): %s", where_.c_str(),
                         static_cast<int>(pos_) + 1, Excerpt(text_, pos_).c_str(),
                         problem.c_str());
  }

  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Blanks and [...] comments.
  void SkipFiller() {
    while (pos_ < text_.size()) {
      if (IsBlank(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '[') {
        const size_t close = text_.find(']', pos_);
        if (close == std::string::npos) Fail("a comment '[' without its ']'");
        pos_ = close + 1;
      } else {
        return;
      }
    }
  }

  // Reads '(' element {',' element} ')' for node v; iterative over depth through an explicit
  // stack, so deep caterpillar trees cannot overflow the call stack.
  void ReadChildren(int v) {
    // The nodes whose ')' has not been read yet, outermost first; the last one is the parent of
    // the next element.
    std::vector<int> open{v};
    ++pos_;  // '('
    while (!open.empty()) {
      SkipFiller();
      const int parent = open.back();
      // Nodes are addressed by index throughout, because emplace_back may move the vector's
      // elements and invalidate references.
      const int child = static_cast<int>(tree_.nodes.size());
      tree_.nodes.emplace_back();
      tree_.nodes[child].parent = parent;
      tree_.nodes[parent].children.push_back(child);
      if (At('(')) {
        ++pos_;
        // An inner node's label and length stand after its ')', so they are read when it is
        // closed, not here.
        open.push_back(child);
        continue;
      }
      ReadLabelAndLength(child);
      // This also rejects "()" and "(A,,B)", where an element is expected but no name is found.
      if (tree_.nodes[child].name.empty()) Fail("a tip without a name");
      // Close every subtree that ends here.
      while (true) {
        // After a tip, one ')' may be followed by more. In "((A,B),C)" the ')' after B closes the
        // inner node, its label is read, and the ',' then leaves the loop to read C.
        SkipFiller();
        if (At(',')) {
          ++pos_;
          break;
        }
        if (!At(')')) Fail("expected ',' or ')'");
        ++pos_;
        const int closed = open.back();
        if (tree_.nodes[closed].children.empty()) Fail("an empty subtree");
        open.pop_back();
        // Closing v itself ends the reading; its label and length are left to the caller.
        if (open.empty()) return;
        ReadLabelAndLength(closed);
      }
    }
  }

  // Both parts are optional: the name stays empty and hasLength false when they are absent. The
  // reference to the node is good for the whole method because nothing is added to the nodes
  // meanwhile.
  void ReadLabelAndLength(int v) {
    SkipFiller();
    PlainNode& node = tree_.nodes[v];
    if (At('\'')) {
      node.quoted = true;
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) Fail("a quoted name without its closing quote");
        if (text_[pos_] == '\'') {
          // A doubled quote stands for one quote inside the name, so 'a''b' reads as a'b.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
            node.name += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        node.name += text_[pos_++];
      }
    } else {
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (IsBlank(c) || c == ':' || c == ',' || c == ')' || c == '(' || c == ';' || c == '[') {
          break;
        }
        // An unquoted underscore means a blank, while a quoted name above keeps its underscores.
        node.name += c == '_' ? ' ' : c;
        ++pos_;
      }
    }
    SkipFiller();
    if (!At(':')) return;
    ++pos_;
    SkipFiller();
    // strtod finds the end of the number itself and stops at the first character that cannot
    // belong to it, such as ',' or ')'; c_str() guarantees the terminator it needs at the end of
    // the text.
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    const double length = std::strtod(begin, &end);
    if (end == begin) Fail("a ':' without a branch length");
    pos_ += static_cast<size_t>(end - begin);
    node.length = length;
    node.hasLength = true;
  }

  const std::string& text_;
  const std::string& where_;
  size_t pos_ = 0;
  PlainTree tree_;
};

// Splits text at ';' outside quotes and comments; each piece keeps its ';' and the line it starts
// on. Pieces that are only blanks and comments are dropped.
struct Statement {
  std::string text;
  int line = 1;
};

// One pass with three states: in a quoted name, in a comment (which may nest), or outside both.
// Only outside does ';' end a statement. A last statement without ';' is still returned, and a
// file ending inside quotes or a comment raises ErrorException.
std::vector<Statement> SplitStatements(const std::string& text, const std::string& file) {
  std::vector<Statement> statements;
  Statement current;
  int line = 1;
  bool quoted = false;
  int commentDepth = 0;
  bool content = false;
  for (char c : text) {
    if (c == '\n') ++line;
    // The statement's line is that of its first character outside blanks and comments, though the
    // skipped text stays in the piece. For two empty lines followed by "(A,B);" the line is 3.
    if (!content && !quoted && commentDepth == 0 && !IsBlank(c) && c != '[') {
      content = true;
      current.line = line;
    }
    current.text += c;
    if (quoted) {
      // A doubled quote needs no special case here: the first closes the name and the second
      // reopens it at once.
      if (c == '\'') quoted = false;
    } else if (commentDepth > 0) {
      if (c == '[') ++commentDepth;
      if (c == ']') --commentDepth;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '[') {
      ++commentDepth;
    } else if (c == ';') {
      // A ';' by itself counts as content, so an empty statement is kept too.
      if (content) statements.push_back(current);
      current = Statement();
      content = false;
    }
  }
  if (quoted || commentDepth > 0) {
    throw ErrorException("%s: the file ends inside a %s", file.c_str(),
                         quoted ? "quoted name" : "comment");
  }
  if (content) statements.push_back(current);
  return statements;
}

// Brackets inside a quoted name are part of the name (a doubled quote toggles twice).
std::string StripComments(const std::string& text) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'' && depth == 0) quoted = !quoted;
    if (c == '[' && !quoted) ++depth;
    // The depth is raised before this test and lowered after it, so both brackets go with the
    // comment: "a[b]c" becomes "ac".
    if (depth == 0) out += c;
    if (c == ']' && depth > 0) --depth;
  }
  return out;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first word of a statement (comments and blanks skipped), lower case.
std::string Keyword(const std::string& statement) {
  std::istringstream in(StripComments(statement));
  std::string word;
  in >> word;
  // A one-word statement carries its ';' along, so "End;" has to lose it to compare equal to
  // "end".
  if (!word.empty() && word.back() == ';') word.pop_back();
  return Lower(word);
}

std::string Where(const std::string& file, int number, int line) {
  return Format("tree %d of %s (line %d)", number, file.c_str(), line);
}

// A NEXUS name token: quoted or up to a blank or comma.
std::string ReadToken(const std::string& text, size_t& pos) {
  while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == ',')) ++pos;
  std::string token;
  if (pos < text.size() && text[pos] == '\'') {
    ++pos;
    while (pos < text.size()) {
      if (text[pos] == '\'') {
        if (pos + 1 < text.size() && text[pos + 1] == '\'') {
          token += '\'';
          pos += 2;
          continue;
        }
        ++pos;
        break;
      }
      token += text[pos++];
    }
    return token;
  }
  // The ';' is not consumed, so every further call at that position returns an empty token, which
  // is how ReadTranslate finds the end of the table.
  while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != ',' && text[pos] != ';') {
    token += text[pos] == '_' ? ' ' : text[pos];
    ++pos;
  }
  return token;
}

// Builds the map from the short tip names in the file to full names. "translate 1 A, 2 B;" gives 1
// to A and 2 to B; commas are skipped as separators, so keys and names simply alternate.
std::unordered_map<std::string, std::string> ReadTranslate(const Statement& statement,
                                                           const std::string& file) {
  const std::string text = StripComments(statement.text);
  // Lower keeps the length, so a position found in the lower-case text is valid in the original; 9
  // is the length of "translate". The caller has checked that the statement begins with this
  // keyword.
  size_t pos = Lower(text).find("translate") + 9;
  std::unordered_map<std::string, std::string> table;
  while (true) {
    const std::string key = ReadToken(text, pos);
    if (key.empty()) break;
    const std::string name = ReadToken(text, pos);
    if (name.empty()) {
      throw ErrorException("%s: the translate table (line %d) has no name for \"%s\"",
                           file.c_str(), statement.line, key.c_str());
    }
    // A key that appears again replaces the earlier name.
    table[key] = name;
  }
  return table;
}

// Takes tree statements only between the begin of a trees block and its end, and ignores the other
// blocks. The translate table must precede the trees it applies to, since names are replaced as
// each tree is read.
std::vector<PlainTree> ReadNexusTrees(const std::vector<Statement>& statements,
                                      const std::string& file) {
  std::vector<PlainTree> trees;
  bool inTrees = false;
  std::unordered_map<std::string, std::string> translate;
  for (const Statement& statement : statements) {
    const std::string keyword = Keyword(statement.text);
    const std::string plain = Lower(StripComments(statement.text));
    // The "#NEXUS" header has no ';', so the first block's begin shares a statement with it and
    // the keyword there is "#nexus". Searching for "begin" inside the text finds the block in that
    // case as well.
    if (plain.find("begin") != std::string::npos && plain.find("trees") != std::string::npos &&
        Keyword(plain.substr(plain.find("begin"))) == "begin") {
      inTrees = true;
      continue;
    }
    if (!inTrees) continue;
    if (keyword == "end" || keyword == "endblock") {
      inTrees = false;
      continue;
    }
    if (keyword == "translate") {
      translate = ReadTranslate(statement, file);
    } else if (keyword == "tree" || keyword == "utree") {
      const int number = static_cast<int>(trees.size()) + 1;
      const size_t equals = statement.text.find('=');
      if (equals == std::string::npos) {
        throw ErrorException("%s: no '=' in the tree statement",
                             Where(file, number, statement.line).c_str());
      }
      // A bracketed note between '=' and the first '(' does no harm, as the parser skips comments
      // before the tree.
      PlainTree tree = ParseNewick(statement.text.substr(equals + 1),
                                   Where(file, number, statement.line));
      std::istringstream head(StripComments(statement.text.substr(0, equals)));
      std::string word;
      // The first word is the keyword itself and the second becomes the title.
      head >> word >> tree.title;
      if (!translate.empty()) {
        for (PlainNode& node : tree.nodes) {
          if (!node.children.empty()) continue;
          // ReadToken and the parser both turn unquoted underscores into blanks, so keys and tip
          // names match in the same form. A tip without an entry keeps its name.
          const auto found = translate.find(node.name);
          if (found != translate.end()) node.name = found->second;
        }
      }
      trees.push_back(std::move(tree));
    }
  }
  return trees;
}

// Names compare with blanks and underscores as the same character.
std::string NameKey(const std::string& name) {
  // With this key "a_b" and "a b" are the same taxon, whichever way quoting left them.
  std::string key = name;
  for (char& c : key) {
    if (c == '_') c = ' ';
  }
  return key;
}

// Blanks read as underscores unquoted, so a name keeps its underscores only in quotes.
std::string NewickName(const std::string& name) {
  std::string bare = name;
  for (char& c : bare) {
    if (c == ' ') c = '_';
  }
  // The quoting test looks at the converted name, so blanks alone do not force quotes: "a b" is
  // written a_b. A name with a real underscore must be quoted, since unquoted it would be read
  // back with a blank.
  if (name.find('_') != std::string::npos || NameNeedsQuotes(bare)) return QuotedName(name);
  return bare;
}

}  // namespace

// The text must hold exactly one tree, and any syntax error raises ErrorException. The where
// string appears only in messages.
PlainTree ParseNewick(const std::string& text, const std::string& where) {
  return NewickParser(text, where).Parse();
}

std::vector<PlainTree> ReadTreeFile(const std::string& path) {
  // Binary mode keeps the bytes as they are; carriage returns then count as blanks.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrorException("could not open the tree file %s", path.c_str());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::vector<Statement> statements = SplitStatements(text, path);

  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  std::vector<PlainTree> trees;
  // In a file of blanks only, first equals the text's size, for which substr gives an empty string
  // and does not throw; such a file then fails below for holding no tree.
  if (Lower(text.substr(first, 6)) == "#nexus") {
    trees = ReadNexusTrees(statements, path);
  } else {
    for (const Statement& statement : statements) {
      // Trees are numbered from 1 in file order for the messages.
      const int number = static_cast<int>(trees.size()) + 1;
      trees.push_back(ParseNewick(statement.text, Where(path, number, statement.line)));
    }
  }
  if (trees.empty()) throw ErrorException("the tree file %s holds no tree", path.c_str());
  return trees;
}

// Sets each tip's taxon to its index in taxonNames and requires every taxon exactly once: unknown,
// repeated and absent names raise ErrorException. Tips matched before a failure keep their index,
// so a tree that failed is only partly matched.
void MatchTaxa(PlainTree& tree, const std::vector<std::string>& taxonNames,
               const std::string& file, int treeNumber) {
  std::unordered_map<std::string, int> index;
  for (size_t i = 0; i < taxonNames.size(); ++i) {
    index[NameKey(taxonNames[i])] = static_cast<int>(i);
  }
  std::vector<char> seen(taxonNames.size(), 0);
  for (PlainNode& node : tree.nodes) {
    if (!node.children.empty()) continue;
    const auto found = index.find(NameKey(node.name));
    if (found == index.end()) {
      throw ErrorException("tree %d of %s: \"%s\" is not a taxon of the data", treeNumber,
                           file.c_str(), node.name.c_str());
    }
    if (seen[found->second]) {
      throw ErrorException("tree %d of %s: taxon \"%s\" appears more than once", treeNumber,
                           file.c_str(), node.name.c_str());
    }
    seen[found->second] = 1;
    node.taxon = found->second;
  }
  std::string missing;
  int missingCount = 0;
  for (size_t i = 0; i < taxonNames.size(); ++i) {
    if (seen[i]) continue;
    // At most five names are listed, the rest only counted: with 7 missing taxa the message shows
    // five and then "and 2 more".
    if (++missingCount <= 5) missing += (missingCount > 1 ? ", \"" : "\"") + taxonNames[i] + "\"";
  }
  if (missingCount > 0) {
    if (missingCount > 5) missing += Format(" and %d more", missingCount - 5);
    throw ErrorException("tree %d of %s lacks %d %s of the data: %s", treeNumber, file.c_str(),
                         missingCount, missingCount > 1 ? "taxa" : "taxon", missing.c_str());
  }
}

// Post-order reaches the tips in the order in which they are written from left to right.
std::vector<std::string> TipNames(const PlainTree& tree) {
  std::vector<std::string> names;
  for (int v : tree.PostOrder()) {
    if (tree.IsTip(v)) names.push_back(tree.nodes[v].name);
  }
  return names;
}

bool NameNeedsQuotes(const std::string& name) {
  for (char c : name) {
    // IsBlank is tested first and catches the null character, which strchr would otherwise match
    // as the terminator of its list.
    if (IsBlank(c) || c == 127 || std::strchr("()[]{}'\",;:=\\", c) != nullptr) return true;
  }
  // An empty name needs quotes because nothing would be written for it without them.
  return name.empty();
}

// Inner quotes are doubled, the form ReadLabelAndLength turns back: a'b becomes 'a''b'.
std::string QuotedName(const std::string& name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Writes from node 0, which must exist, with an explicit stack so that depth does not use the call
// stack. labels and comments are indexed by node number and may be shorter than the node list;
// missing or empty entries write nothing. Labels apply to internal nodes only and go out as given,
// without quoting.
std::string WriteNewick(const PlainTree& tree, const std::vector<std::string>& taxonNames,
                        const std::vector<std::string>& labels,
                        const std::vector<std::string>& comments, int decimals) {
  std::string out;
  // Each stack entry is a node and how many of its children are written.
  std::vector<std::pair<int, size_t>> stack{{0, 0}};
  auto finish = [&](int v) {
    const PlainNode& node = tree.nodes[v];
    if (node.children.empty()) {
      // A matched tip takes the data's spelling of its name; an unmatched one keeps the name it
      // was read with.
      out += NewickName(node.taxon >= 0 ? taxonNames[node.taxon] : node.name);
    } else if (v < static_cast<int>(labels.size()) && !labels[v].empty()) {
      out += labels[v];
    }
    if (v < static_cast<int>(comments.size()) && !comments[v].empty()) {
      out += "[" + comments[v] + "]";
    }
    // The root has no branch above it, so its length is left out even when one was read. With 3
    // decimals a length of 0.5 is written ":0.500".
    if (node.hasLength && v != 0) out += Format(":%.*f", decimals, node.length);
  };
  while (!stack.empty()) {
    auto& top = stack.back();
    const PlainNode& node = tree.nodes[top.first];
    if (node.children.empty()) {
      finish(top.first);
      stack.pop_back();
      continue;
    }
    if (top.second == 0) out += '(';
    if (top.second < node.children.size()) {
      if (top.second > 0) out += ',';
      // As in PostOrder, the counter must move on before push_back can invalidate top.
      const int child = node.children[top.second++];
      stack.push_back({child, 0});
    } else {
      out += ')';
      finish(top.first);
      stack.pop_back();
    }
  }
  return out + ";";
}

}  // namespace tovek
