#ifndef TOVEK_BASE_ATOMIC_FILE_H
#define TOVEK_BASE_ATOMIC_FILE_H

#include <string>

namespace tovek {

// Replaces the file at path by contents so that a crash leaves either the old file or the whole
// new one: the bytes go to a temporary file in the same folder, are flushed to the disk and the
// temporary file is renamed over path. ErrorException naming path when any step fails (the
// temporary file is then removed and the old file left as it was).
void WriteFileAtomically(const std::string& path, const std::string& contents);

}  // namespace tovek

#endif
