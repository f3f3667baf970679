/*
 * Writes progress messages to the console stream and, while file output is on, to the screen log.
 * The Print methods format their arguments first and pass the finished text to Write, which
 * flushes at line ends; PrintError adds a copy on standard error. The single logger is reached
 * through Screen().
 */
#include "base/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "base/error.h"

namespace tovek {

namespace {

// True when standard error is a file or device of its own, not the one standard output writes to.
bool ErrorStreamIsSeparate() {
  struct stat out {};
  struct stat err {};
  // A closed standard error cannot take a copy, while a closed standard output below makes
  // standard error the only place left. Device and inode together identify a file, so "> log 2>&1"
  // counts as one target.
  if (::fstat(STDERR_FILENO, &err) != 0) return false;
  if (::fstat(STDOUT_FILENO, &out) != 0) return true;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

}  // namespace

// Hours are not wrapped at 24 and negative input counts as 0: 3725 gives 1, 3725 / 60 % 60 = 2 and
// 5, so "1:02:05".
std::string ClockTime(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

ScreenLogger::ScreenLogger() : console_(&std::cout) {}

ScreenLogger& Screen() {
  // Built on first use, so it is ready even for code that runs during static initialisation.
  static ScreenLogger logger;
  return logger;
}

void ScreenLogger::Write(const std::string& text, bool newline) {
  *console_ << text;
  // Text without a line end stays in the buffer until the next full line or Flush.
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

void ScreenLogger::PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  Write(text, true);
  CopyToErrorStream(text);
}

void ScreenLogger::CopyToErrorStream(const std::string& text) {
  // A console sent to another stream by SetConsole gets no copy on standard error.
  if (console_ == &std::cout && ErrorStreamIsSeparate()) std::cerr << text << '\n' << std::flush;
}

void ScreenLogger::Flush() {
  console_->flush();
  if (fileOn_) file_.flush();
}

bool ScreenLogger::OpenFile(const std::string& name) {
  fileOn_ = true;
  if (file_.is_open()) file_.close();
  // Error bits left from earlier use of the stream would otherwise outlast the close.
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
