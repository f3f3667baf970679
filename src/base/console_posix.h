#ifndef TOVEK_BASE_CONSOLE_POSIX_H
#define TOVEK_BASE_CONSOLE_POSIX_H

#include <termios.h>

#include <csignal>

namespace tovek {

// The keyboard side of the console on a POSIX terminal, in the steps a one-key read needs: find
// the terminal, save its mode, switch to single unechoed key presses, read, put the mode back.
class ConsoleInput {
 public:
  // Standard input when it is a terminal, otherwise the process's controlling terminal.
  ConsoleInput();
  // Puts back a saved mode that was changed, and closes a terminal it opened.
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  bool Available() const { return fd_ >= 0; }
  bool SaveMode();
  // Keys arrive one at a time without Enter and are not echoed; signal keys still work.
  bool SetKeyMode();
  bool RestoreMode();
  // One byte; false at end of input, on failure, or once *stop (when given) is set.
  bool ReadByte(unsigned char& byte, const volatile std::sig_atomic_t* stop = nullptr);

 private:
  int fd_ = -1;
  bool opened_ = false;
  bool saved_ = false;
  bool changed_ = false;
  struct termios savedMode_;
};

// One key press read without echo and without waiting for Enter, the terminal's mode restored
// afterwards. False when there is no terminal, any step fails, or *stop (when given) is set
// while it waits.
bool ReadKeyPress(char& key, const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace tovek

#endif
