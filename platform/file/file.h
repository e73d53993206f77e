// Reading a whole file into memory, and writing all of a text.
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

// Writes all of `data` to the descriptor `fd`, resuming after interruptions
// and short writes. Fails with the errno value of the failed write (EIO for a
// write that wrote nothing). Allocates nothing.
Expected<void, int> writeAll(int fd, std::string_view data) noexcept;

// The older form of readFile, still used by the model store: the contents in
// `data`, or false with the failure in `error`.
inline bool readFile(const std::string& path, std::string& data, std::string& error) {
  auto read = readFile(path);
  if (!read) return error = std::move(read).error(), false;
  data = std::move(*read);
  return true;
}

}  // namespace ostrel::file
