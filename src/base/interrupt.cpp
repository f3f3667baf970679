#include "base/interrupt.h"

#include <cstdio>

#include "base/console_posix.h"
#include "base/logger.h"

namespace tovek {

volatile std::sig_atomic_t interruptFlag = 0;

namespace {

void OnInterrupt(int) { interruptFlag = 1; }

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
  return ReadKeyPress(key) ? key : 0;
}

bool CheckInterrupt() {
  if (interruptFlag == 0) return false;
  if (AskUser("Perform final branch-length optimization and terminate now? (y/n)") == 'y') {
    RestoreDefaultInterrupt();
    return true;
  }
  interruptFlag = 0;
  InstallInterruptHandler();
  Screen().Print("continuing ...");
  return false;
}

}  // namespace tovek
