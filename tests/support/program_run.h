#ifndef TOVEK_TESTS_SUPPORT_PROGRAM_RUN_H
#define TOVEK_TESTS_SUPPORT_PROGRAM_RUN_H

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace tovek {
namespace testing {

// Runs `binary -b tovek.conf` in dir on that many threads, standard input closed, its output in
// out.txt and err.txt there. The exit status, or -1 when the program did not exit by itself.
inline int RunProgram(const std::string& dir, const char* binary, int threads = 1) {
  const std::string command = "cd '" + dir + "' && OMP_NUM_THREADS=" + std::to_string(threads) +
                              " '" + binary + "' -b tovek.conf </dev/null >out.txt 2>err.txt";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing
}  // namespace tovek

#endif  // TOVEK_TESTS_SUPPORT_PROGRAM_RUN_H
