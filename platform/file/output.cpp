/*
 * Output's stream side: put hands bytes to the stdio stream and marks the output closed for good
 * on EPIPE or EBADF, while flush, integer and blanks go through put or write.
 */
#include "platform/file/output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ostrel::file {

void Output::put(std::string_view s) {
  if (closed_ || s.empty()) return;
  // errno is cleared so that a stale EPIPE cannot mark a short write as closed.
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), file_) < s.size() && (errno == EPIPE || errno == EBADF)) closed_ = true;
}

void Output::flush() {
  put(buffer_);
  buffer_.clear();
}

void Output::integer(std::int64_t v) {
  char digits[24];
  write(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits)));
}

void Output::reserveBlanks(std::size_t n) {
  if (n > blanks_.size()) blanks_.assign(n, ' ');
}

void Output::blanks(std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(n, blanks_.size());
    write(std::string_view(blanks_.data(), k));
    n -= k;
  }
}

}  // namespace ostrel::file
