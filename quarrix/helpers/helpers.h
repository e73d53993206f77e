// Query rendering and the HTTP requests of the search client.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/html/html.h"
#include "platform/url/url.h"
#include "platform/base/expected.h"

namespace ostrel::quarrix::helpers {

// Name -> value, one value per name; each entry becomes one name=value pair.
using SearchParams = std::map<std::string, std::string>;
// Header name (any letter case) -> value.
using Headers = std::map<std::string, std::string>;

// The query text ("a=1&b=x+y") without a leading "?"; both sides escaped,
// a blank as "+".
std::string ParamsRender(const SearchParams& params);

// Sends method with the fixed body "q=test&b=" (no Content-Type) to target
// and returns the whole body of a 2xx response. A status outside 200..299
// fails with "unexpected status code: N". Running out of memory throws
// std::bad_alloc.
Expected<std::string> Request(std::string_view method, const Headers& headers, url::URL target);

// Request with a browser's Accept and User-Agent, the body parsed as HTML.
Expected<html::Document> RequestHTML(std::string_view method, url::URL target);

// The header name in canonical form ("user-agent" -> "User-Agent"); a name
// with a byte not allowed in header names stays as it is.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace ostrel::quarrix::helpers
