// The pieces of the model store, exposed for its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoder/bert.h"

namespace ostrel::encoder::store {

// The system's description of errno value `err`, in lower case as failure
// texts carry it: "no such file or directory".
std::string sysCause(int err);

// A text as Go's %#v prints it: quoted, with \" \\ and escapes for bytes and
// characters that cannot be printed.
std::string quote(std::string_view s);

// "1023 B", "1.00 KiB", "50.00 MiB", "1.00 GiB".
std::string formatSize(std::uint64_t bytes);

// The progress message after `n` bytes of `total` (negative: not announced).
std::string progressMessage(std::uint64_t n, std::int64_t total);

// `dir` and `name` joined with "/" and cleaned ("a//b/./c" -> "a/b/c").
std::string joinPath(std::string_view dir, std::string_view name);

// The local time as RFC 3339 to the second: 2024-05-01T12:00:00+02:00 or ...Z.
std::string rfc3339Now();

// JSON log lines: {"level":..., fields..., "time":..., "message":...}.
class Logger {
 public:
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  explicit Logger(std::FILE* f) : f_(f) {}
  void debug(std::string_view message, const Fields& fields = {}) { line("debug", fields, message); }
  void info(std::string_view message, const Fields& fields = {}) { line("info", fields, message); }

 private:
  void line(std::string_view level, const Fields& fields, std::string_view message);
  std::FILE* f_;
  std::mutex mu_;
};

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

  // False with errno set (EEXIST after 16 names that were all taken).
  bool create(const std::string& path, const std::function<std::uint64_t()>& nonce = randomNonce);
  // All of `data`; false with errno set.
  bool write(std::string_view data);
  // Closes the file and renames it onto `path`; false with `failure` set to
  // "close PATH: cause" or "rename PATH: cause", the file removed.
  bool commit(std::string& failure);
  const std::string& name() const { return name_; }

 private:
  std::string path_, name_;
  int fd_ = -1;
};

// Fetches `url` into `path` through a temporary file in the same directory
// that replaces `path` only once the whole body has arrived with status 200.
// Writes the "downloading" and progress lines; `interval` paces the latter.
bool fetchFile(const std::string& url, const std::string& path, const std::string& token, Logger& log,
               std::string& error, std::chrono::milliseconds interval = std::chrono::seconds(3));

// vocab.txt: one token per line, CR before LF dropped; a token's id is the
// number of distinct tokens before its first line.
bool readVocab(const std::string& path, Vocab& vocab, std::string& error);

// "model_type" of config.json ("" when absent), with the failure texts of the
// download step.
bool readModelType(const std::string& path, std::string& type, std::string& error);

// The BERT keys of config.json; fails for another architecture or activation.
bool readBertConfig(const std::string& path, BertConfig& config, std::string& error);

// The converted model file.
struct Param {
  std::string name;        // the checkpoint's name for it
  std::uint64_t numel;     // float32 elements of the checkpoint's tensor
  std::uint64_t offset;    // bytes from the start of the file, a multiple of 64
  const float** target;    // where the loader puts its address
  int out = 0, in = 0;     // a dense weight [out][in], stored in panel form (dense.h); 0: stored as it is
};
// The parameters in file order and the file's size; `weights` (may be null)
// gets its layers sized and receives the targets.
std::vector<Param> modelLayout(const BertConfig& config, BertWeights* weights, std::uint64_t& fileSize);
// Puts the dense weights of a file image, copied in row-major as the
// checkpoint holds them, into the panel form that the file stores.
void packWeights(const std::vector<Param>& params, unsigned char* image);
bool validConfig(const BertConfig& config, std::string& error);
void writeModelHeader(const BertConfig& config, std::uint64_t fileSize, unsigned char* header);
// Checks a model file's bytes and points `weights` into them.
bool parseModel(const unsigned char* data, std::size_t size, BertConfig& config, BertWeights& weights,
                std::string& error);
// Maps the file at `path` read-only; `storage` owns the mapping.
bool mapModel(const std::string& path, BertConfig& config, BertWeights& weights,
              std::shared_ptr<const void>& storage, std::string& error);

// The converted model file's name inside the model directory.
inline constexpr std::string_view kModelFileName = "ostrel_model.bin";

}  // namespace ostrel::encoder::store
