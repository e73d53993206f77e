#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <filesystem>

#include "testing/files.h"
#include "testing/program.h"

namespace fs = std::filesystem;
using ostrel::file::readFile;

namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  ostrel::testing::TempDir temp_{"file"};
  const fs::path& dir_ = temp_.path;
};

TEST_F(ReadFileTest, ReadsAllBytes) {
  std::string want("a\0b\xff\r\n", 6);
  want += std::string(100000, 'x');
  std::ofstream(dir_ / "f.bin", std::ios::binary) << want;
  std::string data, err;
  ASSERT_TRUE(readFile((dir_ / "f.bin").string(), data, err)) << err;
  EXPECT_EQ(data, want);
}

TEST_F(ReadFileTest, EmptyFile) {
  std::ofstream(dir_ / "empty");
  std::string data = "stale", err;
  ASSERT_TRUE(readFile((dir_ / "empty").string(), data, err));
  EXPECT_EQ(data, "");
}

TEST_F(ReadFileTest, MissingFileNamesOpenAndPath) {
  std::string data, err;
  std::string path = (dir_ / "nope.py").string();
  EXPECT_FALSE(readFile(path, data, err));
  EXPECT_EQ(err, "open " + path + ": no such file or directory");
}

TEST_F(ReadFileTest, DirectoryFailsOnRead) {
  std::string data, err;
  std::string path = dir_.string() + "/";
  EXPECT_FALSE(readFile(path, data, err));
  EXPECT_EQ(err, "read " + path + ": is a directory");
}

TEST_F(ReadFileTest, SizeUnknownUpFront) {
  std::string data, err;
  ASSERT_TRUE(readFile("/proc/self/status", data, err)) << err;
  EXPECT_NE(data.find("Name:"), std::string::npos);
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
  for (const Case& c : cases) {
    std::string data = "stale", err;
    EXPECT_EQ(readFile(c.path, data, err, c.maxSize), c.ok) << c.path << " " << c.maxSize;
    if (c.ok) {
      EXPECT_EQ(data.size(), c.path == nine ? 9u : 0u);
    } else {
      EXPECT_EQ(err, "read " + c.path + ": file too large");
      EXPECT_EQ(data, "");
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
        std::string data, err;
        const bool ok = readFile("/dev/zero", data, err);
        std::printf("%s %s", ok ? "ok" : "failed", err.c_str());
        return 0;
      },
      256 << 20);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "failed read /dev/zero: cannot allocate memory");
#endif
}

}  // namespace
