#include "base/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tovek {

namespace {

std::string FormatList(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

ErrorException::ErrorException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message_ = FormatList(format, args);
  va_end(args);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatList(format, args);
  va_end(args);
  return text;
}

void Fatal(const std::string& message) {
  std::fprintf(stderr, "\nError:%s\nProgram terminated.\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace tovek
