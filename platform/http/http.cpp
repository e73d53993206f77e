#include "platform/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::http {
namespace {

Limits& currentLimits() {
  static Limits limits;
  return limits;
}

// The process-wide handles: one request at a time runs on `easy`, driven by
// `multi`, whose connection cache lets a connection whose response was read
// to its end serve the next request.
struct Client {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

const Client& sharedClient() {
  static const Client client = [] {
    Client c;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return c;
    c.easy = curl_easy_init();
    c.multi = curl_multi_init();
    return c;
  }();
  return client;
}

// What the callbacks learn about the response being received.
struct Transfer {
  const Request* request = nullptr;
  Response head;          // status, reason, length, and the body when there is no sink
  bool hasLocation = false;
  std::string location;   // raw "Location" of the current response
  bool finalBody = false; // a 2xx response's headers are complete: its body follows
  bool rejected = false;  // stopped at the headers of a final status outside 2xx
  bool outOfMemory = false;
  std::exception_ptr thrown;  // by the sink
  std::vector<curl_socket_t> sockets;  // opened for this exchange
};

// No exception may cross libcurl, which is C. Returning 0 stops the transfer.
template <class Work>
size_t guarded(Transfer& t, Work work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    t.outOfMemory = true;
  } catch (...) {
    t.thrown = std::current_exception();
  }
  return 0;
}

bool callSink(Transfer& t, std::string_view data) {
  try {
    return t.request->sink(t.head, data);
  } catch (...) {
    t.thrown = std::current_exception();
    return false;
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The reason phrase for a status line that carries none (HTTP/2).
const char* standardReason(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return "";
}

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t readHeader(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {  // "HTTP/1.1 404 Not Found": a new response
    t.head = Response{};
    std::size_t i = line.find(' ');
    for (int digits = 0; i != std::string_view::npos && ++i < line.size() && digits < 3 &&
                         line[i] >= '0' && line[i] <= '9';
         ++digits)
      t.head.status = t.head.status * 10 + (line[i] - '0');
    if (i < line.size() && line[i] == ' ') {
      std::string_view reason = line.substr(i + 1);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
      t.head.reason.assign(reason);
    }
    if (t.head.reason.empty()) t.head.reason = standardReason(t.head.status);
    t.hasLocation = false;
    t.location.clear();
    return line.size();
  }
  if (trim(line).empty()) {  // end of this response's headers (or of a 2xx body's trailers)
    long status = t.head.status;
    if (status >= 100 && status < 200) return line.size();
    if (status / 100 == 2) {
      if (t.finalBody) return line.size();
      t.finalBody = true;
      return !t.request->sink || callSink(t, {}) ? line.size() : 0;
    }
    if (followed(status) && t.hasLocation) return line.size();  // its body is read and dropped
    t.rejected = true;  // not followed and not 2xx: its body is never read
    return 0;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || t.finalBody) return line.size();
  std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
  if (equalsNoCase(name, "location")) {
    t.location.assign(value);
    t.hasLocation = !t.location.empty();
  } else if (equalsNoCase(name, "content-length")) {
    std::int64_t length = 0;
    bool ok = !value.empty() && value.size() <= 18;
    for (char c : value) ok = ok && c >= '0' && c <= '9' && ((length = length * 10 + (c - '0')), true);
    t.head.length = ok ? length : -1;
  }
  return line.size();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, [&] { return readHeader(t, std::string_view(data, size * count)); });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (!t.finalBody) return piece.size();
  if (t.request->sink) return callSink(t, piece) ? piece.size() : 0;
  return guarded(t, [&] {
    t.head.body.append(piece);
    return piece.size();
  });
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

// "POST" -> "Post", as failures name the operation.
std::string operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

// The URL with any password replaced by "***", for failure texts.
std::string withoutPassword(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
    return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

bool isHttps(std::string_view url) {
  return url.size() >= 6 && equalsNoCase(url.substr(0, 6), "https:");
}

// "scheme://host:port" of the URL, without any "user:password@".
std::string origin(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  authority.remove_prefix(authority.rfind('@') + 1);  // npos + 1: nothing
  return std::string(url.substr(0, start)) + std::string(authority);
}

// The URL without "user:password@" and without its fragment, as a Referer.
std::string withoutCredentials(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = std::min(url.find_first_of("/?", start), url.size());
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

const char* env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

// One exchange on the shared handle, redirects not followed.
struct Hop {
  CURLcode rc = CURLE_OK;
  std::string cause;
  Transfer transfer;
  std::string next;  // the resolved target of a redirect
};

// Notes each socket opened for the exchange.
int onSocket(void* user, curl_socket_t socket, curlsocktype) {
  auto& t = *static_cast<Transfer*>(user);
  size_t noted = guarded(t, [&] {
    t.sockets.push_back(socket);
    return size_t{1};
  });
  return noted != 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// Whether a server took one of the exchange's TCP connections.
bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t socket : sockets) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
      return true;
  }
  return false;
}

// Runs the transfer set up on `curl` to its end. The TLS handshake of an
// https exchange runs from when a server took a connection opened for it
// until libcurl reports the connection secured (a reused connection opens
// none); when it takes longer than its limit, `timedOut` is set and the
// transfer stopped.
CURLcode perform(const Client& client, bool https, Transfer& t, bool& timedOut) {
  using namespace std::chrono;
  CURLMcode mc = curl_multi_add_handle(client.multi, client.easy);
  if (mc != CURLM_OK) {
    t.outOfMemory = mc == CURLM_OUT_OF_MEMORY;
    return t.outOfMemory ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  std::optional<steady_clock::time_point> connected;
  for (int running = 1;;) {
    mc = curl_multi_perform(client.multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    int waitMs = 1000;
    if (https) {
      auto now = steady_clock::now();
      if (!connected && anyConnected(t.sockets)) connected = now;
      curl_off_t secured = 0;  // set once a new connection's handshake is done
      curl_easy_getinfo(client.easy, CURLINFO_APPCONNECT_TIME_T, &secured);
      if (connected && secured == 0) {
        auto left = *connected + currentLimits().handshake - now;
        if (left <= steady_clock::duration::zero()) {
          timedOut = true;
          break;
        }
        waitMs = static_cast<int>(std::min<milliseconds::rep>(waitMs, ceil<milliseconds>(left).count()));
      }
    }
    mc = curl_multi_poll(client.multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode rc = CURLE_OK;
  if (mc != CURLM_OK) {
    t.outOfMemory = t.outOfMemory || mc == CURLM_OUT_OF_MEMORY;
    rc = CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(client.multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == client.easy) rc = msg->data.result;
  curl_multi_remove_handle(client.multi, client.easy);  // stops a transfer still running
  if (timedOut) rc = CURLE_OPERATION_TIMEDOUT;
  if (rc == CURLE_OUT_OF_MEMORY) t.outOfMemory = true;
  if (t.outOfMemory) rc = CURLE_OUT_OF_MEMORY;
  return rc;
}

Hop exchange(const Client& client, const Request& request, const std::string& url, const std::string& method,
             const std::string* body, curl_slist* headers) {
  Hop hop;
  hop.transfer.request = &request;
  CURL* curl = client.easy;
  char cause[CURL_ERROR_SIZE] = {};
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, cause);
  if (body != nullptr) {
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(currentLimits().connect.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop.transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop.transfer);

  // Proxies as the environment names them for this hop's scheme, upper case
  // first; libcurl alone would skip HTTP_PROXY and fall back to ALL_PROXY.
  const char* proxy = isHttps(url) ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (const char* noProxy = env("NO_PROXY", "no_proxy")) curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);

  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &hop.transfer);

  bool timedOut = false;
  hop.rc = perform(client, isHttps(url), hop.transfer, timedOut);
  if (timedOut)
    hop.cause = "TLS handshake timeout";
  else if (hop.rc == CURLE_OUT_OF_MEMORY)
    hop.cause = curl_easy_strerror(hop.rc);
  else
    hop.cause = cause[0] != '\0' ? cause : curl_easy_strerror(hop.rc);
  if (hop.rc == CURLE_OK && followed(hop.transfer.head.status) && hop.transfer.hasLocation) {
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next != nullptr) hop.next = next;
  }
  return hop;
}

}  // namespace

const Limits& limits() { return currentLimits(); }
void setLimits(const Limits& limits) { currentLimits() = limits; }

Expected<Response, Failure> send(const Request& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  auto fail = [&](std::string_view at, std::string_view cause, bool outOfMemory = false) {
    return unexpected(
        Failure{operation(method) + " \"" + withoutPassword(at) + "\": " + std::string(cause), 0, {}, outOfMemory});
  };
  if (!isToken(method)) return fail(url, "invalid method \"" + method + "\"");
  const Client& client = sharedClient();
  if (client.easy == nullptr || client.multi == nullptr)
    return fail(url, "the HTTP client could not be initialised");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(url, "invalid header field name \"" + name + "\"");
    if (!validHeaderValue(value)) return fail(url, "invalid header field value for \"" + name + "\"");
  }

  std::string hopMethod = method;
  bool withBody = !request.body.empty() || (method != "GET" && method != "HEAD");
  std::string referer;
  for (int requests = 1;; ++requests) {
    // Credentials stay with the first request's scheme, host and port.
    bool firstOrigin = equalsNoCase(origin(url), origin(request.url));
    HeaderList headers;
    for (const auto& [name, value] : request.headers)
      if (firstOrigin || !(equalsNoCase(name, "Authorization") || equalsNoCase(name, "Cookie")))
        headers.add(value.empty() ? name + ";" : name + ": " + value);  // "Name;": an empty value
    // No Content-Type with the body, and no waiting for 100-continue.
    headers.add("Content-Type:");
    headers.add("Expect:");
    if (!referer.empty()) headers.add("Referer: " + referer);

    Hop hop = exchange(client, request, url, hopMethod, withBody ? &request.body : nullptr, headers.list);
    Transfer& t = hop.transfer;
    if (t.thrown) std::rethrow_exception(t.thrown);
    if (!t.outOfMemory && (t.rejected || (hop.rc == CURLE_OK && !(followed(t.head.status) && t.hasLocation))))
      return std::move(t.head);
    if (hop.rc != CURLE_OK) {
      if (!t.finalBody) return fail(url, hop.cause, t.outOfMemory);
      // The body could not be read: the bare cause.
      return unexpected(Failure{std::move(hop.cause), t.head.status, std::move(t.head.reason), t.outOfMemory});
    }
    // A redirect to follow: at most 10 requests in all.
    if (requests >= 10) return fail(t.location, "stopped after 10 redirects");
    if (hop.next.empty()) return fail(url, "failed to parse Location header \"" + t.location + "\"");
    if (!isHttps(hop.next) && !equalsNoCase(std::string_view(hop.next).substr(0, 5), "http:"))
      return fail(hop.next, "unsupported protocol scheme \"" + hop.next.substr(0, hop.next.find(':')) + "\"");
    if (t.head.status == 301 || t.head.status == 302 || t.head.status == 303) {
      withBody = false;
      if (hopMethod != "GET" && hopMethod != "HEAD") hopMethod = "GET";
    }
    // The previous URL goes along, without credentials, unless the hop leaves https for http.
    referer = isHttps(url) && !isHttps(hop.next) ? "" : withoutCredentials(url);
    url = std::move(hop.next);
  }
}

}  // namespace ostrel::http
