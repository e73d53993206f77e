/*
 * Reads a whole file into a string under a size limit, maps a regular file read-only, and writes a
 * buffer fully to a descriptor. Descriptor closes each opened descriptor on every return path of
 * readFile and mapFile. readFile passes the descriptor to readAll, which sizes its buffer from
 * fstat or grows it when the size is unknown. MappedFile owns its mapping through data_ and size_;
 * size_ 0 means nothing is mapped and data_ points at an empty literal.
 */
#include "platform/file/file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/base/error.h"
#include "platform/memory/memory.h"

namespace ostrel::file {
namespace {

// Owns one descriptor and closes it when destroyed. A negative value from a failed open is never
// closed, and copying is deleted so the descriptor is closed once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads all of `fd` into `data`, at most `maxSize` + 1 bytes. Returns 0, or
// the errno value of the failure.
int readAll(int fd, std::string& data, std::size_t maxSize) {
  struct stat st{};
  // A failed fstat and a reported size of 0 both mean the size is unknown, as for /proc files.
  const std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size > maxSize) return EFBIG;
  // One byte more than the size shows the end in one read; files whose size
  // is unknown (pipes, devices, /proc) grow the buffer as they are read.
  const std::size_t cap = maxSize + 1;
  data.clear();
  // A 9-byte file gets 10 bytes. The first read fills 9, and the next read, into the spare byte,
  // returns 0 without growing the buffer.
  data.resize(size > 0 ? size + 1 : std::min<std::size_t>(4096, cap));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      // A full buffer at cap means maxSize + 1 bytes arrived. With maxSize 0, a single byte from
      // /dev/zero already fails.
      if (used == cap) return EFBIG;
      // Doubles until past half of cap, then jumps to cap, so doubling never overflows when cap is
      // the largest size_t.
      data.resize(std::min(cap, data.size() <= cap / 2 ? data.size() * 2 : cap));
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return 0;
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, "")), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // old takes the current mapping and unmaps it when it leaves scope; the self check keeps a
    // self-move from unmapping the object's own mapping.
    MappedFile old(std::move(*this));
    data_ = std::exchange(other.data_, "");
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::willNeed() const {
  if (size_ > 0) ::madvise(const_cast<char*>(data_), size_, MADV_WILLNEED);
}

Expected<MappedFile> mapFile(const std::string& path) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(pathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return unexpected(pathError("read", path, errno));
  if (!S_ISREG(st.st_mode)) return unexpected(pathError("read", path, S_ISDIR(st.st_mode) ? EISDIR : ENODEV));
  MappedFile file;
  // An empty file keeps the default empty MappedFile, since mmap rejects a length of 0.
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return unexpected(pathError("read", path, errno));
    file.data_ = static_cast<const char*>(p);
    file.size_ = size;
  }
  return file;
}

Expected<void, int> writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 becomes EIO rather than looping forever.
    if (n <= 0) return unexpected(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<std::string> readFile(const std::string& path, std::size_t maxSize) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(pathError("open", path, errno));
  std::string data;
  int err;
  // A std::bad_alloc from readAll's resizing becomes ENOMEM and is reported like any read failure.
  try {
    memory::FailureReturned recoverable;
    err = readAll(fd.get(), data, maxSize);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err == 0) return data;
  std::string().swap(data);  // the memory goes back before the failure's text is made
  return unexpected(pathError("read", path, err));
}

}  // namespace ostrel::file
