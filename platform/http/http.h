// One process-wide HTTP(S) client over libcurl: one request at a time, the
// body read into memory or handed to a sink, gzip decoded, redirects followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.h"

namespace ostrel::http {

struct Response {
  long status = 0;          // the final status
  std::string reason;       // its reason phrase, else the standard one ("" when unknown)
  std::int64_t length = -1; // its Content-Length, -1 when none is announced
  std::string body;         // a 2xx body without a sink
};

// Why an exchange failed.
struct Failure {
  std::string text;          // "Post \"URL\": cause", or the bare cause when a 2xx body could not be read
  long status = 0;           // the status and reason of that 2xx response; 0 and "" for other failures
  std::string reason;
  bool outOfMemory = false;  // the exchange failed for want of memory (text says so)
};

struct Request {
  std::string method;  // "POST" follows 301/302/303 as a GET without body
  std::string url;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, repeats kept
  std::string body;    // sent with every method (an empty one not with GET or HEAD); no Content-Type
  bool gzip = true;    // asks for gzip and decodes it
  // When set, takes the final 2xx response's body instead of Response::body:
  // once with `data` empty as soon as the headers are complete (`head` holds
  // status, reason and length), then once per piece. Returning false fails
  // the exchange.
  std::function<bool(const Response& head, std::string_view data)> sink = nullptr;
};

// Sends the request and waits for the whole response. Redirects with a
// Location: 301, 302, 303 become a GET without body, 307 and 308 repeat
// method and body; each hop carries the headers (Authorization and Cookie
// only to the first request's scheme, host and port) and a Referer (none from
// https to http); at most 10 requests, a further redirect fails with
// "stopped after 10 redirects". Other statuses end the exchange as its
// response; only a 2xx body is read. Exchange failures read "Post \"URL\":
// cause" (the method as "Get", "Post", ...); a failure while reading a 2xx
// body is the bare cause. Proxies come from the environment (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY and their lower-case forms). Opening a connection and
// the TLS handshake are limited (Limits); nothing else is timed. An exception
// thrown by the sink is thrown again once the exchange is over.
Expected<Response, Failure> send(const Request& request);

// The client's limits on opening a connection, the same for every request.
// Opening one (name resolution, connecting, a proxy's tunnel and the TLS
// handshake) gives up after `connect`; the TLS handshake, from the moment the
// server took the connection, after `handshake` (a proxy's tunnel included).
struct Limits {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds handshake{10000};
};
const Limits& limits();
void setLimits(const Limits& limits);

}  // namespace ostrel::http
