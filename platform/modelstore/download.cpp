// Fetching one model file over HTTPS, with a progress report from a thread
// of its own.
#include "platform/modelstore/download.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/modelstore/files.h"
#include "platform/modelstore/quote.h"

namespace ostrel::modelstore {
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

Expected<void> fetchFile(const std::string& url, const std::string& path, const std::string& token, Logger& log,
                         std::chrono::milliseconds interval) {
  log.debug("downloading", {{"url", url}, {"destination", path}});
  const auto cannotCreate = [&](int err) {
    return unexpected("error creating file " + quote(path) + ": " + pathError("open", path, err));
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cannotCreate(EISDIR);  // the final rename would fail
  TempFile file;
  if (auto created = file.create(path); !created) return cannotCreate(created.error());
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
    if (auto written = file.write(data); !written) {
      writeErrno = written.error();
      return false;
    }
    progress->add(data.size());
    return true;
  };
  auto sent = [&]() -> Expected<http::Response, http::Failure> {
    try {
      return http::send(request);
    } catch (const std::bad_alloc&) {
      return unexpected(http::Failure{systemCause(ENOMEM), 0, {}, true});
    }
  }();
  if (progress) progress->stop();  // writes the final progress line

  // A failure while the body of the final response was read keeps its status.
  const long status = sent ? sent->status : sent.error().status;
  if (!sent && status == 0) return unexpected("error getting " + quote(url) + ": " + sent.error().text);
  if (status != 200) {
    const std::string& reason = sent ? sent->reason : sent.error().reason;
    return unexpected(quote(url) + " responded with " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
  }
  if (!sent)
    return unexpected("error downloading " + quote(url) + " to " + quote(path) + ": " +
                      (writeErrno ? pathError("write", path, writeErrno) : sent.error().text));
  if (auto committed = file.commit(); !committed)
    return unexpected("error closing file " + quote(path) + ": " + committed.error());
  return {};
}

std::string formatSize(std::uint64_t b) {
  char buf[64];
  if (b < 1024)
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
  else if (b < 1048576)
    std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(b) / 1024);
  else if (b >= 1073741824)
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(b) / 1073741824);
  else
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(b) / 1048576);
  return buf;
}

std::string progressMessage(std::uint64_t n, std::int64_t total) {
  if (total < 0) return formatSize(n) + " downloaded";
  auto t = static_cast<std::uint64_t>(total);
  if (n == t) return formatSize(n) + " (100%) downloaded";
  unsigned __int128 pct = t ? static_cast<unsigned __int128>(n) * 100 / t : 0;
  return formatSize(n) + " of " + formatSize(t) + " (" + std::to_string(static_cast<std::uint64_t>(pct)) +
         "%) downloaded";
}

}  // namespace ostrel::modelstore
