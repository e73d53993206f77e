// A small pool of worker threads for the encoder's products: run(n, f) calls
// f(0) .. f(n-1), each exactly once, spread over the workers and the calling
// thread, and returns when all have returned.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel::bert {

class ThreadPool {
 public:
  // `threads` in all, the thread that calls run() included (so threads - 1
  // workers); 1 or less runs everything on the calling thread.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process's pool: one thread per processor it may run on, at most
  // kMaxThreads; its workers start at the first call and are joined at exit.
  static ThreadPool& shared();
  static constexpr int kMaxThreads = 8;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls f(i) for every i in [0, tasks); f must not throw. When another
  // thread is running tasks of this pool at the time (or f itself calls
  // run), all of them run on the calling thread instead, in order.
  template <class F>
  void run(int tasks, const F& f) {
    runTasks(tasks, [](const void* fn, int i) { (*static_cast<const F*>(fn))(i); }, &f);
  }

 private:
  using Call = void (*)(const void*, int);
  void runTasks(int tasks, Call call, const void* fn);
  void claimTasks();  // runs unclaimed tasks of the current job until none is left
  void workerLoop();

  std::vector<std::thread> workers_;
  std::atomic<bool> busy_{false};  // a job is running

  // The current job, written by run() before it publishes `unclaimed_`, and
  // read by the workers only after claiming one of its tasks.
  Call call_ = nullptr;
  const void* fn_ = nullptr;
  int tasks_ = 0;
  // (On cache lines of their own: every thread writes them.)
  alignas(64) std::atomic<int> unclaimed_{0};  // tasks no thread has taken yet (may drop below 0)
  alignas(64) std::atomic<int> unfinished_{0};  // tasks not yet returned
  alignas(64) std::atomic<unsigned> jobs_{0};   // jobs published so far; idle workers sleep on it
  std::atomic<int> sleepers_{0};                // workers asleep or about to be
  std::atomic<bool> waiting_{false};            // run() sleeps until `unfinished_` is 0
  std::atomic<bool> stop_{false};
};

}  // namespace ostrel::bert
