#include "base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "data/data_test_util.h"

namespace tovek {
namespace {

const char* const kQuestion = "Perform final branch-length optimization and terminate now? (y/n)";

// Keeps the test process's SIGINT disposition and the flag as they were.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGINT, nullptr, &saved_);
    interruptFlag = 0;
  }
  void TearDown() override {
    sigaction(SIGINT, &saved_, nullptr);
    interruptFlag = 0;
  }
  static void (*Disposition())(int) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  }
  static void SetDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }

  struct sigaction saved_ {};
};

TEST_F(InterruptTest, HandlerOnlySetsTheFlag) {
  SetDisposition(SIG_DFL);
  InstallInterruptHandler();
  EXPECT_NE(Disposition(), SIG_DFL);
  EXPECT_NE(Disposition(), SIG_IGN);
  EXPECT_EQ(interruptFlag, 0);
  std::raise(SIGINT);
  EXPECT_EQ(interruptFlag, 1);
  RestoreDefaultInterrupt();
  EXPECT_EQ(Disposition(), SIG_DFL);
}

TEST_F(InterruptTest, IgnoredInterruptsStayIgnored) {
  SetDisposition(SIG_IGN);
  InstallInterruptHandler();
  EXPECT_EQ(Disposition(), SIG_IGN);
  std::raise(SIGINT);
  EXPECT_EQ(interruptFlag, 0);
}

TEST_F(InterruptTest, NoPendingInterruptAsksNothing) {
  testing::CapturedScreen screen;
  EXPECT_EQ(CheckInterrupt(), InterruptDecision::kGoOn);
  EXPECT_EQ(screen.text(), "");
}

// What a child process saw: the key AskUser returned (or the interrupt check's result), whether
// the terminal's mode was the same before and after, and the interrupt state afterwards.
struct ChildReport {
  int answer = -1;
  bool modeRestored = false;
  int flag = -1;
  // 0 default, 1 ignored, 2 a handler.
  int disposition = -1;
  std::string screen;
};

