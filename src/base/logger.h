#ifndef TOVEK_BASE_LOGGER_H
#define TOVEK_BASE_LOGGER_H

#include <fstream>
#include <ostream>
#include <string>

namespace tovek {

// The process-wide writer of progress messages: every message goes, as one line, to the console
// and (once the entry has opened it) to the screen log. Both are flushed after every line, so the
// screen log is complete even if the process is killed.
class ScreenLogger {
 public:
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PrintNoNewline(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Print, and the same text on standard error unless that is where standard output goes too,
  // so that a run whose output is redirected still shows why it failed.
  void PrintError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes text and a line end to standard error when it is not where the console output goes.
  void CopyToErrorStream(const std::string& text);
  void Flush();
  // Turns file output on and opens (truncating) the screen log. Returns false if it could not be opened.
  bool OpenFile(const std::string& name);
  void CloseFile();

  // Streams for the few messages written with stream formatting (the model string, say).
  std::ostream& console() { return *console_; }
  std::ostream* file() { return fileOn_ ? &file_ : nullptr; }
  // Sets the floating-point precision of both streams.
  void SetPrecision(int digits);

  // Tests send the console to a string stream.
  void SetConsole(std::ostream* stream) { console_ = stream; }

 private:
  void Write(const std::string& text, bool newline);

  std::ostream* console_ = nullptr;
  std::ofstream file_;
  bool fileOn_ = false;

  friend ScreenLogger& Screen();
  ScreenLogger();
};

// The one logger of the process.
ScreenLogger& Screen();

// Seconds as hours, minutes and seconds: "0:02:05", "27:00:00".
std::string ClockTime(long long seconds);

}  // namespace tovek

#endif
