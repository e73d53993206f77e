// Fetching one model file from the model hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/expected.h"
#include "platform/modelstore/log.h"

namespace ostrel::modelstore {

// "1023 B", "1.00 KiB", "50.00 MiB", "1.00 GiB".
std::string formatSize(std::uint64_t bytes);

// The progress message after `n` bytes of `total` (negative: not announced).
std::string progressMessage(std::uint64_t n, std::int64_t total);

// Fetches `url` into `path` through a temporary file in the same directory
// that replaces `path` only once the whole body has arrived with status 200.
// Writes the "downloading" and progress lines; `interval` paces the latter.
Expected<void> fetchFile(const std::string& url, const std::string& path, const std::string& token, Logger& log,
                         std::chrono::milliseconds interval = std::chrono::seconds(3));

}  // namespace ostrel::modelstore
