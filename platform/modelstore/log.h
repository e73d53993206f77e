// The model store's log lines on standard error: one JSON object a line,
// {"level":..., fields..., "time":..., "message":...}.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::modelstore {

// The local time as RFC 3339 to the second: 2024-05-01T12:00:00+02:00 or ...Z.
std::string rfc3339Now();

class Logger {
 public:
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  explicit Logger(std::FILE* f) : f_(f) {}
  void debug(std::string_view message, const Fields& fields = {}) { line("debug", fields, message); }
  void info(std::string_view message, const Fields& fields = {}) { line("info", fields, message); }

 private:
  void line(std::string_view level, const Fields& fields, std::string_view message);
  std::FILE* f_;
  std::mutex mu_;
};

}  // namespace ostrel::modelstore
