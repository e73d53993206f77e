/*
 * Runs parse and dump in-process on files written to a temporary directory and captures what they
 * write and return. The directory is made on first use and shared by all the tests in the program.
 */
#include "cmd/bridge/tests/test_util.h"

#include <cstdio>
#include <stdexcept>

namespace ostrel::bridge::testing {
namespace {

std::string drain(std::FILE* f) {
  std::string s;
  // fflush comes before rewind so buffered writes reach the file before it is read back from the
  // start.
  std::fflush(f);
  std::rewind(f);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

template <typename Command>
Outcome capture(Command command, const std::string& path) {
  std::FILE* f = std::tmpfile();
  // A failure here is thrown so it cannot pass for a command's error.
  if (!f) throw std::runtime_error("tmpfile failed");
  Outcome o;
  if (auto done = command(path, f); !done) o.error = std::move(done).error();
  // The output is read even after a failed command, so tests can check that nothing was written.
  o.out = drain(f);
  std::fclose(f);
  return o;
}

const ostrel::testing::TempDir& root() {
  static const ostrel::testing::TempDir dir("bridge");
  return dir;
}

}  // namespace

Outcome runParse(const std::string& path) {
  return capture([](const std::string& p, std::FILE* f) { return parse(p, f); }, path);
}
Outcome runDump(const std::string& path) {
  return capture([](const std::string& p, std::FILE* f) { return dump(p, f); }, path);
}

std::string tempDir() { return root().path.string(); }

std::string writeFile(const std::string& name, const std::string& content) { return root().write(name, content); }

std::string parseText(const std::string& name, const std::string& source) {
  Outcome o = runParse(writeFile(name, source));
  // An error becomes "error: " and its message, so results compare as plain strings.
  return o.error ? "error: " + *o.error : o.out;
}

std::string dumpText(const std::string& name, const std::string& source) {
  Outcome o = runDump(writeFile(name, source));
  return o.error ? "error: " + *o.error : o.out;
}

std::string bridgeProgram() { return std::string(OSTREL_BINARY_DIR) + "/cmd/bridge/ostrel_bridge"; }

Finished runBridge(const std::vector<std::string>& args, const Launch& launch) {
  std::vector<std::string> argv{bridgeProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ostrel::testing::runProgram(argv, launch);
}

}  // namespace ostrel::bridge::testing
