#include "platform/encoder/pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#ifdef __linux__
#include <sched.h>
#endif

namespace ostrel::encoder {
namespace {

// An encoding runs a few dozen jobs of tens of microseconds each, with short
// single-threaded steps between them (and between one sentence and the next),
// so idle workers first poll for the next job for a while (waking a sleeping
// thread costs about as much as a job) and only then sleep.
constexpr auto kPollTime = std::chrono::milliseconds(1);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The processors this process may run on (its affinity mask can hold fewer
// than the machine has; more threads than processors would only wait on each
// other).
int processors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());  // 0 when unknown
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  try {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
  } catch (const std::system_error&) {
    // Out of threads: those that started are enough.
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::clamp(processors(), 1, kMaxThreads));
  return pool;
}

void ThreadPool::runTasks(int tasks, Call call, const void* fn) {
  if (tasks <= 1 || workers_.empty() || busy_.exchange(true, std::memory_order_acquire)) {
    for (int i = 0; i < tasks; ++i) call(fn, i);
    return;
  }
  call_ = call;
  fn_ = fn;
  tasks_ = tasks;
  unfinished_.store(tasks, std::memory_order_relaxed);
  unclaimed_.store(tasks);  // publishes the job
  if (sleepers_.load() > 0) {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    wake_.notify_all();
  }
  claimTasks();
  // The remaining tasks are running on workers: wait for them.
  for (int n = 0; unfinished_.load(std::memory_order_acquire) > 0; ++n) {
    if (n < 4096) {
      relax();
    } else {
      std::this_thread::yield();  // a worker may have lost its processor
    }
  }
  busy_.store(false, std::memory_order_release);
}

void ThreadPool::claimTasks() {
  while (unclaimed_.load(std::memory_order_acquire) > 0) {
    // A count above zero is a task of the current job: the job cannot end
    // before this task has run, so its description stays valid meanwhile.
    const int left = unclaimed_.fetch_sub(1, std::memory_order_acquire);
    if (left <= 0) break;
    call_(fn_, tasks_ - left);
    unfinished_.fetch_sub(1, std::memory_order_release);
  }
}

void ThreadPool::workerLoop() {
  while (!stop_.load(std::memory_order_relaxed)) {
    claimTasks();
    const auto until = std::chrono::steady_clock::now() + kPollTime;
    for (int n = 1; unclaimed_.load(std::memory_order_relaxed) <= 0; ++n) {
      if (stop_.load(std::memory_order_relaxed)) return;
      relax();
      if (n % 64 == 0 && std::chrono::steady_clock::now() > until) {
        std::unique_lock<std::mutex> lock(sleepMutex_);
        ++sleepers_;
        wake_.wait(lock, [this] { return stop_ || unclaimed_.load() > 0; });
        --sleepers_;
        break;
      }
    }
  }
}

}  // namespace ostrel::encoder
