#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <filesystem>

namespace fs = std::filesystem;
using ostrel::file::readFile;

namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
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

}  // namespace
