#include "base/logger.h"

#include <cstdarg>
#include <iostream>

#include "base/error.h"

namespace tovek {

ScreenLogger::ScreenLogger() : console_(&std::cout) {}

ScreenLogger& Screen() {
  static ScreenLogger logger;
  return logger;
}

void ScreenLogger::Write(const std::string& text, bool newline) {
  *console_ << text;
  if (newline) *console_ << '\n' << std::flush;
  if (fileOn_) {
    file_ << text;
    if (newline) file_ << '\n' << std::flush;
  }
}

void ScreenLogger::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  Write(text, true);
}

void ScreenLogger::PrintNoNewline(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  Write(text, false);
}

void ScreenLogger::Flush() {
  console_->flush();
  if (fileOn_) file_.flush();
}

bool ScreenLogger::OpenFile(const std::string& name) {
  fileOn_ = true;
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(name, std::ios::out | std::ios::trunc);
  return file_.is_open();
}

void ScreenLogger::CloseFile() {
  if (file_.is_open()) file_.close();
  fileOn_ = false;
}

void ScreenLogger::SetPrecision(int digits) {
  console_->precision(digits);
  if (fileOn_) file_.precision(digits);
}

}  // namespace tovek
