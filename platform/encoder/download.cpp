// Fetching one model file over HTTPS with libcurl, with a progress report
// from a thread of its own.
#include <curl/curl.h>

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

namespace ostrel::encoder::store {
namespace {

std::string sysCause(int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return cause;
}

const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "";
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

struct Transfer {
  Logger* log = nullptr;
  std::chrono::milliseconds interval{0};
  int fd = -1;
  const std::string* path = nullptr;  // named in a write failure
  long status = 0;           // of the latest status line
  std::string reason;        // its reason phrase
  std::int64_t length = -1;  // its Content-Length
  bool copying = false;      // the final 200 response's headers have ended
  std::unique_ptr<Progress> progress;
  std::string writeError;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": a new response (after a redirect or 1xx).
    t.status = 0;
    t.reason.clear();
    t.length = -1;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t k = 0;
      while (k < rest.size() && k < 3 && std::isdigit(static_cast<unsigned char>(rest[k]))) {
        t.status = t.status * 10 + (rest[k] - '0');
        ++k;
      }
      if (k < rest.size() && rest[k] == ' ') t.reason.assign(rest.substr(k + 1));
    }
  } else if (line.empty()) {
    // End of a header block: a final 200 starts the copy.
    if (t.status == 200 && !t.copying) {
      t.copying = true;
      t.progress = std::make_unique<Progress>(*t.log, t.length, t.interval);
    }
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::int64_t len = 0;
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) ok = ok && std::isdigit(static_cast<unsigned char>(c)) && ((len = len * 10 + (c - '0')), true);
    t.length = ok ? len : -1;
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t.copying) return len;  // the body of a response that is not followed and not 200
  for (std::size_t done = 0; done < len;) {
    ssize_t w = ::write(t.fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.writeError = "write " + *t.path + ": " + sysCause(errno);
      return 0;
    }
    done += static_cast<std::size_t>(w);
    t.progress->add(static_cast<std::uint64_t>(w));
  }
  return len;
}

std::once_flag curlInit;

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
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Transfer t;
  t.log = &log;
  t.interval = interval;
  t.fd = fd;
  t.path = &path;
  char curlError[CURL_ERROR_SIZE] = "";
  CURL* c = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  curl_slist* headers = nullptr;
  if (c) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (!token.empty()) {
      // libcurl keeps this header to the original host across redirects.
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    rc = curl_easy_perform(c);
  }
  if (t.progress) t.progress->stop();  // writes the final progress line

  std::string cause = !t.writeError.empty() ? t.writeError
                      : curlError[0]       ? std::string(curlError)
                                           : std::string(curl_easy_strerror(rc));
  bool ok = false;
  if (!t.copying) {
    // No response at all, or a redirect that could not be followed.
    if (rc != CURLE_OK && (t.status == 0 || (t.status >= 300 && t.status < 400))) {
      error = "error getting " + quote(url) + ": " + cause;
    } else {
      std::string reason = t.reason.empty() ? reasonPhrase(t.status) : t.reason;
      error = quote(url) + " responded with " + std::to_string(t.status) + (reason.empty() ? "" : " " + reason);
    }
  } else if (rc != CURLE_OK) {
    error = "error downloading " + quote(url) + " to " + quote(path) + ": " + cause;
  } else {
    ok = true;
  }
  curl_slist_free_all(headers);
  if (c) curl_easy_cleanup(c);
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
