// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace ostrel::file {

// Reads the whole file at `path` into `data`. On failure returns false and
// sets `error` to "open PATH: cause" or "read PATH: cause", the path as passed.
// A file that holds more than `maxSize` bytes fails with the cause "file too
// large", having read at most one byte more; running out of memory for the
// contents fails with "cannot allocate memory".
bool readFile(const std::string& path, std::string& data, std::string& error,
              std::size_t maxSize = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace ostrel::file
