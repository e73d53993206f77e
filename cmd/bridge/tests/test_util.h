// Helpers shared by the ostrel_bridge tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/bridge/commands.h"
#include "testing/files.h"
#include "testing/program.h"

namespace ostrel::bridge::testing {

using ostrel::testing::Finished;
using ostrel::testing::Launch;
using ostrel::testing::readAll;
using ostrel::testing::Stdout;

// What a command wrote to its output and the error it returned, if any.
struct Outcome {
  std::optional<std::string> error;
  std::string out;
};

// Runs parse or dump on `path` with the output captured.
Outcome runParse(const std::string& path);
Outcome runDump(const std::string& path);

// A fresh directory for the test program, removed at exit.
std::string tempDir();
// Writes `content` to `name` inside tempDir() and returns its path.
std::string writeFile(const std::string& name, const std::string& content);

// Parses `source` as a file named `name` and returns parse's output, or
// "error: " and the message.
std::string parseText(const std::string& name, const std::string& source);
std::string dumpText(const std::string& name, const std::string& source);

// The path of the ostrel_bridge program.
std::string bridgeProgram();
// Runs ostrel_bridge with `args` as a process.
Finished runBridge(const std::vector<std::string>& args, const Launch& launch = {});

}  // namespace ostrel::bridge::testing
