// The test support's child processes: what they get and what comes back.
#include "testing/program.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <vector>

#include "testing/files.h"

namespace ostrel::testing {
namespace {

TEST(RunProgram, StatusAndBothOutputs) {
  // The \0 in printf's format puts a NUL byte into stdout, and the 7-byte expectation shows that
  // the capture keeps the bytes after it.
  const Finished p = runProgram({"sh", "-c", "printf 'out\\0put'; printf err >&2; exit 3"});
  EXPECT_EQ(p.status, 3);
  EXPECT_EQ(p.out, std::string("out\0put", 7));
  EXPECT_EQ(p.err, "err");
}

TEST(RunProgram, WhatTheProgramGets) {
  ::setenv("OSTREL_TEST_KEPT", "kept", 1);
  ::setenv("OSTREL_TEST_REMOVED", "there", 1);
  // The variables were set just above, because runProgram builds the child's environment from this
  // process's environ at launch.
  const TempDir dir("program");
  const std::string show = "printf '%s|%s|%s|' \"$OSTREL_TEST_KEPT\" \"${OSTREL_TEST_REMOVED-unset}\" \"$OSTREL_TEST_SET\"; "
                           "pwd; cat; ulimit -v";
  // OSTREL_TEST_REMOVED is dropped, so the shell prints "unset"; OSTREL_TEST_SET is added;
  // OSTREL_TEST_KEPT passes through untouched.
  const Finished p = runProgram({"sh", "-c", show}, {.env = {{"OSTREL_TEST_REMOVED", std::nullopt}, {"OSTREL_TEST_SET", "new"}},
                                                     .cwd = dir.path.string(),
                                                     .in = "input\n",
                                                     .addressSpace = 512 << 20});
  EXPECT_EQ(p.status, 0) << p.err;
  // canonical resolves any symlinks in the temporary path, to match the physical directory the
  // child was moved into.
  EXPECT_EQ(p.out, "kept|unset|new|" + std::filesystem::canonical(dir.path).string() + "\ninput\n524288\n");
  // Left as they are: this process's limit and directory, and no input.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  // ulimit -v prints kilobytes or "unlimited", so this process's soft limit is converted the same
  // way.
  const std::string limit = own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur / 1024);
  // cat prints nothing here, because standard input defaults to an empty memory file.
  const Finished plain = runProgram({"sh", "-c", "cat; ulimit -v; pwd -P"});
  EXPECT_EQ(plain.out, limit + "\n" + std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST(RunProgram, StandardOutputClosedOrLeftByItsReader) {
  // With descriptor 1 closed, printf fails and the shell exits with 9.
  const Finished closed = runProgram({"sh", "-c", "printf x 2>/dev/null || exit 9"}, {.out = Stdout::closed});
  EXPECT_EQ(closed.status, 9);
  EXPECT_EQ(closed.out, "");
  // SIGPIPE has its default action in the program, whatever this process does with it.
  const Finished cut = runProgram({"yes"}, {.out = Stdout::readerLeaves, .readerTakes = 5});
  EXPECT_EQ(cut.status, 128 + SIGPIPE);
  // The first 5 bytes of the repeated "y\n" are y, newline, y, newline, y.
  EXPECT_EQ(cut.out, "y\ny\ny");
  // printf exits before the reader's 5-byte limit, so reading stops at the end of the pipe with 2
  // bytes.
  const Finished early = runProgram({"printf", "ab"}, {.out = Stdout::readerLeaves, .readerTakes = 5});
  EXPECT_EQ(early.status, 0);
  EXPECT_EQ(early.out, "ab");
}

TEST(RunProgram, SignalsAndProgramsThatCannotStart) {
  // SIGKILL is signal 9, so the status is 128 + 9 = 137.
  EXPECT_EQ(runProgram({"sh", "-c", "kill -9 $$"}).status, 137);
  const Finished missing = runProgram({"/nonexistent/ostrel"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "cannot run /nonexistent/ostrel\n");
  // A name not found in PATH comes back from findProgram unchanged, so execve fails as well.
  EXPECT_EQ(runProgram({"ostrel-no-such-program"}).status, 127);
}

TEST(RunInChild, StatusOutputsAndExceptions) {
  const Finished done = runInChild([] {
    std::printf("to out");
    std::fputs("to err", stderr);
    return 4;
  });
  EXPECT_EQ(done.status, 4);
  EXPECT_EQ(done.out, "to out");
  EXPECT_EQ(done.err, "to err");
  // The exception escapes the body, so the status stays at 125 and its what() text goes to
  // standard error.
  const Finished thrown = runInChild([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.status, 125);
  EXPECT_EQ(thrown.err, "uncaught exception: boom\n");
}

TEST(RunInChild, AddressSpaceBeyondWhatIsMappedNow) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer maps large address ranges of its own, so an RLIMIT_AS cap cannot be tested
  // under it.
  GTEST_SKIP() << "address-space limit under AddressSanitizer";
#else
  auto allocate = [](std::size_t bytes) {
    return [bytes] {
      try {
        std::vector<char> block(bytes, 1);
        // Gives 0 when the block was allocated and filled, and 1 when the allocation throws
        // bad_alloc.
        return block[bytes - 1] == 1 ? 0 : 2;
      } catch (const std::bad_alloc&) {
        return 1;
      }
    };
  };
  // 32 MiB fits in 64 MiB of headroom; 96 MiB does not and fails; with no limit the same 96 MiB
  // succeeds.
  EXPECT_EQ(runInChild(allocate(32 << 20), 64 << 20).status, 0);
  EXPECT_EQ(runInChild(allocate(96 << 20), 64 << 20).status, 1);
  EXPECT_EQ(runInChild(allocate(96 << 20)).status, 0);
  // The child may lift the limit again.
  const Finished lifted = runInChild(
      [&] {
        // First checks that the cap holds, and returns 3 if the allocation got through.
        if (allocate(96 << 20)() != 1) return 3;
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        // Only the soft limit was lowered, so raising it back to the hard limit is allowed; 4 if
        // it is refused.
        limit.rlim_cur = limit.rlim_max;
        return ::setrlimit(RLIMIT_AS, &limit) == 0 ? allocate(96 << 20)() : 4;
      },
      64 << 20);
  // 0 means the second 96 MiB allocation succeeded once the limit was lifted.
  EXPECT_EQ(lifted.status, 0);
#endif
}

}  // namespace
}  // namespace ostrel::testing
