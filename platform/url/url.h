// URL references: parsing (RFC 3986 shapes as browsers and servers meet them),
// the standard text form of RFC 3986 section 5.3, and query escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/expected.h"

namespace ostrel::url {

struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
};

// A parsed URL reference. Decoded forms plus the raw spellings the text form
// needs to reproduce valid escapes exactly as given.
struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // rootless part after "scheme:" ("mailto:x@y")
  std::optional<Userinfo> user;
  std::string host;      // decoded, with ":port" when given
  std::string path;      // decoded
  std::string rawPath;   // the path as given, when it differs from path's escaped form
  bool forceQuery = false;  // a "?" with nothing after it
  bool omitHost = false;    // "scheme:/path" without an authority
  std::string rawQuery;     // as given, never examined
  std::string fragment;     // decoded
  std::string rawFragment;  // as given, when it differs from fragment's escaped form

  // The path as it travels: rawPath when it is a valid spelling of path.
  std::string escapedPath() const;
  std::string escapedFragment() const;
};

// Parses a URL reference. Rejects control bytes anywhere, and a "%" not
// followed by two hexadecimal digits outside the query; the failure reads
// "parse \"TEXT\": cause".
Expected<URL> parse(std::string_view text);

// The standard text form: scheme ":", "//" authority, path, "?" query, "#" fragment.
std::string toString(const URL& u);

// Query-component escaping: unreserved bytes stay, a blank becomes "+", all
// else "%XX" with upper-case digits.
std::string queryEscape(std::string_view s);

}  // namespace ostrel::url
