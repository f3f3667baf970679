/*
 * Shares the indices of a range out among a fixed set of threads, and works out how many threads
 * to use. Run posts a job under the mutex, wakes the threads sleeping in Serve and joins in
 * through Work, which takes each index under the lock but runs the task outside it. Task, range
 * and errors are single shared fields, so two Run calls on one object must not overlap.
 */
#include "search/offspring_workers.h"

#include <omp.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/error.h"

namespace tovek {

OffspringWorkers::OffspringWorkers(int count) {
  for (int w = 1; w < count; ++w) threads_.emplace_back([this, w] { Serve(w); });
}

OffspringWorkers::~OffspringWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void OffspringWorkers::Serve(int worker) {
  // The worker's kernels run on its own thread: no pattern-level team inside a worker.
  omp_set_num_threads(1);
  long seen = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The job number outlasts the signal, so a job posted before this thread sleeps is not
      // missed. A thread that wakes after the job has ended finds no index left and never touches
      // task_.
      wake_.wait(lock, [&] { return stop_ || job_ != seen; });
      if (stop_) return;
      seen = job_;
    }
    Work(worker);
  }
}

void OffspringWorkers::Work(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++busy_;
  while (next_ < end_) {
    const int i = next_++;
    lock.unlock();
    try {
      (*task_)(i, worker);
    } catch (...) {
      lock.lock();
      // Slots count from the start of the range: in Run(5, 8), a failure of index 6 lands in
      // errors_[1].
      errors_[i - errorBegin_] = std::current_exception();
      // The lock stays held, as the loop condition needs it.
      continue;
    }
    lock.lock();
  }
  if (--busy_ == 0) done_.notify_all();
}

void OffspringWorkers::Run(int begin, int end, const std::function<void(int, int)>& task) {
  if (begin >= end) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    next_ = begin;
    end_ = end;
    errorBegin_ = begin;
    errors_.assign(static_cast<size_t>(end - begin), nullptr);
    ++job_;
  }
  wake_.notify_all();
  Work(0);
  {
    // Every index is taken; wait for the workers still finishing theirs.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
  }
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

namespace {

// A positive count, or 0 when the text is not one.
int PositiveCount(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

int ChooseThreadCount(const std::string& setting, const char* environment, int processors,
                      double load) {
  const int fromEnvironment = environment != nullptr ? PositiveCount(environment) : 0;
  const int fromSetting = setting == "auto" ? 0 : PositiveCount(setting);
  // A bad setting throws even when the environment would override it.
  if (setting != "auto" && fromSetting == 0) {
    throw ErrorException("numthreads must be auto or a positive whole number, not \"%s\"",
                         setting.c_str());
  }
  if (fromEnvironment > 0) return fromEnvironment;
  if (fromSetting > 0) return fromSetting;
  // Cores other programs keep busy are not ours to take; rounding up leaves a busy core alone.
  const int busy = load > 0.0 ? static_cast<int>(std::ceil(load - 0.25)) : 0;
  // With 8 processors, a load of 2.25 leaves 6 and 2.3 leaves 5.
  const int free = processors - busy;
  return free > 1 ? free : 1;
}

}  // namespace tovek
