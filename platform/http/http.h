// One process-wide HTTP(S) client over libcurl: one request at a time, the
// whole body read into memory, gzip decoded, redirects followed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrel::http {

struct Request {
  std::string method;  // "POST" follows 301/302/303 as a GET without body
  std::string url;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, repeats kept
  std::string body;    // sent with every method; Content-Type is never added
};

struct Response {
  std::string error;  // non-empty when the exchange failed; then nothing else is set
  long status = 0;    // the final status; its body is read only when it is 2xx
  std::string body;
};

// Sends the request and waits for the whole response. Redirects with a
// Location: 301, 302, 303 become a GET without body, 307 and 308 repeat
// method and body; each hop carries the headers and a Referer (none from
// https to http); at most 10 requests, a further redirect fails with
// "stopped after 10 redirects". Other statuses end the exchange.
// Exchange failures read "Post \"URL\": cause"; a failure while reading a 2xx
// body is the bare cause. Proxies come from the environment (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY and their lower-case forms). Connecting gives up after
// 30 seconds; nothing else is timed.
Response send(const Request& request);

}  // namespace ostrel::http
