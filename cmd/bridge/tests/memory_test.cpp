// Running out of memory ends a command with its own error line and status 1,
// and leaves standard output empty when it happens before the output has
// begun; the program runs as a process under an address-space limit.
// AddressSanitizer reserves terabytes of address space up front and brings
// an allocator of its own, so these tests are skipped in sanitizer builds.
#include <gtest/gtest.h>

#include "cmd/bridge/tests/test_util.h"

namespace ostrel::bridge::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "address-space limit under AddressSanitizer";
#endif
  }
};

struct Command {
  const char* word;
  const char* prefix;
};
constexpr Command kCommands[] = {{"parse", "Error parsing file: "}, {"dump", "Error: "},
                                 {"highlight", "Error highlighting file: "}};

// An endless file outgrows any limit while it is read; with parse and dump
// it would outgrow the parser's 4 GiB first.
TEST_F(OutOfMemory, EndlessFileIsAReadError) {
  for (const Command& c : kCommands) {
    const Finished p = runBridge({c.word, "/dev/zero"}, {.addressSpace = 256 * kMiB});
    EXPECT_EQ(p.status, 1) << c.word;
    EXPECT_EQ(p.out, "") << c.word;
    EXPECT_EQ(p.err, std::string(c.prefix) + "read /dev/zero: cannot allocate memory\n") << c.word;
  }
}

// A 1 MB file reads easily, but its syntax tree takes some 200 MB.
TEST_F(OutOfMemory, ParsingRunsOutOfMemory) {
  std::string source;
  while (source.size() < kMiB) source += "f(a)\n";
  const std::string path = writeFile("oom/calls.py", source);
  for (const Command& c : {kCommands[0], kCommands[1]}) {
    const Finished p = runBridge({c.word, path}, {.addressSpace = 140 * kMiB});
    EXPECT_EQ(p.status, 1) << c.word;
    EXPECT_EQ(p.out, "") << c.word;
    EXPECT_EQ(p.err, std::string(c.prefix) + "out of memory\n") << c.word;
  }
}

// The highlighting library keeps one entry per open bracket of JSON on its
// stack and copies the stack for every line: 600 KB take over 100 MB. The
// output streams, so what went out before the memory ran short stays.
TEST_F(OutOfMemory, HighlightingRunsOutOfMemory) {
  std::string source;
  for (int i = 0; i < 10; ++i) source += std::string(60000, '[') + "\n";
  const std::string path = writeFile("oom/deep.json", source);
  const Finished whole = runBridge({"highlight", path});
  ASSERT_EQ(whole.status, 0);
  const Finished p = runBridge({"highlight", path}, {.addressSpace = 100 * kMiB});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error highlighting file: out of memory\n");
  EXPECT_LT(p.out.size(), whole.out.size());
  EXPECT_EQ(p.out, whole.out.substr(0, p.out.size()));
}

// A limit that fits the whole run changes nothing.
TEST_F(OutOfMemory, EnoughMemoryChangesNothing) {
  const std::string path = writeFile("oom/small.py", "def f():\n    return 1\n");
  for (const Command& c : kCommands) {
    const Finished free = runBridge({c.word, path});
    const Finished limited = runBridge({c.word, path}, {.addressSpace = 512 * kMiB});
    EXPECT_EQ(limited.status, 0) << c.word;
    EXPECT_EQ(limited.out, free.out) << c.word;
    EXPECT_EQ(limited.err, "") << c.word;
  }
}

}  // namespace
}  // namespace ostrel::bridge::testing
