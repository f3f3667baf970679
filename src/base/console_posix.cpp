/*
 * Reads one key press from the terminal and puts its mode back. ReadKeyPress drives a ConsoleInput
 * through its steps in order: the mode must be saved before it can be changed or restored, and the
 * destructor restores it if an earlier attempt did not succeed.
 */
#include "base/console_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tovek {

ConsoleInput::ConsoleInput() {
  if (::isatty(STDIN_FILENO)) {
    fd_ = STDIN_FILENO;
    return;
  }
  // O_NOCTTY keeps the open from changing the controlling terminal, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  opened_ = fd_ >= 0;
}

ConsoleInput::~ConsoleInput() {
  if (changed_) RestoreMode();
  if (opened_) ::close(fd_);
}

bool ConsoleInput::SaveMode() {
  if (fd_ < 0 || ::tcgetattr(fd_, &savedMode_) != 0) return false;
  saved_ = true;
  return true;
}

bool ConsoleInput::SetKeyMode() {
  if (!saved_) return false;
  struct termios mode = savedMode_;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHOE | ECHOK | ECHONL));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // Set before the call, so the destructor restores the mode even if tcsetattr reports failure.
  changed_ = true;
  return ::tcsetattr(fd_, TCSANOW, &mode) == 0;
}

bool ConsoleInput::RestoreMode() {
  if (!saved_) return false;
  if (::tcsetattr(fd_, TCSANOW, &savedMode_) != 0) return false;
  changed_ = false;
  return true;
}

bool ConsoleInput::ReadByte(unsigned char& byte, const volatile std::sig_atomic_t* stop) {
  if (fd_ < 0) return false;
  while (true) {
    if (stop != nullptr && *stop != 0) return false;
    // Short waits, so that a stop request set by a signal another thread took is seen too.
    struct pollfd ready {fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) return false;
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ReadKeyPress(char& key, const volatile std::sig_atomic_t* stop) {
  ConsoleInput console;
  if (!console.Available() || !console.SaveMode()) return false;
  unsigned char byte = 0;
  const bool read = console.SetKeyMode() && console.ReadByte(byte, stop);
  // Runs whether or not the read succeeded, so a stop request cannot leave echo off.
  const bool restored = console.RestoreMode();
  if (!read || !restored) return false;
  key = static_cast<char>(byte);
  return true;
}

}  // namespace tovek
