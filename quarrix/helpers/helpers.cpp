/*
 * Builds and sends the search client's HTTP requests. ParamsRender escapes name=value pairs into
 * query text, canonicalHeaderKey normalizes header names, and Request renders the target URL,
 * sends it with a fixed body and reduces the answer to a body or a failure text. RequestHTML adds
 * browser-style Accept and User-Agent headers and parses the body as HTML.
 */
#include "quarrix/helpers/helpers.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/http/http.h"

namespace ostrel::quarrix::helpers {
namespace {

// Every request carries this body; the search parameters travel in the URL.
constexpr std::string_view kBody = "q=test&b=";

constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Ubuntu "
    "Chromium/83.0.4103.61 Chrome/83.0.4103.61 Safari/537.36";

// A header name byte is a visible ASCII character other than a separator; a blank, a control byte
// or any byte above 0x7e fails.
bool isHeaderNameByte(unsigned char c) {
  return c > ' ' && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

}  // namespace

std::string ParamsRender(const SearchParams& params) {
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += url::queryEscape(name);
    query += '=';
    query += url::queryEscape(value);
  }
  return query;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isHeaderNameByte(c)) return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only the byte after a hyphen starts a word, so "x-a-b" becomes "X-A-B" and "ACCEPT" becomes
    // "Accept".
    upper = c == '-';
  }
  return key;
}

Expected<std::string> Request(std::string_view method, const Headers& headers, url::URL target) {
  http::Request request;
  request.method.assign(method);
  request.url = url::toString(target);
  // The rendered text is parsed again, so a URL whose text form does not parse fails here, with
  // the parse message, before anything is sent.
  if (auto back = url::parse(request.url); !back) return unexpected(std::move(back).error());
  request.body.assign(kBody);
  // Keys that differ only in letter case are separate map entries, so both are sent under the same
  // canonical name.
  for (const auto& [name, value] : headers) request.headers.emplace_back(canonicalHeaderKey(name), value);

  auto response = http::send(request);
  if (!response) {
    if (response.error().outOfMemory) throw std::bad_alloc();  // a fault of the search, not the endpoint's answer
    return unexpected(std::move(response).error().text);
  }
  if (response->status / 100 != 2)
    return unexpected("unexpected status code: " + std::to_string(response->status));
  return std::move(response->body);
}

Expected<html::Document> RequestHTML(std::string_view method, url::URL target) {
  Headers headers{{"accept", std::string(kAccept)}, {"user-agent", std::string(kUserAgent)}};
  auto body = Request(method, headers, std::move(target));
  if (!body) return unexpected(body.error());
  return html::Document(*body);
}

}  // namespace ostrel::quarrix::helpers
