// Helpers shared by the ostrel_bridge tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/bridge/commands.h"

namespace ostrel::bridge::testing {

// What a command wrote to its output and the error it returned, if any.
struct Outcome {
  std::optional<std::string> error;
  std::string out;
};

// Runs parse or dump on `path` with the output captured.
Outcome runParse(const std::string& path);
Outcome runDump(const std::string& path);

// A fresh directory for the current test, removed at exit.
std::string tempDir();
// Writes `content` to `name` inside tempDir() and returns its path.
std::string writeFile(const std::string& name, const std::string& content);
std::string readText(const std::string& path);

// Parses `source` as a file named `name` and returns parse's output, or
// "error: " and the message.
std::string parseText(const std::string& name, const std::string& source);
std::string dumpText(const std::string& name, const std::string& source);

// The ostrel_bridge program run as a process.
struct Process {
  int status = -1;
  std::string out;
  std::string err;
};
// With `addressSpace` > 0 the process may map at most that many bytes.
Process runBridge(const std::vector<std::string>& args, bool closeStdout = false, std::uint64_t addressSpace = 0);

}  // namespace ostrel::bridge::testing
