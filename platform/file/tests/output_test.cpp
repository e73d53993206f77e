#include "platform/file/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

namespace ostrel::file {
namespace {

// What an Output wrote, through a stream in memory.
std::string written(std::size_t bufferSize, const std::function<void(Output&)>& fill) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  {
    Output out(f, bufferSize);
    fill(out);
  }
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

TEST(Output, PassesLongWritesThrough) {
  const std::string big(200000, 'x');
  EXPECT_EQ(written(64 * 1024,
                    [&](Output& out) {
                      out.write("a");
                      out.write(big);
                      out.write('b');
                    }),
            "a" + big + "b");
}

TEST(Output, WritesExactlyTheBlanksAskedFor) {
  for (std::size_t reserved : {0u, 10u, 1000u}) {
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 999u, 1000u, 1001u, 5000u}) {
      EXPECT_EQ(written(16,
                        [&](Output& out) {
                          out.reserveBlanks(reserved);
                          out.write('[');
                          out.blanks(n);
                          out.write(']');
                        }),
                std::string("[").append(n, ' ').append("]"))
          << reserved << " " << n;
    }
  }
}

// A pipe whose reader has gone (EPIPE) and a descriptor closed under the
// stream (EBADF) stop the output; a full device does not.
TEST(Output, StopsOnlyOnceTheStreamIsClosed) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::function<std::FILE*()> open;
    bool closed;
  };
  const Case cases[] = {
      {"reader gone",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
         ::close(fds[0]);
         return fdopen(fds[1], "w");
       },
       true},
      {"descriptor closed",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
         ::close(fds[0]);
         std::FILE* f = fdopen(fds[1], "w");
         ::close(fds[1]);
         return f;
       },
       true},
      {"device full", [] { return std::fopen("/dev/full", "w"); }, false},
  };
  for (const Case& c : cases) {
    std::FILE* f = c.open();
    ASSERT_NE(f, nullptr) << c.name;
    {
      Output out(f, 16);
      out.write("short");
      EXPECT_FALSE(out.closed()) << c.name;  // still in the buffer
      // More than the stream's own buffer, so that it writes at once.
      out.write(std::string(1 << 20, 'x'));
      EXPECT_EQ(out.closed(), c.closed) << c.name;
      out.write("more");
      out.flush();
      EXPECT_EQ(out.closed(), c.closed) << c.name;
    }
    std::fclose(f);
  }
}

}  // namespace
}  // namespace ostrel::file
