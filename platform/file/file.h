// Reading a whole file into memory or mapping it, and writing all of a text.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/expected.h"

namespace ostrel::file {

// The whole contents of the file at `path`, or the failure "open PATH: cause"
// or "read PATH: cause", the path as passed. A file that holds more than
// `maxSize` bytes fails with the cause "file too large", having read at most
// one byte more; running out of memory for the contents fails with "cannot
// allocate memory".
Expected<std::string> readFile(const std::string& path,
                               std::size_t maxSize = std::numeric_limits<std::size_t>::max() - 1);

// A file mapped read-only into memory, unmapped when the object goes.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // The file's bytes (never a null pointer).
  std::string_view bytes() const { return {data_, size_}; }
  // Asks the system to read the whole file ahead.
  void willNeed() const;

 private:
  friend Expected<MappedFile> mapFile(const std::string& path);
  const char* data_ = "";
  std::size_t size_ = 0;
};

// The regular file at `path` mapped read-only, or the failure "open PATH:
// cause" or "read PATH: cause". Anything but a regular file fails to read
// ("is a directory", "no such device"), without waiting for a writer.
Expected<MappedFile> mapFile(const std::string& path);

// Writes all of `data` to the descriptor `fd`, resuming after interruptions
// and short writes. Fails with the errno value of the failed write (EIO for a
// write that wrote nothing). Allocates nothing.
Expected<void, int> writeAll(int fd, std::string_view data) noexcept;

}  // namespace ostrel::file
