#ifndef TOVEK_BASE_INTERRUPT_H
#define TOVEK_BASE_INTERRUPT_H

#include <csignal>
#include <string>

namespace tovek {

// Set to 1 by the interrupt (SIGINT) handler, and by nothing else; the generation loop reads and
// clears it between generations.
extern volatile std::sig_atomic_t interruptFlag;

// Ignores SIGINT and, unless it was ignored already (a program started that way stays
// uninterruptible), installs the handler that sets interruptFlag.
void InstallInterruptHandler();
// The default disposition: the next interrupt ends the program at once.
void RestoreDefaultInterrupt();

// Writes question and a line end to standard error and returns the next key pressed at the
// console, read without echo and without waiting for Enter; 0 when the console cannot be used.
char AskUser(const std::string& question);

// The once-per-generation interrupt check. Without a pending interrupt, false. Otherwise asks
// whether to stop; on 'y' restores the default disposition and returns true (the caller marks the
// run user-terminated and leaves the loop); on any other answer clears the flag, reinstalls the
// handler, prints "continuing ..." and returns false.
bool CheckInterrupt();

}  // namespace tovek

#endif
