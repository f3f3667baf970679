#ifndef TOVEK_BASE_ERROR_H
#define TOVEK_BASE_ERROR_H

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace tovek {

// What went wrong, for the one handler at the entry: a user error (bad settings, data, files), a
// checkpoint that cannot be used, or a failure of the likelihood engine.
enum class ErrorKind { kUser, kCheckpoint, kEngine };

// The root of every exception the program raises on purpose. Raised where the problem is found;
// only the entry catches it (a few callers catch engine failures to recover, see EngineFailure).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  ErrorKind kind_;
};

// A problem the user can fix: reported as "\nERROR: %s\n\n".
class ErrorException : public Error {
 public:
  explicit ErrorException(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  ErrorException(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

// A checkpoint file that is missing, unreadable or does not fit the run; reported as a user error.
class CheckpointError : public ErrorException {
 public:
  explicit CheckpointError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The likelihood engine could not go on: its callers recover from it (make the tree's arrays
// dirty, lower the rescaling threshold, reclaim arrays) and retry; one that reaches the entry is
// reported as what it is.
class EngineFailure : public Error {
 public:
  enum class Cause {
    kOutOfMemory,    // an array, scratch buffer or sum table could not be allocated
    kUnderflow,      // a pattern's likelihoods fell below what rescaling can recover
    kPoolExhausted,  // every array holder is in use and none could be reclaimed
  };
  explicit EngineFailure(Cause cause);
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// Where users report internal failures (the messages end with "Please report this error to %s.").
constexpr const char* kReportContact = "the tovek issue tracker (see README.md, Reporting problems)";

// printf-style formatting into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatArgs(const char* format, va_list args);

}  // namespace tovek

#endif