enum class Terminal {
  kNone,             // no controlling terminal, standard input /dev/null
  kStandardInput,    // the terminal is standard input but not the controlling terminal
  kControlling,      // the controlling terminal, standard input /dev/null
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// What is waiting on fd now, or arrives within a short grace period (echo travels through the
// terminal's queues asynchronously).
std::string Drain(int fd) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  char buffer[256];
  while (poll(&p, 1, 150) > 0 && (p.revents & POLLIN)) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Runs action in a child whose console is as `terminal` says; the parent types `key` once the
// child's terminal has left line mode. `output` receives what the child wrote to the terminal.
ChildReport RunInChild(Terminal terminal, char key, const std::function<int()>& action,
                       std::string* output) {
  int master = -1;
  std::string slaveName;
  if (terminal != Terminal::kNone) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slaveName = ptsname(master);
  }
  int result[2], go[2];
  EXPECT_EQ(pipe(result), 0);
  EXPECT_EQ(pipe(go), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    close(go[1]);
    setsid();
    const int devNull = open("/dev/null", O_RDWR);
    int slave = -1;
    if (terminal != Terminal::kNone) {
      // A session leader without a terminal acquires the first one it opens without O_NOCTTY.
      slave = open(slaveName.c_str(),
                   O_RDWR | (terminal == Terminal::kControlling ? 0 : O_NOCTTY));
      if (master >= 0) close(master);
    }
    dup2(terminal == Terminal::kStandardInput ? slave : devNull, STDIN_FILENO);
    dup2(slave >= 0 ? slave : devNull, STDERR_FILENO);
    // The test process may have been started with interrupts ignored.
    signal(SIGINT, SIG_DFL);
    termios before{}, after{};
    if (slave >= 0) tcgetattr(slave, &before);
    std::ostringstream screen;
    Screen().SetConsole(&screen);
    const int answer = action();
    Screen().SetConsole(&std::cout);
    if (slave >= 0) tcgetattr(slave, &after);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    const int disposition = now.sa_handler == SIG_DFL ? 0 : now.sa_handler == SIG_IGN ? 1 : 2;
    std::ostringstream report;
    report << answer << ' ' << (slave < 0 || SameMode(before, after)) << ' ' << interruptFlag
           << ' ' << disposition << ' ' << screen.str();
    WriteAll(result[1], report.str());
    close(result[1]);
    char wait;
    (void)!read(go[0], &wait, 1);
    _exit(0);
  }
  close(result[1]);
  close(go[0]);
  if (terminal != Terminal::kNone) {
    // The tty's mode is shared by both ends; wait until the child reads single keys.
    bool keyMode = false;
    for (int i = 0; i < 10000 && !keyMode; ++i) {
      termios mode{};
      if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0) {
        keyMode = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(keyMode) << "the child never switched its terminal to single keys";
    WriteAll(master, std::string(1, key));
  }
  const std::string text = ReadAll(result[0]);
  close(result[0]);
  if (output != nullptr && master >= 0) *output = Drain(master);
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (master >= 0) close(master);

  ChildReport report;
  std::istringstream in(text);
  int restored = 0;
  in >> report.answer >> restored >> report.flag >> report.disposition;
  report.modeRestored = restored != 0;
  in.get();
  std::getline(in, report.screen, '\0');
  return report;
}

TEST_F(InterruptTest, AskUserReadsOneUnechoedKey) {
  for (Terminal terminal : {Terminal::kStandardInput, Terminal::kControlling}) {
    for (char key : {'y', 'q'}) {
      std::string output;
      const ChildReport r = RunInChild(
          terminal, key, [] { return static_cast<int>(AskUser("Continue? (y/n)")); }, &output);
      EXPECT_EQ(r.answer, key) << key;
      EXPECT_TRUE(r.modeRestored) << key;
      // The question with its line end (the terminal adds the carriage return), and no echo.
      EXPECT_EQ(output, "Continue? (y/n)\r\n") << key;
    }
  }
}

TEST_F(InterruptTest, AskUserWithoutTerminalGivesZero) {
  const ChildReport r =
      RunInChild(Terminal::kNone, 0, [] { return static_cast<int>(AskUser("Continue?")); },
                 nullptr);
  EXPECT_EQ(r.answer, 0);
}

// The once-per-generation check after an interrupt: only a lower-case y stops the run.
TEST_F(InterruptTest, CheckAfterInterrupt) {
  const struct {
    Terminal terminal;
    char key;
    bool stop;
  } cases[] = {
      {Terminal::kStandardInput, 'y', true},
      {Terminal::kStandardInput, 'n', false},
      {Terminal::kStandardInput, 'Y', false},
      {Terminal::kNone, 0, false},
  };
  for (const auto& c : cases) {
    std::string output;
    const ChildReport r = RunInChild(
        c.terminal, c.key,
        [] {
          InstallInterruptHandler();
          std::raise(SIGINT);
          return CheckInterrupt() == InterruptDecision::kTerminate ? 1 : 0;
        },
        &output);
    EXPECT_EQ(r.answer, c.stop ? 1 : 0) << c.key;
    EXPECT_TRUE(r.modeRestored);
    if (c.terminal != Terminal::kNone) {
      EXPECT_EQ(output, std::string(kQuestion) + "\r\n");
    }
    if (c.stop) {
      // A later interrupt must reach the final optimization, not end the program unwritten.
      EXPECT_EQ(r.flag, 0);
      EXPECT_EQ(r.disposition, 2);
      EXPECT_EQ(r.screen, "");
    } else {
      EXPECT_EQ(r.flag, 0) << c.key;
      EXPECT_EQ(r.disposition, 2) << c.key;
      EXPECT_EQ(r.screen, "continuing ...\n") << c.key;
    }
  }
}

}  // namespace
}  // namespace tovek
