// Files for tests: a temporary directory that removes itself, and whole-file
// reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::testing {

// A new, empty directory under the system's temporary directory, named after
// `name`; it is removed with all it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path path;

  // Writes `content` to `relative` below the directory, making the
  // directories on the way; returns the file's path.
  std::string write(const std::string& relative, std::string_view content) const;
};

// The whole file as bytes; throws when it cannot be read.
std::string readAll(const std::filesystem::path& path);
// Replaces the file's contents with `content`; throws when it cannot.
void writeAll(const std::filesystem::path& path, std::string_view content);

}  // namespace ostrel::testing
