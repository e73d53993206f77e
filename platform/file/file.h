// Reading a whole file into memory.
#pragma once

#include <string>

namespace ostrel::file {

// Reads the whole file at `path` into `data`. On failure returns false and
// sets `error` to "open PATH: cause" or "read PATH: cause", the path as passed.
bool readFile(const std::string& path, std::string& data, std::string& error);

}  // namespace ostrel::file
