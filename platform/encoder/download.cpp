// Fetching one model file over HTTPS, with a progress report from a thread
// of its own.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/encoder/store_internal.h"
#include "platform/http/http.h"

namespace ostrel::encoder::store {
namespace {

std::string sysCause(int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return cause;
}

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
    while (!cv_.wait_for(lock, interval_, [this] { return stopped_; }))
      log_.debug(progressMessage(bytes_.load(std::memory_order_relaxed), total_));
    log_.debug(progressMessage(bytes_.load(std::memory_order_relaxed), total_));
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

// A name beside `path` that no other fetch uses and the presence rule never
// mistakes for the file.
int createTemp(const std::string& path, std::string& tmp) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir + "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool fetchFile(const std::string& url, const std::string& path, const std::string& token, Logger& log,
               std::string& error, std::chrono::milliseconds interval) {
  log.debug("downloading", {{"url", url}, {"destination", path}});
  std::string tmp;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // the final rename would fail
    error = "error creating file " + quote(path) + ": open " + path + ": " + sysCause(EISDIR);
    return false;
  }
  int fd = createTemp(path, tmp);
  if (fd < 0) {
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
  std::string writeError;
  request.sink = [&](const http::Response& head, std::string_view data) {
    if (head.status != 200) return true;  // read and dropped: the status fails the fetch below
    if (!progress) progress = std::make_unique<Progress>(log, head.length, interval);
    for (std::size_t done = 0; done < data.size();) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeError = "write " + path + ": " + sysCause(errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
      progress->add(static_cast<std::uint64_t>(w));
    }
    return true;
  };
  http::Response response = http::send(request);
  if (progress) progress->stop();  // writes the final progress line

  bool ok = false;
  if (!response.error.empty() && response.status == 0) {
    error = "error getting " + quote(url) + ": " + response.error;
  } else if (response.status != 200) {
    error = quote(url) + " responded with " + std::to_string(response.status) +
            (response.reason.empty() ? "" : " " + response.reason);
  } else if (!response.error.empty()) {
    error = "error downloading " + quote(url) + " to " + quote(path) + ": " +
            (writeError.empty() ? response.error : writeError);
  } else {
    ok = true;
  }
  if (::close(fd) != 0 && ok) {
    error = "error closing file " + quote(path) + ": close " + path + ": " + sysCause(errno);
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "error closing file " + quote(path) + ": rename " + path + ": " + sysCause(errno);
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace ostrel::encoder::store
