#include "platform/bert/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#ifdef __linux__
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ostrel::bert {
namespace {

// Idle workers sleep: they look for a job a few dozen times (about a
// microsecond) after their last task, then wait on a futex. Polling for
// longer gains little, since the caller starts each job's tasks itself and
// the workers join as they wake, and on a busy machine a polling thread takes
// a processor from the work.
//
// The caller, once no task is left to claim, waits for the tasks that are
// still running: it polls for up to kFinishPoll, the time those take at most
// unless their thread lost its processor, then sleeps. (A thread woken from
// sleep on a busy machine may wait a whole time slice for its processor.)
constexpr int kPauses = 64;
constexpr auto kFinishPoll = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` kPauses times, then for up to `time`; true once it holds.
template <class Ready>
bool poll(const Ready& ready, std::chrono::microseconds time) {
  for (int n = 0; n < kPauses; ++n) {
    if (ready()) return true;
    relax();
  }
  if (time.count() == 0) return false;
  const auto until = std::chrono::steady_clock::now() + time;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    for (int n = 0; n < 16; ++n) relax();
  }
  return true;
}

// Sleeps while `a` holds `value` (or until woken); wakes the threads that
// sleep on `a`. On Linux straight on the futex: the standard library's wait
// first yields the processor a few times, which on a busy machine can each
// cost a time slice.
template <class T>
void sleepWhile(std::atomic<T>& a, T value) {
#ifdef __linux__
  static_assert(sizeof(std::atomic<T>) == sizeof(int));
  ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAIT_PRIVATE, static_cast<int>(value), nullptr, nullptr, 0);
#else
  a.wait(value);
#endif
}

template <class T>
void wake(std::atomic<T>& a) {
#ifdef __linux__
  ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
  a.notify_all();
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
  stop_.store(true);
  jobs_.fetch_add(1);
  wake(jobs_);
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
  unclaimed_.store(tasks, std::memory_order_release);  // publishes the job
  jobs_.fetch_add(1);
  if (sleepers_.load() > 0) wake(jobs_);
  claimTasks();
  // The remaining tasks are running on workers: wait for them.
  const auto done = [this] { return unfinished_.load(std::memory_order_acquire) <= 0; };
  if (!poll(done, kFinishPoll)) {
    waiting_.store(true);
    for (int left; (left = unfinished_.load()) > 0;) sleepWhile(unfinished_, left);
    waiting_.store(false, std::memory_order_relaxed);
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
    // The last task wakes run() if it went to sleep (both sides order their
    // write before their read, so one of them sees the other's).
    if (unfinished_.fetch_sub(1) == 1 && waiting_.load()) wake(unfinished_);
  }
}

void ThreadPool::workerLoop() {
  for (;;) {
    // A job published before this look has its tasks claimable below; one
    // published after it changes `jobs_`.
    const unsigned seen = jobs_.load(std::memory_order_acquire);
    if (stop_.load()) return;
    claimTasks();
    if (!poll([&] { return jobs_.load(std::memory_order_acquire) != seen; }, std::chrono::microseconds(0))) {
      ++sleepers_;  // before the last look at `jobs_`: run() then sees a sleeper, or we see its job
      for (; jobs_.load() == seen;) sleepWhile(jobs_, seen);
      --sleepers_;
    }
  }
}

}  // namespace ostrel::bert
