// A small JSON writer: compact or indented output, HTML-safe string escaping
// and numbers in their shortest exact form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::json {

// Appends `s` as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t,
// other control bytes as \u00xx, '<' '>' '&' as \u003c \u003e \u0026,
// U+2028/U+2029 escaped and every byte outside valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back as `v`; exponent form
// below 1e-6 and from 1e21 up ("1e-7", "1e+21"). Returns false, appending
// nothing, for NaN and the infinities, which JSON cannot represent.
bool appendNumber(std::string& out, double v);

// Builds one JSON document. With indent > 0 every element and member stands
// on its own line, indented by `indent` blanks per level; empty containers
// stay "[]" and "{}". Values must be added in a valid order.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t v);
  void number(double v);  // NaN or infinity makes error() non-empty
  void null();

  // Empty while the document is well-formed; otherwise why it is not.
  const std::string& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(std::size_t depth);

  std::string out_;
  std::string error_;
  int indent_;
  std::vector<bool> hasItems_;  // per open container: has an element yet
  bool afterKey_ = false;
};

}  // namespace ostrel::json
