/*
 * Parses URL references into the parts of a URL and writes them back as text, escaping each
 * component by its own rules. parse rejects control bytes and cuts off the fragment.
 * parseWithoutFragment then takes the scheme, query, authority (through parseAuthority and
 * parseHost) and path, in that order, decoding each with unescape under a Mode. When a decoded
 * part would not re-escape to its given spelling, that spelling is kept in rawPath or rawFragment.
 * escapedPath and escapedFragment reuse it only while it is valid and still decodes to the part.
 * toString rebuilds the text, adding "/." or "./" where the path alone would read back as an
 * authority or a scheme.
 */
#include "platform/url/url.h"

namespace ostrel::url {
namespace {

// The component whose escaping rules apply; shouldEscape, escape and unescape branch on it.
enum class Mode { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check isHex first; the last branch takes 'A' to 'F'.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters and digits are never escaped, and hosts and zones also keep sub-delimiters, brackets,
// colon, angle brackets and the double quote. Reserved bytes depend on the mode: a path escapes
// only "?", userinfo escapes "@", "/", "?" and ":", a query component escapes all of them and a
// fragment none. Host and Zone fall through to escaping "/", "?" and "@". A fragment also keeps
// "!()*". Everything else, including space and bytes from 0x80, is escaped.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Upper-case hex: the bytes 0xC3 0xA9 become "%C3%A9", c >> 4 picking 'C' and c & 15 picking '3'.
// Only a query component writes space as "+", which unescape reads back.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Unexpected<std::string> invalidEscape(std::string_view escape) {
  return unexpected("invalid URL escape \"" + std::string(escape) + "\"");
}

// Decodes %XX escapes; fails on a malformed escape or a byte a host cannot hold.
Expected<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two hex digits must follow: for "%2" at the end, i + 2 equals the size, and the message
      // quotes the shorter tail "%2".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return invalidEscape(s.substr(i, 3));
      unsigned char v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      std::string_view triple = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" in an IPv6 zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && triple != "%25") return invalidEscape(triple);
      // In a zone an escape passes only for "%25", a space, or a byte that a host keeps raw.
      if (mode == Mode::Zone && triple != "%25" && v != ' ' && shouldEscape(v, Mode::Host))
        return invalidEscape(triple);
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Raw ASCII in a host or zone must be a byte that escaping would keep, so "{" fails; bytes
    // from 0x80 pass raw.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
      return unexpected("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    // "+" stands for a space only in a query component; a path keeps it.
    out += static_cast<char>(c == '+' && mode == Mode::QueryComponent ? ' ' : c);
    ++i;
  }
  return out;
}

// Whether a stored raw spelling may be written out as is: sub-delimiters, "@", brackets and "%"
// always pass, and other bytes only if the mode would not escape them, so a space makes the
// spelling be escaped afresh.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts "" or ":" followed by digits; ":" alone passes and the number is not range-checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Only bytes are checked here; the escapes are checked later by unescape.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Unexpected<std::string> invalidPort(std::string_view colonPort) {
  return unexpected("invalid port \"" + std::string(colonPort) + "\" after host");
}

// A bracketed host takes its port after the last "]", a plain one after its last ":". The port
// stays in the returned host ("Host:81"). With a "%25" zone inside the brackets, the address, zone
// and closing part are decoded under different modes and joined.
Expected<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return unexpected("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Mode::Host);
      if (!a) return a;
      auto b = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!b) return b;
      auto c = unescape(host.substr(close), Mode::Host);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Mode::Host);
}

// The last "@" splits off userinfo, so the userinfo may itself hold "@". The host is parsed and
// stored before the userinfo is checked. The first ":" in the userinfo splits off the password.
// hasPassword is set even for an empty one, so "u:@h" writes back "u:@".
Expected<void> parseAuthority(std::string_view authority, URL& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return unexpected(std::move(host).error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return unexpected("invalid userinfo");
  Userinfo user;
  std::size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return unexpected(std::move(name).error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!password) return unexpected(std::move(password).error());
    user.password = std::move(*password);
    user.hasPassword = true;
  }
  u.user = std::move(user);
  return {};
}

