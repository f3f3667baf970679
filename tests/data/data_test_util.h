#ifndef TOVEK_TESTS_DATA_DATA_TEST_UTIL_H
#define TOVEK_TESTS_DATA_DATA_TEST_UTIL_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "control/logger.h"

namespace tovek {
namespace testing {

// A fresh directory for one test's files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tovek_data_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
