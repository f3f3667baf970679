#ifndef TOVEK_TREE_NEWICK_NAMES_H
#define TOVEK_TREE_NEWICK_NAMES_H

#include <string>

// How every tree file of the program writes a taxon name, kept apart from the reader's types so
// that writers elsewhere can use it alone.
namespace tovek {

// Whether a name must be single-quoted to be read back as one word with all its characters, by
// the reader in tree/newick.h and by other programs' Newick and NEXUS readers (DendroPy's also
// ends a bare word at { } = " and \): it is empty or holds a blank, a control character or one of ()[]{}'",;:=\ .
// Underscores are not counted: bare, they read as blanks, which match the same taxon.
bool NameNeedsQuotes(const std::string& name);

// The name in single quotes, inner quotes doubled, as all those readers take it.
std::string QuotedName(const std::string& name);

}  // namespace tovek

#endif
