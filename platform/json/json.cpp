#include "platform/json/json.h"

#include <charconv>
#include <cmath>

#include "platform/text/utf8.h"

namespace ostrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Utf8Char ch = text::decodeUtf8(std::string_view(s.data() + i, s.size() - i));
    if (ch.size == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (ch.size == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      start = i += 3;
      continue;
    }
    i += ch.size;
  }
  flush(i);
  out.push_back('"');
}

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest round-trip digits come from the scientific form; the fixed
  // form is laid out from them, so large values print as 123456789012345680000
  // (shortest digits, then zeros) rather than their exact binary expansion.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // A two-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    std::size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (sci[e + 1] == '-' && exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return true;
  }
  if (std::signbit(v)) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the point
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return true;
}

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indent_ > 0) newline(hasItems_.size());
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  hasItems_.push_back(false);
}

void Writer::close(char c) {
  bool had = hasItems_.back();
  hasItems_.pop_back();
  if (had && indent_ > 0) newline(hasItems_.size());
  out_.push_back(c);
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  beforeValue();
  if (!appendNumber(out_, v) && error_.empty()) {
    error_ = std::string("json: unsupported value: ") +
             (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
  }
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace ostrel::json
