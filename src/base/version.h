#ifndef TOVEK_BASE_VERSION_H
#define TOVEK_BASE_VERSION_H

#include <string>

namespace tovek {

// The program's version number, as the banner and the report print it.
constexpr const char* kProgramVersion = "0.951";

// The compiler and language standard this program was built with, e.g. "GCC 12.2.0, C++17".
std::string CompilerDescription();

}  // namespace tovek

#endif
