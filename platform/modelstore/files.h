// The model store's work on the file system: paths, directories, and files
// that appear whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/expected.h"

namespace ostrel::modelstore {

// `dir` and `name` joined with "/" and cleaned ("a//b/./c" -> "a/b/c").
std::string joinPath(std::string_view dir, std::string_view name);

// Whether something that is not a directory stands at `path`.
bool presentFile(const std::string& path);

// Creates `path` and its missing parents with permissions 0755. Something
// that is not a directory in the way fails as "mkdir THAT: not a directory",
// a failed creation as "mkdir THAT: cause".
Expected<void> makeDirectories(const std::string& path);

// A value that cannot be guessed, for temporary names.
std::uint64_t randomNonce();

// A file written whole beside `path` and only then renamed onto it, so that
// `path` never holds a partial file. Its name cannot be guessed
// (".<name>.<16 hex digits of nonce()>.part") and it is made only where
// nothing stands, not even a symlink: nothing planted there is ever followed
// or overwritten. Removed on destruction unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Fails with the errno value of the creation (EEXIST after 16 names that
  // were all taken).
  Expected<void, int> create(const std::string& path, const std::function<std::uint64_t()>& nonce = randomNonce);
  // All of `data`; fails with the errno value of the write.
  Expected<void, int> write(std::string_view data);
  // Closes the file and renames it onto `path`; fails with "close PATH:
  // cause" or "rename PATH: cause", the file removed.
  Expected<void> commit();
  const std::string& name() const { return name_; }

 private:
  std::string path_, name_;
  int fd_ = -1;
};

}  // namespace ostrel::modelstore
