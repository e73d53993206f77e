// Buffered writing to a stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ostrel::file {

// Gathers small writes and passes them on in pieces. Once the stream is
// closed for good (a write fails with EPIPE or EBADF) nothing more is written
// and closed() tells the producer that it may stop; other write failures are
// not examined. After construction and reserveBlanks() nothing allocates.
class Output {
 public:
  explicit Output(std::FILE* file, std::size_t bufferSize = 64 * 1024)
      : file_(file), size_(bufferSize), blanks_(64, ' ') {
    buffer_.reserve(size_);
  }
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view s) {
    if (buffer_.size() + s.size() > size_) {
      flush();
      if (s.size() >= size_) return put(s);
    }
    buffer_.append(s);
  }
  void write(char c) {
    if (buffer_.size() == size_) flush();
    buffer_.push_back(c);
  }
  // Writes `v` in decimal.
  void integer(std::int64_t v);
  // Writes `n` blanks; runs up to the count given to reserveBlanks() are
  // passed on in one piece.
  void blanks(std::size_t n);
  void reserveBlanks(std::size_t n);

  void flush();
  bool closed() const { return closed_; }

 private:
  void put(std::string_view s);

  std::FILE* file_;
  std::size_t size_;
  std::string buffer_;
  std::string blanks_;
  bool closed_ = false;
};

}  // namespace ostrel::file
