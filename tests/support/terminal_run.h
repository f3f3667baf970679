#ifndef TOVEK_TESTS_SUPPORT_TERMINAL_RUN_H
#define TOVEK_TESTS_SUPPORT_TERMINAL_RUN_H

// The program run in a directory with a pseudo-terminal as its console (standard input and
// error) and its standard output in out.txt, so that a test can interrupt it and answer the
// question at the keyboard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tovek {
namespace testing {

class TerminalRun {
 public:
  // Starts `binary -b tovek.conf` (or `binary args...`) in dir on one thread; with
  // outputOnTerminal its standard output is the terminal too, read back with ReadTerminal.
  TerminalRun(const std::string& dir, const char* binary,
              const std::vector<std::string>& args = {"-b", "tovek.conf"},
              bool outputOnTerminal = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slaveName = ptsname(master_);
    const std::string outName = dir + "/out.txt";
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int slave = open(slaveName.c_str(), O_RDWR);
      const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(slave, STDIN_FILENO);
      dup2(outputOnTerminal ? slave : out, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      close(master_);
      signal(SIGINT, SIG_DFL);
      setenv("OMP_NUM_THREADS", "1", 1);
      if (chdir(dir.c_str()) == 0) {
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary, argv.data());
      }
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }

  // Polls ready every millisecond, for at most ms milliseconds.
  static bool WaitFor(const std::function<bool()>& ready, int ms) {
    for (int i = 0; i < ms; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Sends SIGINT, waits until the program has put the terminal into single-key mode to ask its
  // question, and types key. False when the question never came.
  bool InterruptAndAnswer(char key, int ms) {
    Interrupt();
    const bool asking = WaitForQuestion(ms);
    if (asking) (void)!write(master_, &key, 1);
    return asking;
  }

  void Interrupt() { kill(pid_, SIGINT); }
  // True once the program has put the terminal into single-key mode to ask its question.
  bool WaitForQuestion(int ms) {
    return WaitFor(
        [&] {
          termios mode{};
          return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
        },
        ms);
  }

  // Everything the program has written to the terminal, waiting up to ms milliseconds for
  // `until` to appear in it.
  std::string ReadTerminal(const std::string& until, int ms) {
    WaitFor(
        [&] {
          char buffer[256];
          while (true) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            terminalText_.append(buffer, static_cast<size_t>(n));
          }
          return terminalText_.find(until) != std::string::npos;
        },
        ms);
    return terminalText_;
  }

  // Types text at the keyboard.
  void Type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  // Waits for the program to end, killing it after ms milliseconds; true when it ended by itself,
  // with its wait status in status.
  bool Finish(int ms, int* status) {
    ended_ = WaitFor([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, ms);
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, status, 0);
      ended_ = true;
      return false;
    }
    return true;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string terminalText_;
};

}  // namespace testing
}  // namespace tovek

#endif  // TOVEK_TESTS_SUPPORT_TERMINAL_RUN_H
