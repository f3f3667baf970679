#include "base/interrupt.h"

#include <time.h>

#include <cstdio>

#include "base/console_posix.h"
#include "base/logger.h"

namespace tovek {

volatile std::sig_atomic_t interruptFlag = 0;
volatile std::sig_atomic_t stopAtOnceFlag = 0;

namespace {

// Set while the question waits for its key: any interrupt then is a second one.
volatile std::sig_atomic_t asking = 0;
// When the first interrupt of a pending one came, in monotonic nanoseconds; written by the
// handler only while no interrupt is pending.
volatile long long firstInterruptNanoseconds = 0;

long long MonotonicNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void OnInterrupt(int) {
  const long long now = MonotonicNanoseconds();
  if (interruptFlag == 0) {
    firstInterruptNanoseconds = now;
    interruptFlag = 1;
    return;
  }
  if (asking != 0 || now - firstInterruptNanoseconds < kStopAtOnceSeconds * 1000000000LL) {
    stopAtOnceFlag = 1;
  }
}

void SetDisposition(void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, previous);
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction previous {};
  SetDisposition(SIG_IGN, &previous);
  if (previous.sa_handler != SIG_IGN) SetDisposition(OnInterrupt, nullptr);
}

void RestoreDefaultInterrupt() { SetDisposition(SIG_DFL, nullptr); }

char AskUser(const std::string& question) {
  std::fprintf(stderr, "%s\n", question.c_str());
  std::fflush(stderr);
  char key = 0;
  return ReadKeyPress(key, &stopAtOnceFlag) ? key : 0;
}

InterruptDecision CheckInterrupt() {
  if (interruptFlag == 0) return InterruptDecision::kGoOn;
  if (stopAtOnceFlag == 0) {
    asking = 1;
    const char answer = AskUser("Perform final branch-length optimization and terminate now? (y/n)");
    asking = 0;
    if (stopAtOnceFlag == 0) {
      if (answer == 'y') {
        // The handler stays, so that a later interrupt stops the final optimization (seen
        // through InterruptPending) instead of ending the program before its files are written.
        interruptFlag = 0;
        return InterruptDecision::kTerminate;
      }
      interruptFlag = 0;
      InstallInterruptHandler();
      Screen().Print("continuing ...");
      return InterruptDecision::kGoOn;
    }
  }
  RestoreDefaultInterrupt();
  return InterruptDecision::kStopAtOnce;
}

}  // namespace tovek
