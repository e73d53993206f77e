#include "platform/http/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace ostrel::http {
namespace {

// The process-wide handle: curl_easy_reset keeps its connection cache, so a
// connection whose response was read to its end serves the next request.
CURL* sharedHandle() {
  static CURL* handle = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? curl_easy_init() : nullptr;
  }();
  return handle;
}

// What the callbacks learn about the response being received.
struct Transfer {
  long status = 0;
  bool hasLocation = false;
  std::string location;   // raw "Location" of the current response
  bool finalBody = false; // a 2xx response's headers are complete: its body follows
  bool rejected = false;  // stopped at the headers of a final status outside 2xx
  std::string body;
};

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

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::size_t blank = line.find(' ');
    t.status = 0;
    for (std::size_t i = blank + 1; blank != std::string_view::npos && i < line.size() &&
                                    line[i] >= '0' && line[i] <= '9';
         ++i)
      t.status = t.status * 10 + (line[i] - '0');
    t.hasLocation = false;
    t.location.clear();
    return line.size();
  }
  if (trim(line).empty()) {  // end of this response's headers
    if (t.status >= 100 && t.status < 200) return line.size();
    if (t.status / 100 == 2) {
      t.finalBody = true;
      return line.size();
    }
    if (followed(t.status) && t.hasLocation) return line.size();  // libcurl follows it
    t.rejected = true;  // not followed and not 2xx: its body is never read
    return 0;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), "location")) {
    t.location.assign(trim(line.substr(colon + 1)));
    t.hasLocation = !t.location.empty();
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.finalBody) t.body.append(data, size * count);
  return size * count;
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

const char* env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

Response send(const Request& request) {
  Response response;
  std::string method = request.method.empty() ? "GET" : request.method;
  auto fail = [&](std::string_view url, std::string_view cause) {
    response.error = operation(method) + " \"" + withoutPassword(url) + "\": " + std::string(cause);
    return response;
  };
  if (!isToken(method)) return fail(request.url, "invalid method \"" + method + "\"");
  CURL* curl = sharedHandle();
  if (curl == nullptr) return fail(request.url, "the HTTP client could not be initialised");
  curl_easy_reset(curl);

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(request.url, "invalid header field name \"" + name + "\"");
    if (!validHeaderValue(value))
      return fail(request.url, "invalid header field value for \"" + name + "\"");
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value))
      throw std::bad_alloc();
  }
  // Requests carry their body without a Content-Type, and never wait for 100-continue.
  if (!headers.add("Content-Type:") || !headers.add("Expect:")) throw std::bad_alloc();

  Transfer transfer;
  char cause[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, cause);
  if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 9L);  // ten requests in all
  curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // Proxies as the environment names them, upper case first; libcurl alone
  // would skip HTTP_PROXY and fall back to ALL_PROXY.
  bool https = request.url.size() >= 6 && equalsNoCase(std::string_view(request.url).substr(0, 6), "https:");
  const char* proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (const char* noProxy = env("NO_PROXY", "no_proxy")) curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK || transfer.rejected) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = transfer.rejected ? transfer.status : status;
    if (response.status / 100 == 2) response.body = std::move(transfer.body);
    return response;
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail(transfer.location, "stopped after 10 redirects");
  std::string text = cause[0] != '\0' ? cause : curl_easy_strerror(rc);
  if (transfer.finalBody) {  // the body could not be read: the bare cause
    response.error = text;
    return response;
  }
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  return fail(effective != nullptr ? effective : request.url, text);
}

}  // namespace ostrel::http
