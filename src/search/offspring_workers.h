#ifndef TOVEK_SEARCH_OFFSPRING_WORKERS_H
#define TOVEK_SEARCH_OFFSPRING_WORKERS_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovek {

// A fixed team of worker threads for the coarse-grained work of a search: the calling thread is
// worker 0, the others sleep on a condition variable between jobs (they never spin on cores that
// may belong to other programs). Each worker's likelihood kernels run on its thread alone.
class OffspringWorkers {
 public:
  // count workers in all (at least 1): count - 1 threads are started.
  explicit OffspringWorkers(int count);
  ~OffspringWorkers();
  OffspringWorkers(const OffspringWorkers&) = delete;
  OffspringWorkers& operator=(const OffspringWorkers&) = delete;

  int count() const { return static_cast<int>(threads_.size()) + 1; }

  // task(i, worker) for every i in [begin, end), shared out among the workers in no fixed order;
  // returns when all are done. The exception of the lowest i that threw, if any, is rethrown
  // here after every task has ended.
  void Run(int begin, int end, const std::function<void(int, int)>& task);

 private:
  void Serve(int worker);
  // Takes indices until none is left; the exceptions go to errors_.
  void Work(int worker);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Changed for every job, so that a sleeping worker knows a new one has come.
  long job_ = 0;
  bool stop_ = false;
  int busy_ = 0;
  const std::function<void(int, int)>* task_ = nullptr;
  int next_ = 0;
  int end_ = 0;
  std::vector<std::exception_ptr> errors_;
  int errorBegin_ = 0;
};

// The worker threads a search uses: `setting` is "auto" or a positive count (numthreads), and
// OMP_NUM_THREADS (`environment`, null when unset), when it is a positive count, overrides it.
// auto is the processors this process may use, less those that other programs keep busy (the
// one-minute load average beyond its own), at least 1. ErrorException for a setting that is
// neither.
int ChooseThreadCount(const std::string& setting, const char* environment, int processors,
                      double load);

}  // namespace tovek

#endif
