/*
 * Exercises readFile, writeAll and mapFile against real files in a temporary directory, /proc,
 * /dev devices, pipes and a FIFO. Each test checks the bytes read back or the exact error text,
 * and each TEST_F gets a fresh directory from the ReadFileTest fixture.
 */
#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <thread>

#include "testing/files.h"
#include "testing/program.h"

namespace fs = std::filesystem;
using ostrel::file::mapFile;
using ostrel::file::readFile;
using ostrel::file::writeAll;

namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  ostrel::testing::TempDir temp_{"file"};
  // dir_ refers into temp_, which is declared first and so is built before the reference is bound.
  const fs::path& dir_ = temp_.path;
};

TEST_F(ReadFileTest, ReadsAllBytes) {
  // The explicit length keeps the embedded NUL; the bytes also include 0xff and CR LF, which must
  // come back unchanged.
  std::string want("a\0b\xff\r\n", 6);
  want += std::string(100000, 'x');
  std::ofstream(dir_ / "f.bin", std::ios::binary) << want;
  const auto data = readFile((dir_ / "f.bin").string());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, want);
}

TEST_F(ReadFileTest, EmptyFile) {
  std::ofstream(dir_ / "empty");
  const auto data = readFile((dir_ / "empty").string());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "");
}

TEST_F(ReadFileTest, MissingFileNamesOpenAndPath) {
  std::string path = (dir_ / "nope.py").string();
  const auto data = readFile(path);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "open " + path + ": no such file or directory");
}

TEST_F(ReadFileTest, DirectoryFailsOnRead) {
  // Opening a directory read-only succeeds and the read then fails with EISDIR, so the message
  // names read, not open.
  std::string path = dir_.string() + "/";
  const auto data = readFile(path);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "read " + path + ": is a directory");
}

TEST_F(ReadFileTest, SizeUnknownUpFront) {
  // /proc files report size 0, so readAll takes the growing-buffer path.
  const auto data = readFile("/proc/self/status");
  ASSERT_TRUE(data) << data.error();
  EXPECT_NE(data->find("Name:"), std::string::npos);
}

TEST_F(ReadFileTest, MoreThanTheLimitIsTooLarge) {
  std::ofstream(dir_ / "nine", std::ios::binary) << "123456789";
  const std::string nine = (dir_ / "nine").string();
  struct Case {
    std::string path;
    std::size_t maxSize;
    bool ok;
  };
  // A regular file is measured before it is read; a device or a pipe is
  // read until one byte past the limit.
  const Case cases[] = {
      {nine, 9, true},           {nine, 8, false},          {nine, 0, false},
      {"/dev/zero", 0, false},   {"/dev/zero", 5000, false}, {"/dev/null", 0, true},
  };
  // Traces: nine with limit 8 fails on its measured size before any read. /dev/zero with 5000
  // starts at 4096 bytes, grows to the cap of 5001 and fails when that fills. /dev/null with 0
  // gets a 1-byte buffer whose first read returns 0.
  for (const Case& c : cases) {
    const auto data = readFile(c.path, c.maxSize);
    EXPECT_EQ(data.has_value(), c.ok) << c.path << " " << c.maxSize;
    if (data) {
      // Only nine (9 bytes) and /dev/null (nothing) succeed.
      EXPECT_EQ(data->size(), c.path == nine ? 9u : 0u);
    } else {
      EXPECT_EQ(data.error(), "read " + c.path + ": file too large");
    }
  }
}

// The contents of an endless device outgrow any memory limit; the read then
// fails like any other. A memory limit cannot be combined with
// AddressSanitizer, which reserves terabytes of address space up front.
TEST_F(ReadFileTest, RunningOutOfMemoryIsAReadError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "address-space limit under AddressSanitizer";
#else
  const ostrel::testing::Finished child = ostrel::testing::runInChild(
      [] {
        const auto data = readFile("/dev/zero");
        // The child reports through its output, which is compared as child.out below.
        std::printf("%s", data ? "ok" : ("failed " + data.error()).c_str());
        return 0;
      },
      256 << 20);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "failed read /dev/zero: cannot allocate memory");
#endif
}

// More than a pipe holds goes through in several writes, all of it in order.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 3 MiB, more than a pipe holds. The pattern i * 7 % 251 makes a dropped, repeated or reordered
  // chunk change the bytes.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  // The reader drains the pipe at the same time; without it, writeAll would block once the pipe is
  // full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  const auto written = writeAll(fds[1], data);
  ::close(fds[1]);
  // The write end was closed first, so the reader's read returns 0 and the join finishes.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, data);
  // An empty view skips the loop, so even descriptor -1 succeeds.
  EXPECT_TRUE(writeAll(-1, ""));  // nothing to write: no write at all
}

TEST(WriteAll, FailsWithTheErrorOfTheWrite) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  // /dev/full fails writes with ENOSPC; a read-only descriptor and -1 both give EBADF.
  const std::pair<int, int> cases[] = {{full, ENOSPC}, {readOnly, EBADF}, {-1, EBADF}};
  for (const auto& [fd, err] : cases) {
    const auto written = writeAll(fd, "text");
    ASSERT_FALSE(written) << fd;
    EXPECT_EQ(written.error(), err) << fd;
  }
  ::close(full);
  ::close(readOnly);
}

TEST_F(ReadFileTest, MapsTheBytesOfARegularFile) {
  const std::string want = std::string("a\0b\xff", 4) + std::string(70000, 'x');
  std::ofstream(dir_ / "f.bin", std::ios::binary) << want;
  std::ofstream(dir_ / "empty");
  auto mapped = mapFile((dir_ / "f.bin").string());
  ASSERT_TRUE(mapped) << mapped.error();
  mapped->willNeed();
  ostrel::file::MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), want);
  // The moved-from file is left empty, and its destructor then has nothing to unmap.
  EXPECT_EQ(mapped->bytes(), "");
  auto empty = mapFile((dir_ / "empty").string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->bytes(), "");
  // An empty file still gives a non-null data pointer.
  EXPECT_NE(empty->bytes().data(), nullptr);
}

// Only a regular file maps; a FIFO fails at once instead of waiting for a
// writer.
TEST_F(ReadFileTest, MapsNothingButARegularFile) {
  const std::string missing = (dir_ / "missing").string(), fifo = (dir_ / "fifo").string();
  // A FIFO with no writer: mapFile's non-blocking open returns at once, and fstat shows a file
  // that is not regular, giving ENODEV.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
      {fifo, "read " + fifo + ": no such device"},
      {"/dev/null", "read /dev/null: no such device"},
  };
  for (const auto& [path, error] : cases) {
    const auto mapped = mapFile(path);
    ASSERT_FALSE(mapped) << path;
    EXPECT_EQ(mapped.error(), error);
  }
}

}  // namespace
