#include "search/offspring_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovek {
namespace {

// Every index runs exactly once, on a worker the team has, for every team size and several jobs
// in a row on the same team (the workers sleep between them).
TEST(OffspringWorkers, RunEveryIndexOnceOnEveryTeamSize) {
  for (int count : {1, 2, 3, 8}) {
    SCOPED_TRACE(count);
    OffspringWorkers workers(count);
    EXPECT_EQ(workers.count(), count);
    for (int job = 0; job < 3; ++job) {
      std::vector<std::atomic<int>> runs(40);
      std::atomic<int> badWorker{0};
      workers.Run(3, 40, [&](int i, int w) {
        runs[i] += 1;
        if (w < 0 || w >= count) ++badWorker;
      });
      for (int i = 0; i < 40; ++i) EXPECT_EQ(runs[i].load(), i < 3 ? 0 : 1) << i;
      EXPECT_EQ(badWorker.load(), 0);
    }
  }
}

// A failing task does not stop the others; the failure of the lowest index is the one raised,
// whichever worker met it first, and the team works on afterwards.
TEST(OffspringWorkers, RaiseTheFailureOfTheLowestIndexAfterAllTasksEnd) {
  OffspringWorkers workers(4);
  std::atomic<int> ran{0};
  try {
    workers.Run(0, 30, [&](int i, int) {
      ++ran;
      if (i == 7 || i == 21) throw std::runtime_error("task " + std::to_string(i));
    });
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task 7");
  }
  EXPECT_EQ(ran.load(), 30);
  std::atomic<int> again{0};
  workers.Run(0, 5, [&](int, int) { ++again; });
  EXPECT_EQ(again.load(), 5);
}

TEST(ChooseThreadCount, SettingEnvironmentAndLoad) {
  const struct {
    const char* setting;
    const char* environment;
    int processors;
    double load;
    int expected;
  } cases[] = {
      {"auto", nullptr, 8, 0.0, 8},     // an idle machine: every processor
      {"auto", nullptr, 8, 3.0, 5},     // three cores kept busy by others
      {"auto", nullptr, 8, 2.1, 6},     // a fraction of a core is not a core taken
      {"auto", nullptr, 8, 40.0, 1},    // oversubscribed: one thread, never none
      {"4", nullptr, 8, 40.0, 4},       // a count is taken as given
      {"auto", "3", 8, 0.0, 3},         // OMP_NUM_THREADS overrides auto...
      {"6", "2", 8, 0.0, 2},            // ...and a count
      {"6", "many", 8, 0.0, 6},         // an environment value that is no count is ignored
      {"auto", "0", 8, 0.0, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseThreadCount(c.setting, c.environment, c.processors, c.load), c.expected)
        << c.setting << " " << (c.environment ? c.environment : "-") << " " << c.load;
  }
  for (const char* bad : {"0", "-2", "two", "", "3x"}) {
    EXPECT_THROW(ChooseThreadCount(bad, nullptr, 8, 0.0), ErrorException) << bad;
  }
}

}  // namespace
}  // namespace tovek
