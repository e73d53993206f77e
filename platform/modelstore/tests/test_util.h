// Shared pieces of the model-store tests: fixture copies and a load() whose
// output and log are captured.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/modelstore/store.h"
#include "testing/files.h"
#include "testing/local_server.h"

namespace ostrel::modelstore::testing {

namespace fs = std::filesystem;

inline const fs::path kFixtures = fs::path(OSTREL_SOURCE_DIR) / "platform/modelstore/tests/fixtures";
// The tiny BERT model of the encoder's own tests.
inline const fs::path kBertFixtures = fs::path(OSTREL_SOURCE_DIR) / "platform/bert/tests/fixtures";

using ostrel::testing::readAll;
using ostrel::testing::TempDir;
using ostrel::testing::writeAll;

struct LoadRun {
  std::unique_ptr<bert::TextEncoder> encoder;
  std::string error, out, log;
  std::vector<std::string> lines;  // log lines with "time" removed
};

inline LoadRun runLoad(const Settings& settings) {
  ostrel::testing::clearProxyEnvironment();
  LoadRun r;
  char *outBuf = nullptr, *logBuf = nullptr;
  std::size_t outLen = 0, logLen = 0;
  std::FILE* out = open_memstream(&outBuf, &outLen);
  std::FILE* log = open_memstream(&logBuf, &logLen);
  auto loaded = load(settings, out, log);
  if (loaded)
    r.encoder = std::move(*loaded);
  else
    r.error = std::move(loaded).error();
  std::fclose(out);
  std::fclose(log);
  r.out.assign(outBuf, outLen);
  r.log.assign(logBuf, logLen);
  std::free(outBuf);
  std::free(logBuf);
  static const std::regex time(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re");
  std::size_t pos = 0;
  while (pos < r.log.size()) {
    std::size_t end = r.log.find('\n', pos);
    if (end == std::string::npos) end = r.log.size();
    std::string line = r.log.substr(pos, end - pos);
    std::string stripped = std::regex_replace(line, time, "");
    r.lines.push_back(stripped == line ? line + " [no time]" : stripped);
    pos = end + 1;
  }
  return r;
}

// The JSON of a log line without its time, as runLoad() keeps it.
inline std::string logLine(const std::string& level, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& message) {
  std::string s = "{\"level\":\"" + level + "\",";
  for (const auto& [k, v] : fields) s += "\"" + k + "\":\"" + v + "\",";
  return s + "\"message\":\"" + message + "\"}";
}

}  // namespace ostrel::modelstore::testing
