/*
 * Provides path cleaning, directory creation and a temporary file that is written beside its
 * target and then renamed onto it. TempFile::create picks a name from the nonce and opens it
 * exclusively. write appends through file::writeAll, and commit closes the file and renames it.
 * The destructor closes and unlinks the file while fd_ is still open, so an uncommitted file is
 * removed. create must succeed before write or commit are called.
 */
#include "platform/modelstore/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/base/error.h"
#include "platform/file/file.h"

namespace ostrel::modelstore {

// A slash goes in only between two non-empty parts, so ("", "x") gives "x" and ("a", "") gives
// "a".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  if (joined.empty()) return joined;
  // Clean: drop empty and "." elements, resolve ".." where possible.
  bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last kept element unless that element is itself "..". At the root it is
      // dropped ("/.." gives "/"), and otherwise it is kept: "a/../../b" gives [a], then [], then
      // [..], so "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", comes back as "." rather than "".
  return out.empty() ? "." : out;
}

bool presentFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Expected<void> makeDirectories(const std::string& path) {
  // The path and those of its parents that do not exist, deepest first, up
  // to the first one that does.
  std::vector<std::string> missing;
  for (std::string at = path;;) {
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unexpected(pathError("mkdir", at, ENOTDIR));
      break;
    }
    missing.push_back(at);
    // Trailing slashes are skipped, the path is cut at the last slash, and repeated slashes before
    // that cut are dropped. For example, "/x/y//z/" steps to "/x/y". The walk stops at the root or
    // at a name with no slash.
    std::size_t end = at.size();
    while (end > 0 && at[end - 1] == '/') --end;
    const std::size_t slash = at.rfind('/', end ? end - 1 : 0);
    if (slash == std::string::npos || slash == 0) break;
    std::size_t parent = slash;
    while (parent > 0 && at[parent - 1] == '/') --parent;
    if (parent == 0) break;
    at.resize(parent);
  }
  // The directories are created shallowest first, because mkdir needs the parent to exist.
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (::mkdir(dir->c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st{};
    // Another process may create the directory between the stat and the mkdir, and that counts as
    // success. lstat does not follow symlinks, so only a real directory passes.
    if (::lstat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
    return unexpected(pathError("mkdir", *dir, err));
  }
  return {};
}

std::uint64_t randomNonce() {
  std::uint64_t n;
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  // No kernel randomness: a value that differs between calls and processes.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The process id in the high bits separates processes, and the counter separates two calls in
  // the same clock tick.
  return (now ^ (static_cast<std::uint64_t>(::getpid()) << 40)) * 0x9E3779B97F4A7C15u + counter++;
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(name_.c_str());
}

Expected<void, int> TempFile::create(const std::string& path, const std::function<std::uint64_t()>& nonce) {
  std::size_t slash = path.rfind('/');
  // dir keeps its trailing slash, so "m/config.json" becomes "m/.config.json.<16 hex digits>.part"
  // in the same directory, and the rename never crosses file systems.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(nonce()));
    std::string name = dir + "." + base + "." + digits + ".part";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      path_ = path;
      name_ = std::move(name);
      fd_ = fd;
      return {};
    }
    // EEXIST means the name is taken, whether by a file or by a symlink (O_EXCL), so another nonce
    // is tried. Any other errno ends the attempts.
    if (errno != EEXIST) return unexpected(errno);
  }
  return unexpected(EEXIST);
}

Expected<void, int> TempFile::write(std::string_view data) { return file::writeAll(fd_, data); }

Expected<void> TempFile::commit() {
  // fd_ is cleared before closing so the destructor neither closes nor unlinks a second time, even
  // on failure. On failure the unlink is done here instead.
  int fd = fd_;
  fd_ = -1;
  // The rename is tried only after a successful close.
  const char* op = ::close(fd) != 0 ? "close" : ::rename(name_.c_str(), path_.c_str()) != 0 ? "rename" : nullptr;
  if (!op) return {};
  int err = errno;
  ::unlink(name_.c_str());
  return unexpected(pathError(op, path_, err));
}

}  // namespace ostrel::modelstore
