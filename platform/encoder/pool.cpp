#include "platform/encoder/pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#ifdef __linux__
#include <sched.h>
#endif

namespace ostrel::encoder {
namespace {

// A thread with nothing to do (a worker between jobs, run() waiting for the
// last tasks) first polls for a short while, since an encoding runs its jobs
// close one after another and waking a sleeping thread takes a while; then
// it sleeps. It polls by yielding its processor: on an idle machine that
// returns at once, while on a busy one it hands the processor to another
// process, and a poll that lost its processor for longer than kPollTime
// ends at once. So no thread keeps a processor from work.
constexpr auto kPollTime = std::chrono::microseconds(50);
constexpr int kPauses = 64;  // the first polls, before yielding

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for up to kPollTime; true once it holds.
template <class Ready>
bool poll(const Ready& ready) {
  for (int n = 0; n < kPauses; ++n) {
    if (ready()) return true;
    relax();
  }
  const auto until = std::chrono::steady_clock::now() + kPollTime;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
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
  jobs_.notify_all();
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
  if (sleepers_.load() > 0) jobs_.notify_all();
  claimTasks();
  // The remaining tasks are running on workers: wait for them.
  const auto done = [this] { return unfinished_.load(std::memory_order_acquire) <= 0; };
  if (!poll(done)) {
    waiting_.store(true);
    for (int left; (left = unfinished_.load()) > 0;) unfinished_.wait(left);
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
    if (unfinished_.fetch_sub(1) == 1 && waiting_.load()) unfinished_.notify_one();
  }
}

void ThreadPool::workerLoop() {
  for (;;) {
    // A job published before this look has its tasks claimable below; one
    // published after it changes `jobs_`.
    const unsigned seen = jobs_.load(std::memory_order_acquire);
    if (stop_.load()) return;
    claimTasks();
    if (!poll([&] { return jobs_.load(std::memory_order_acquire) != seen; })) {
      ++sleepers_;  // before the last look at `jobs_`: run() then sees a sleeper, or we see its job
      jobs_.wait(seen);
      --sleepers_;
    }
  }
}

}  // namespace ostrel::encoder
