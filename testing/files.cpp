/*
 * Creates temporary directories with mkdtemp that are removed with everything in them when the
 * object is destroyed, and reads or writes whole files in binary mode, throwing runtime_error when
 * that fails.
 */
#include "testing/files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ostrel::testing {
namespace {

std::filesystem::path makeTempDir(std::string_view name) {
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so after the call `pattern` is the
  // new directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / ("ostrel_" + std::string(name) + "_XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory like " + pattern);
  return pattern;
}

}  // namespace

TempDir::TempDir(std::string_view name) : path(makeTempDir(name)) {}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal just leaves the
  // directory behind.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string TempDir::write(const std::string& relative, std::string_view content) const {
  const std::filesystem::path file = path / relative;
  // Without an error_code this overload throws filesystem_error when a directory cannot be made.
  std::filesystem::create_directories(file.parent_path());
  writeAll(file, content);
  return file.string();
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Failures to open or write show up only in the stream state, so flush reports them all here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ostrel::testing