// Splits off "scheme:" when the text starts with one.
Expected<void> splitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return unexpected("missing protocol scheme");
      scheme.assign(text.substr(0, i));
      for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      rest = text.substr(i + 1);
      return {};
    }
    break;
  }
  rest = text;
  return {};
}

Expected<void> parseWithoutFragment(std::string_view text, URL& u) {
  // "*" alone becomes the path with no further checks.
  if (text == "*") {
    u.path.assign(1, '*');
    return {};
  }
  std::string_view rest;
  if (auto split = splitScheme(text, u.scheme, rest); !split) return split;
  // The query is cut at the first "?", after the scheme and before the authority and path are
  // examined, so a "?" never reaches either of them.
  std::size_t mark = rest.find('?');
  // A lone trailing "?" sets forceQuery so toString writes the "?" back with an empty query.
  if (mark == rest.size() - 1 && mark != std::string_view::npos) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (mark != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u.scheme.empty()) {
      // The opaque part is stored undecoded: "mailto:a@b" gives opaque "a@b".
      u.opaque.assign(rest);  // a rootless path is opaque
      return {};
    }
    // Without a scheme, a colon in the first segment would read as a scheme next time.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return unexpected("first path segment in URL cannot contain colon");
  }
  // Without a scheme, "///x" is not taken as an empty authority; it stays a path.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto parsed = parseAuthority(authority.substr(0, slash), u); !parsed) return parsed;
  } else if (!u.scheme.empty() && rooted) {
    u.omitHost = true;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return unexpected(std::move(path).error());
  u.path = std::move(*path);
  // The given spelling is kept only when it differs from a fresh escape of the decoded path:
  // "/a%2Fb" decodes to "/a/b", which re-escapes to "/a/b".
  if (escape(u.path, Mode::Path) != rest) u.rawPath.assign(rest);
  return {};
}

}  // namespace

// A rawPath that no longer decodes to path is ignored, so setting path after parsing wins over the
// stale spelling.
std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    if (auto p = unescape(rawPath, Mode::Path); p && *p == path) return rawPath;
  }
  // Without this, escape would write "*" as "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    if (auto f = unescape(rawFragment, Mode::Fragment); f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

Expected<URL> parse(std::string_view text) {
  auto failure = [](std::string_view what, std::string_view cause) {
    return unexpected("parse \"" + std::string(what) + "\": " + std::string(cause));
  };
  // Control bytes fail before any splitting, even in the query or fragment.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return failure(text, "invalid control character in URL");
  // The first "#" splits off the fragment; any later "#" belongs to it.
  std::size_t hash = text.find('#');
  std::string_view base = text.substr(0, hash);
  URL u;
  if (auto parsed = parseWithoutFragment(base, u); !parsed) return failure(base, parsed.error());
  // An empty fragment is dropped, so "p#" writes back as "p".
  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    std::string_view raw = text.substr(hash + 1);
    auto fragment = unescape(raw, Mode::Fragment);
    if (!fragment) return failure(text, fragment.error());
    u.fragment = std::move(*fragment);
    if (escape(u.fragment, Mode::Fragment) != raw) u.rawFragment.assign(raw);
  }
  return u;
}

std::string toString(const URL& u) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      // Skipped for "scheme:/path" (omitHost) when there is no host or user to write.
      if (!(u.omitHost && u.host.empty() && !u.user)) {
        // "//" is written only for a host, a path or a user, so "http:" alone stays "http:".
        authority = !u.host.empty() || !u.path.empty() || u.user;
        if (authority) out += "//";
        if (u.user) {
          out += escape(u.user->username, Mode::UserPassword);
          if (u.user->hasPassword) {
            out += ':';
            out += escape(u.user->password, Mode::UserPassword);
          }
          out += '@';
        }
        out += escape(u.host, Mode::Host);
      }
    }
    std::string path = u.escapedPath();
    // A path without a leading "/" under a host gets one so it does not run into the host.
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as a first segment would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      // The "./" prefix keeps "a:b" from reading back as scheme "a".
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    // Without an authority, a path beginning with "//" would read as one.
    if (!authority && path.starts_with("//")) out += "/.";
    out += path;
  }
  // The query is written exactly as stored, never re-escaped.
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.escapedFragment();
  }
  return out;
}

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

}  // namespace ostrel::url
