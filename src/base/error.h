#ifndef TOVEK_BASE_ERROR_H
#define TOVEK_BASE_ERROR_H

#include <string>

namespace tovek {

// The one exception type of user-visible errors. Raised where the problem is found; only the
// entry catches it and reports "\nERROR: %s\n\n".
class ErrorException {
 public:
  explicit ErrorException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

 private:
  std::string message_;
};

// Failures of the likelihood engine that its callers recover from: code 1 when array memory or
// rescaling fails, code 2 when the pool has nothing left to reclaim.
struct EngineError {
  int code;
};
constexpr int kEngineMemoryFailure = 1;
constexpr int kEnginePoolExhausted = 2;

// Where users report internal failures (the messages end with "Please report this error to %s.").
constexpr const char* kReportContact = "the tovek issue tracker (see README.md, Reporting problems)";

// Writes "\nError:<message>\nProgram terminated.\n" to standard error and exits with status 1.
[[noreturn]] void Fatal(const std::string& message);

// printf-style formatting into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tovek

#endif
