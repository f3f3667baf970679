#ifndef TOVEK_BASE_INTERRUPT_H
#define TOVEK_BASE_INTERRUPT_H

#include <csignal>
#include <string>

namespace tovek {

// Set to 1 by the interrupt (SIGINT) handler, and by nothing else; the generation loop reads and
// clears it between generations.
extern volatile std::sig_atomic_t interruptFlag;
// Set by the handler when a second interrupt comes while the question is asked or within
// kStopAtOnceSeconds of the first: the user wants the run to stop at once.
extern volatile std::sig_atomic_t stopAtOnceFlag;
constexpr int kStopAtOnceSeconds = 2;

// Ignores SIGINT and, unless it was ignored already (a program started that way stays
// uninterruptible), installs the handler that sets interruptFlag.
void InstallInterruptHandler();
// The default disposition: the next interrupt ends the program at once.
void RestoreDefaultInterrupt();

// An interrupt came since the flag was last cleared.
inline bool InterruptPending() { return interruptFlag != 0; }

// Writes question and a line end to standard error and returns the next key pressed at the
// console, read without echo and without waiting for Enter; 0 when the console cannot be used or
// a second interrupt came instead of a key.
char AskUser(const std::string& question);

enum class InterruptDecision {
  kGoOn,       // no interrupt, or the user chose to continue
  kTerminate,  // 'y': the final optimization, then the end
  kStopAtOnce  // a second interrupt: the end without the final optimization
};

// The once-per-generation interrupt check. Without a pending interrupt, kGoOn. After a second
// interrupt (during the generation or at the question), the default disposition and kStopAtOnce.
// Otherwise asks whether to stop; on 'y' clears the flag, keeps the handler and returns kTerminate
// (the caller marks the run user-terminated and leaves the loop); on any other answer clears the
// flag, reinstalls the handler, prints "continuing ..." and returns kGoOn.
InterruptDecision CheckInterrupt();

}  // namespace tovek

#endif
