/*
 * Turns each log call into one JSON line and writes it whole under a mutex. Lines from the
 * download's progress thread and its caller therefore never interleave.
 */
#include "platform/modelstore/log.h"

#include <ctime>

#include "platform/json/json.h"

namespace ostrel::modelstore {

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff counts seconds east of UTC. For example, -19800 prints as "-05:30": 19800/3600 = 5
  // and 19800/60 % 60 = 30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

void Logger::line(std::string_view level, const Fields& fields, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("level");
  w.string(level);
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.string(v);
  }
  w.key("time");
  w.string(rfc3339Now());
  w.key("message");
  w.string(message);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  // The text is built before locking, so only the write and the flush are serialized.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

}  // namespace ostrel::modelstore
