/*
 * Builds the program's exceptions and formats their printf-style messages. The variadic
 * constructors and Format collect their arguments and hand them to FormatArgs, which returns a
 * string of the length needed. An engine failure takes its fixed text from its cause instead.
 */
#include "base/error.h"

#include <cstdio>
#include <vector>

namespace tovek {

namespace {

const char* CauseMessage(EngineFailure::Cause cause) {
  switch (cause) {
    case EngineFailure::Cause::kOutOfMemory:
      return "not able to allocate enough memory!!!";
    case EngineFailure::Cause::kUnderflow:
      return "the likelihood of a site underflowed even after rescaling";
    case EngineFailure::Cause::kPoolExhausted:
      return "no conditional likelihood array was free and none could be reclaimed";
  }
  // Reached only by a value outside the enumerators; it keeps the function returning a valid
  // string.
  return "likelihood engine failure";
}

}  // namespace

std::string FormatArgs(const char* format, va_list args) {
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length is a formatting error and gives an empty string too.
  if (length <= 0) return std::string();
  // One more byte for the terminating null, which the returned string leaves out.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

ErrorException::ErrorException(const char* format, ...) : Error(ErrorKind::kUser, "") {
  va_list args;
  va_start(args, format);
  // The base must be built before the arguments can be read, so it starts with an empty message
  // and is assigned the finished one here.
  static_cast<Error&>(*this) = Error(ErrorKind::kUser, FormatArgs(format, args));
  va_end(args);
}

CheckpointError::CheckpointError(const char* format, ...)
    : ErrorException(ErrorKind::kCheckpoint, "") {
  va_list args;
  va_start(args, format);
  static_cast<Error&>(*this) = Error(ErrorKind::kCheckpoint, FormatArgs(format, args));
  va_end(args);
}

EngineFailure::EngineFailure(Cause cause)
    : Error(ErrorKind::kEngine, CauseMessage(cause)), cause_(cause) {}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatArgs(format, args);
  va_end(args);
  return text;
}

}  // namespace tovek
