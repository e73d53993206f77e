// What parse and dump leave allocated: nothing by default, and with
// Teardown::leaveToExit the parser and tree of the last command only.
#include <gtest/gtest.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's
#else
#include <malloc.h>
#endif

#include "cmd/bridge/tests/test_util.h"

namespace ostrel::bridge::testing {
namespace {

// Bytes allocated and not yet freed in this process.
std::size_t inUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

constexpr std::size_t kMiB = 1 << 20;
using Command = Expected<void> (*)(const std::string&, std::FILE*, Teardown);
constexpr std::pair<const char*, Command> kCommands[] = {{"parse", parse}, {"dump", dump}};

class Teardowns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string source;
    while (source.size() < 100000) source += "f(a)\n";  // a syntax tree of some 20 MB
    path_ = writeFile("teardown/calls.py", source);
    empty_ = writeFile("teardown/empty.py", "");
    null_ = std::fopen("/dev/null", "w");
    ASSERT_NE(null_, nullptr);
  }
  void TearDown() override { std::fclose(null_); }

  void run(Command command, Teardown teardown, const std::string& path) {
    const auto done = command(path, null_, teardown);
    ASSERT_TRUE(done) << done.error();
  }
  void run(Command command, Teardown teardown) { run(command, teardown, path_); }

  std::string path_, empty_;
  std::FILE* null_ = nullptr;
};

TEST_F(Teardowns, ReleaseFreesTheParserAndTheTree) {
  for (const auto& [name, command] : kCommands) {
    run(command, Teardown::release, empty_);  // first-use allocations of the libraries
    const std::size_t before = inUse();
    run(command, Teardown::release);
    EXPECT_LT(inUse(), before + kMiB) << name;
  }
}

TEST_F(Teardowns, LeaveToExitKeepsTheLastCommandsTreeOnly) {
  for (const auto& [name, command] : kCommands) {
    run(command, Teardown::leaveToExit, empty_);  // a small tree in place of any larger one left before
    const std::size_t before = inUse();
    run(command, Teardown::leaveToExit);
    const std::size_t left = inUse() - before;
    EXPECT_GT(left, 10 * kMiB) << name;  // the tree stays
    for (int i = 0; i < 3; ++i) run(command, Teardown::leaveToExit);
    EXPECT_LT(inUse(), before + left + kMiB) << name;  // only the last one
  }
}

}  // namespace
}  // namespace ostrel::bridge::testing
