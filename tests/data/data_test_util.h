#ifndef TOVEK_TESTS_DATA_DATA_TEST_UTIL_H
#define TOVEK_TESTS_DATA_DATA_TEST_UTIL_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace tovek {
namespace testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends the screen logger to a string for the lifetime of the object.
class CapturedScreen {
 public:
  CapturedScreen() { Screen().SetConsole(&text_); }
  ~CapturedScreen() { Screen().SetConsole(&std::cout); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

}  // namespace testing
}  // namespace tovek

#endif
