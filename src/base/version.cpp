/*
 * Describes the compiler from its predefined macros; Clang is tested first because it defines
 * __GNUC__ too.
 */
#include "base/version.h"

namespace tovek {

std::string CompilerDescription() {
#if defined(__clang__)
  std::string compiler = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = std::string("GCC ") + __VERSION__;
#else
  std::string compiler = "an unknown compiler";
#endif
  // For C++17 __cplusplus is 201703: 201703 / 100 = 2017, and 2017 % 100 = 17.
  return compiler + ", C++" + std::to_string(__cplusplus / 100 % 100);
}

}  // namespace tovek
