// Fetching one model file over HTTPS, with a progress report from a thread
// of its own.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <new>
#include <system_error>
#include <sys/stat.h>
#include <thread>

#include "platform/encoder/store_internal.h"
#include "platform/http/http.h"

namespace ostrel::encoder::store {
namespace {

// Reports the bytes copied so far every `interval`, and once more on stop().
class Progress {
 public:
  Progress(Logger& log, std::int64_t total, std::chrono::milliseconds interval)
      : log_(log), total_(total), interval_(interval), thread_([this] { run(); }) {}
  ~Progress() { stop(); }
  void add(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, interval_, [this] { return stopped_; })) report();
    report();
  }
  // One progress line; none when there is no memory left to write it.
  void report() noexcept {
    try {
      log_.debug(progressMessage(bytes_.load(std::memory_order_relaxed), total_));
    } catch (const std::bad_alloc&) {
    }
  }

  Logger& log_;
  std::int64_t total_;
  std::chrono::milliseconds interval_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

bool fetchFile(const std::string& url, const std::string& path, const std::string& token, Logger& log,
               std::string& error, std::chrono::milliseconds interval) {
  log.debug("downloading", {{"url", url}, {"destination", path}});
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // the final rename would fail
    error = "error creating file " + quote(path) + ": open " + path + ": " + sysCause(EISDIR);
    return false;
  }
  TempFile file;
  if (!file.create(path)) {
    error = "error creating file " + quote(path) + ": open " + path + ": " + sysCause(errno);
    return false;
  }
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.gzip = false;      // the file's own bytes, its announced length
  // Sent to the hub only, not to where it redirects.
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  std::unique_ptr<Progress> progress;
  // Why the body could not be taken: the file could not be written, or no
  // memory or thread was left for the progress report.
  int writeErrno = 0;
  // Called from inside the HTTP client: nothing may be thrown through it.
  request.sink = [&](const http::Response& head, std::string_view data) noexcept {
    if (head.status != 200) return true;  // read and dropped: the status fails the fetch below
    if (!progress) {
      try {
        progress = std::make_unique<Progress>(log, head.length, interval);
      } catch (const std::system_error& e) {
        writeErrno = e.code().value();
        return false;
      } catch (const std::bad_alloc&) {
        writeErrno = ENOMEM;
        return false;
      }
    }
    if (!file.write(data)) {
      writeErrno = errno;
      return false;
    }
    progress->add(data.size());
    return true;
  };
  http::Response response;
  try {
    response = http::send(request);
  } catch (const std::bad_alloc&) {
    response.error = sysCause(ENOMEM);
  }
  if (progress) progress->stop();  // writes the final progress line

  bool ok = false;
  if (!response.error.empty() && response.status == 0) {
    error = "error getting " + quote(url) + ": " + response.error;
  } else if (response.status != 200) {
    error = quote(url) + " responded with " + std::to_string(response.status) +
            (response.reason.empty() ? "" : " " + response.reason);
  } else if (!response.error.empty()) {
    error = "error downloading " + quote(url) + " to " + quote(path) + ": " +
            (writeErrno ? "write " + path + ": " + sysCause(writeErrno) : response.error);
  } else {
    ok = true;
  }
  std::string failure;
  if (ok && !file.commit(failure)) {
    error = "error closing file " + quote(path) + ": " + failure;
    ok = false;
  }
  return ok;
}

}  // namespace ostrel::encoder::store
