/*
 * Prepares a model directory for text encoding in three steps that load runs in order: download
 * fetches config.json, the checkpoint, the vocabulary and the tokenizer config from the hub,
 * convert turns the checkpoint into the converted model file, and loadEncoder reads the configs
 * and maps that file into a TextEncoder. Each step first reads config.json's model_type and
 * refuses anything but "bert". JSON configs go through MemberReader, which keeps only a few named
 * top-level members and builds no document. Files are written through TempFile: a hidden .part
 * file beside the target that commit renames into place, so a failed run leaves nothing under the
 * final name. The rest are shared helpers: error causes, quoting for messages, path joining, size
 * and progress text, and the JSON-lines Logger.
 */
#include "platform/encoder/store.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <new>
#include <span>
#include <unordered_map>
#include <utility>

#include "platform/encoder/checkpoint.h"
#include "platform/encoder/store_internal.h"
#include "platform/file/file.h"
#include "platform/json/json.h"

namespace ostrel::encoder {
namespace store {
namespace {

// Something that is not a directory stands at `path`.
bool presentFile(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as a directory, and a path that
  // cannot be examined counts as absent.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents; a non-directory in the way fails as
// "mkdir <that path>: not a directory".
bool mkdirAll(const std::string& path, std::string& error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = "mkdir " + path + ": " + sysCause(ENOTDIR);
    return false;
  }
  // Finds the parent by dropping trailing slashes and then the last element: for a/b//c/ the
  // parent is a/b, the doubled slash dropped too. A path whose only slash is the leading one, or
  // that has none, makes no recursive call.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end ? end - 1 : 0);
  if (slash != std::string::npos && slash > 0) {
    std::size_t p = slash;
    while (p > 0 && path[p - 1] == '/') --p;
    if (p > 0 && !mkdirAll(path.substr(0, p), error)) return false;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // mkdir can fail because another process made the directory meanwhile; a directory found now
    // counts as success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = "mkdir " + path + ": " + sysCause(err);
    return false;
  }
  return true;
}

// A top-level member of a JSON object, as the store reads it.
struct Member {
  enum Kind { Absent, Null, Bool, Integer, String, Array, Object, Other } kind = Absent;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;   // a String's
  std::string first;  // an Array's first element, when that is a string
};

// Takes the top-level members named in `names` into `members` as the text is
// parsed. No document is built: memory stays that of one value, and nothing
// has to be freed piece by piece (which can itself need memory). A repeated
// member counts with its last value, as in a document.
class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // names and members run in parallel: the value of the member named names[i] lands in members[i].
  // Both spans must outlive the parse.
  MemberReader(std::span<const std::string_view> names, std::span<Member> members)
      : names_(names), members_(members) {}
  bool isObject() const { return isObject_; }
  const std::string& error() const { return error_; }

  bool null() override { return value(Member::Null); }
  bool boolean(bool b) override {
    if (Member* m = at(Member::Bool)) m->boolean = b;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (Member* m = at(Member::Integer)) m->integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (Member* m = at(Member::Integer)) m->integer = static_cast<std::int64_t>(v);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return value(Member::Other); }
  bool string(string_t& v) override {
    if (Member* m = at(Member::String, &v)) m->text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return value(Member::Other); }
  // value() runs before the depth rises, so an object or array is recorded at the depth of its own
  // key and its contents come one level deeper; the top-level value itself is seen at depth 0.
  bool start_object(std::size_t) override { return value(Member::Object) && ++depth_; }
  bool start_array(std::size_t) override { return value(Member::Array) && ++depth_; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  // Only keys of the top-level object select a member; a key that matches no name clears target_,
  // so its value is skipped.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    target_ = nullptr;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (k == names_[i]) target_ = &members_[i];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  bool value(Member::Kind kind) {
    at(kind);
    return true;
  }
  // The member that the value beginning now sets, if any; `text` is a
  // string's value, which may also be an array's first element.
  Member* at(Member::Kind kind, string_t* text = nullptr) {
    // The top-level value: only its kind is kept, which is how a document that is an array or a
    // number is told apart from an object.
    if (depth_ == 0) {
      isObject_ = kind == Member::Object;
      return nullptr;
    }
    // The first value inside an array member arrives at depth 2: a string is kept as the member's
    // first, anything else is not, and in either case later elements are ignored.
    if (depth_ == 2 && first_) {
      if (kind == Member::String) first_->first = std::move(*text);
      first_ = nullptr;
      return nullptr;
    }
    if (depth_ != 1 || !target_) return nullptr;
    // The target is taken and cleared and the member reset, so a repeated key starts again from an
    // empty Member and its last occurrence wins.
    Member* m = std::exchange(target_, nullptr);
    *m = Member{};
    m->kind = kind;
    if (kind == Member::Array) first_ = m;
    return m;
  }

  std::span<const std::string_view> names_;
  std::span<Member> members_;
  int depth_ = 0;
  bool isObject_ = false;
  Member* target_ = nullptr;  // the member whose value comes next
  Member* first_ = nullptr;   // the array member whose first element comes next
  std::string error_;
};

// file::readFile, with memory running out as a failure to read.
bool readWhole(const std::string& path, std::string& data, std::string& error) {
  try {
    return file::readFile(path, data, error);
  } catch (const std::bad_alloc&) {
    error = "read " + path + ": " + sysCause(ENOMEM);
    return false;
  }
}

// The members `names` of the JSON object in the file at `path`.
bool readMembers(const std::string& path, std::span<const std::string_view> names, std::span<Member> members,
                 std::string& error) {
  std::string text, cause;
  if (!readWhole(path, text, cause)) {
    error = "error opening config file " + quote(path) + ": " + cause;
    return false;
  }
  MemberReader reader(names, members);
  try {
    if (!nlohmann::json::sax_parse(text, &reader))
      cause = reader.error();
    else if (!reader.isObject())
      cause = "not a JSON object";
  } catch (const std::bad_alloc&) {
    cause = sysCause(ENOMEM);
  }
  if (cause.empty()) return true;
  error = "error parsing JSON config file " + quote(path) + ": " + cause;
  return false;
}

// Text encoding needs the plain encoder with its pooler: the first entry of
// "architectures" must be "BertModel".
bool servesTextEncoding(const Member& architectures, std::string& error) {
  // Only the first element is read, so an array starting with "BertModel" passes whatever follows;
  // a value that is not an array is reported with an empty name.
  if (architectures.kind == Member::Array && architectures.first == "BertModel") return true;
  error = "architecture " + quote(architectures.kind == Member::Array ? architectures.first : "") +
          " cannot serve text encoding, which needs \"BertModel\"";
  return false;
}

// Fetches config.json first, since its model_type decides whether the other three files are wanted
// at all. With downloadMissingOnly, a file already present is kept, config.json from an earlier
// run included.
bool download(const Settings& s, const std::string& dir, Logger& log, std::string& error) {
  std::string cause;
  if (!mkdirAll(dir, cause)) {
    error = "error creating model path " + quote(dir) + ": " + cause;
    return false;
  }
  auto fetch = [&](std::string_view name) {
    std::string path = joinPath(dir, name);
    if (s.downloadMissingOnly && presentFile(path)) {
      log.debug("model file already exists, skipping download", {{"file", path}});
      return true;
    }
    std::string url = s.hubUrl + "/" + s.model + "/resolve/main/" + std::string(name);
    return fetchFile(url, path, s.accessToken, log, error);
  };
  if (!fetch("config.json")) return false;
  std::string type;
  if (!readModelType(joinPath(dir, "config.json"), type, error)) return false;
  if (type != "bert") {
    error = "unsupported model type for download: " + quote(type);
    return false;
  }
  for (const char* name : {"pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
    if (!fetch(name)) return false;
  return true;
}

// Builds the converted model file in memory from config.json and the checkpoint, then writes it
// through a TempFile. The image is laid out by modelLayout, filled tensor by tensor in row-major
// form, and only then packed into panels, so packWeights must run after every tensor is copied.
bool convert(const Settings& s, const std::string& dir, Logger& log, std::FILE* out, std::string& error) {
  std::string type;
  if (!readModelType(joinPath(dir, "config.json"), type, error)) return false;
  if (type != "bert") {
    error = "unsupported model type: " + quote(type);
    return false;
  }
  std::string target = joinPath(dir, kModelFileName);
  if (s.convertMissingOnly && presentFile(target)) {
    log.info("model file already exists, skipping conversion", {{"model", target}});
    return true;
  }
  if (!s.float32) {
    error = "unsupported conversion precision: only 32-bit floats are supported";
    return false;
  }
  BertConfig config;
  Vocab vocab;
  Checkpoint checkpoint;
  if (!readBertConfig(joinPath(dir, "config.json"), config, error) ||
      !readVocab(joinPath(dir, "vocab.txt"), vocab, error) ||
      !readCheckpoint(joinPath(dir, "pytorch_model.bin"), checkpoint, error))
    return false;

  std::uint64_t size;
  std::vector<Param> params = modelLayout(config, nullptr, size);
  // calloc: the padding and any parameter that no tensor fills stay zero.
  std::unique_ptr<unsigned char, decltype(&std::free)> image(
      static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size), 1)), &std::free);
  if (!image) {
    error = "cannot allocate " + std::to_string(size) + " bytes for the model";
    return false;
  }
  writeModelHeader(config, size, image.get());
  // The keys are views into params, which stays unchanged while the map is used.
  std::unordered_map<std::string_view, std::size_t> byName;
  for (std::size_t k = 0; k < params.size(); ++k) byName.emplace(params[k].name, k);
  std::vector<bool> filled(params.size(), false);
  std::vector<std::string_view> unmapped;
  for (const Tensor& t : checkpoint.tensors) {
    auto it = byName.find(t.name);
    if (it == byName.end()) {
      unmapped.push_back(t.name);
      continue;
    }
    const Param& p = params[it->second];
    // Only the element count is compared, so a tensor with the right count in another shape is
    // accepted and copied in its stored order.
    if (t.numel() != p.numel) {
      error = "error setting " + t.name + ": dim mismatch";
      return false;
    }
    std::string cause;
    if (!copyAsFloat(t, reinterpret_cast<float*>(image.get() + p.offset), cause)) {
      error = "error setting " + t.name + ": " + cause;
      return false;
    }
    filled[it->second] = true;
  }
  packWeights(params, image.get());
  log.debug("Reporting possible conversion mapping anomalies");
  // Parameters that no tensor filled stay zero and are only logged, not refused; the same goes for
  // checkpoint tensors that match no parameter.
  for (std::size_t k = 0; k < params.size(); ++k)
    if (!filled[k]) log.debug("parameter not initialized", {{"parameter", params[k].name}});
  for (auto name : unmapped) log.debug("parameter not mapped", {{"parameter", name}});

  std::fprintf(out, "Serializing model to \"%s\"... ", target.c_str());
  std::fflush(out);
  TempFile file;
  if (!file.create(target)) {
    error = "open " + target + ": " + sysCause(errno);
    return false;
  }
  if (!file.write(std::string_view(reinterpret_cast<const char*>(image.get()), static_cast<std::size_t>(size)))) {
    error = "write " + target + ": " + sysCause(errno);
    return false;
  }
  if (!file.commit(error)) return false;
  std::fputs("Done.\n", out);
  std::fflush(out);
  return true;
}

// Checks config.json for a bert model whose first architecture is BertModel, reads the vocabulary
// and the lower-case flag, maps the converted model file, and builds the encoder, which keeps the
// mapping alive through storage. Every failure returns null with the reason in error.
std::unique_ptr<TextEncoder> loadEncoder(const std::string& dir, std::string& error) {
  std::string type;
  if (!readModelType(joinPath(dir, "config.json"), type, error)) return nullptr;
  if (type != "bert") {
    error = "model type " + quote(type) + " doesn't support the text encoding task";
    return nullptr;
  }
  {
    // A converted model file made for an earlier config.json does not make
    // a model of another head usable.
    const std::string_view names[] = {"architectures"};
    Member architectures;
    std::string cause;
    if (!readMembers(joinPath(dir, "config.json"), names, {&architectures, 1}, error)) return nullptr;
    if (!servesTextEncoding(architectures, cause)) {
      error = "failed to load bert model: " + cause;
      return nullptr;
    }
  }
  Vocab vocab;
  if (!readVocab(joinPath(dir, "vocab.txt"), vocab, error)) {
    error = "failed to load vocabulary for text encoding: " + error;
    return nullptr;
  }
  bool lowerCase = false;
  {
    const std::string_view names[] = {"do_lower_case"};
    Member flag;
    std::string path = joinPath(dir, "tokenizer_config.json"), cause;
    if (!readMembers(path, names, {&flag, 1}, cause)) {
      error = "failed to load tokenizer config for text encoding: " + cause;
      return nullptr;
    }
    if (flag.kind != Member::Absent && flag.kind != Member::Null) {
      if (flag.kind != Member::Bool) {
        error = "failed to load tokenizer config for text encoding: error parsing JSON config file " + quote(path) +
                ": \"do_lower_case\" is not a boolean";
        return nullptr;
      }
      lowerCase = flag.boolean;
    }
  }
  BertConfig config;
  BertWeights weights;
  std::shared_ptr<const void> storage;
  if (!mapModel(joinPath(dir, kModelFileName), config, weights, storage, error)) {
    error = "failed to load bert model: " + error;
    return nullptr;
  }
  // Token ids index the word embeddings.
  if (vocab.size() > static_cast<std::size_t>(config.vocabSize)) {
    error = "failed to load bert model: the vocabulary has " + std::to_string(vocab.size()) +
            " tokens, the model only " + std::to_string(config.vocabSize);
    return nullptr;
  }
  return std::make_unique<TextEncoder>(std::move(vocab), lowerCase, config, std::move(weights), std::move(storage));
}

// Letters, marks, numbers, punctuation and symbols print, as does the ASCII space; other spaces,
// controls, format characters and unassigned code points do not, so quote escapes them.
bool isPrint(std::int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

// strerror's text with its first letter lowered, so it reads as the tail of a message after a
// colon.
std::string sysCause(int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return cause;
}

// Only a full eight-byte read from getrandom is used; a short read or an error falls through to
// the fallback below.
std::uint64_t randomNonce() {
  std::uint64_t n;
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  // No kernel randomness: a value that differs between calls and processes.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now ^ (static_cast<std::uint64_t>(::getpid()) << 40)) * 0x9E3779B97F4A7C15u + counter++;
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(name_.c_str());
}

// Creates a hidden file beside path, named .base.<16 hex digits>.part, with O_EXCL so an existing
// file is never reused and O_NOFOLLOW so a symbolic link of that name is refused. A name that
// exists is retried with a fresh nonce, up to 16 times; any other error returns false at once with
// errno set by open.
bool TempFile::create(const std::string& path, const std::function<std::uint64_t()>& nonce) {
  std::size_t slash = path.rfind('/');
  // For /models/m/vocab.txt, dir is /models/m/ and base is vocab.txt; creating the file in the
  // target's directory keeps commit's rename within one file system.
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
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;  // errno: EEXIST
}

// Loops until every byte is written, since write can take fewer than asked, and retries when a
// signal interrupts it; on failure errno holds the cause for the caller.
bool TempFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// fd_ is cleared before anything can fail, so the destructor neither closes it again nor unlinks.
// The file is closed before the rename, so a close error keeps it from replacing the target; on
// either failure the partial file is removed and failure names the step.
bool TempFile::commit(std::string& failure) {
  int fd = fd_;
  fd_ = -1;
  const char* op = ::close(fd) != 0 ? "close" : ::rename(name_.c_str(), path_.c_str()) != 0 ? "rename" : nullptr;
  if (!op) return true;
  int err = errno;
  ::unlink(name_.c_str());
  failure = std::string(op) + " " + path_ + ": " + sysCause(err);
  return false;
}

// Quotes s for messages: valid UTF-8 that prints is kept as it is, a quote or backslash gets a
// backslash, and everything else is escaped. For example the letter a, a byte 0xff and a line feed
// come out as a, then \xff, then \n, between double quotes.
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {  // not UTF-8: the byte in hex
      unsigned char c = static_cast<unsigned char>(s[i++]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    std::string_view bytes = s.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < ' ' || r == 0x7f)
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
      }
    }
  }
  return out + "\"";
}

// Below 1024 the exact count, otherwise two decimals in the largest binary unit reached: 1536
// gives 1.50 KiB, 3221225472 gives 3.00 GiB.
std::string formatSize(std::uint64_t b) {
  char buf[64];
  if (b < 1024)
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
  else if (b < 1048576)
    std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(b) / 1024);
  else if (b >= 1073741824)
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(b) / 1073741824);
  else
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(b) / 1048576);
  return buf;
}

// A negative total means the length is unknown. The percentage is computed in 128 bits, so n times
// 100 cannot overflow, and rounds down: 512 of 2048 gives 25%, and a zero total with bytes
// received gives 0%.
std::string progressMessage(std::uint64_t n, std::int64_t total) {
  if (total < 0) return formatSize(n) + " downloaded";
  auto t = static_cast<std::uint64_t>(total);
  if (n == t) return formatSize(n) + " (100%) downloaded";
  unsigned __int128 pct = t ? static_cast<unsigned __int128>(n) * 100 / t : 0;
  return formatSize(n) + " of " + formatSize(t) + " (" + std::to_string(static_cast<std::uint64_t>(pct)) +
         "%) downloaded";
}

// Joins dir and name with one slash and cleans the result: empty and . elements go, .. removes the
// element before it, a .. at the root is dropped, and a relative path keeps its leading ones. For
// example (/a/b, ../c) gives /a/c, (x, ..) gives ., (.., y) gives ../y, and two empty inputs give
// an empty string.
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
  return out.empty() ? "." : out;
}

// Local time with its offset from UTC: an offset of zero is written Z, one of -19800 seconds
// -05:30.
std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

// Writes one JSON object per line: level, then the fields in their given order, then time and
// message. The text is complete before the lock is taken, so the lock covers only the write and
// flush, and lines written through this Logger from several threads do not interleave.
void Logger::line(std::string_view level, const Fields& fields, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("level");
  w.string(level);
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.string(v);
  }
  w.key("time");
  w.string(rfc3339Now());
  w.key("message");
  w.string(message);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

// Each line is a token whose id is the number of distinct tokens before it, with a trailing \r
// dropped. A repeated token keeps its first id and takes no new one, so every later line's id is
// one lower; a final newline adds no empty token, but an empty line in the middle does.
bool readVocab(const std::string& path, Vocab& vocab, std::string& error) {
  std::string text;
  if (!readWhole(path, text, error)) return false;
  vocab.clear();
  try {
    vocab.reserve(text.size() / 6 + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
      vocab.try_emplace(text.substr(pos, stop - pos), static_cast<std::int32_t>(vocab.size()));
      pos = end + 1;
    }
  } catch (const std::bad_alloc&) {
    vocab.clear();
    error = "read " + path + ": " + sysCause(ENOMEM);
    return false;
  }
  return true;
}

// An absent or null model_type gives an empty type, which every caller shown then refuses as
// unsupported.
bool readModelType(const std::string& path, std::string& type, std::string& error) {
  const std::string_view names[] = {"model_type"};
  Member member;
  if (!readMembers(path, names, {&member, 1}, error)) return false;
  type.clear();
  if (member.kind == Member::Absent || member.kind == Member::Null) return true;
  if (member.kind != Member::String) {
    error = "error parsing JSON config file " + quote(path) + ": \"model_type\" is not a string";
    return false;
  }
  type = std::move(member.text);
  return true;
}

bool readBertConfig(const std::string& path, BertConfig& c, std::string& error) {
  // The sizes, in this order, then the activation and the heads.
  static constexpr std::string_view kNames[] = {
      "vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size",
      "max_position_embeddings", "type_vocab_size", "hidden_act", "architectures"};
  constexpr std::size_t kActivation = 7, kArchitectures = 8;
  std::int32_t* const sizes[] = {&c.vocabSize,        &c.hiddenSize,   &c.numLayers,    &c.numHeads,
                                 &c.intermediateSize, &c.maxPositions, &c.typeVocabSize};
  Member members[std::size(kNames)];
  if (!readMembers(path, kNames, members, error)) return false;
  auto bad = [&](std::string_view key, const char* what) {
    error = "error parsing JSON config file " + quote(path) + ": \"" + std::string(key) + "\" " + what;
    return false;
  };
  // Absent and non-integer values are told apart; a float such as 768.0 counts as not an integer.
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    if (members[i].kind == Member::Absent) return bad(kNames[i], "is missing");
    if (members[i].kind != Member::Integer) return bad(kNames[i], "is not an integer");
    // A value outside int32 is stored as 0, which validConfig then reports as invalid.
    std::int64_t v = members[i].integer;
    *sizes[i] = v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<std::int32_t>(v);
  }
  const Member& act = members[kActivation];
  if (act.kind != Member::String) return bad("hidden_act", "is not a string");
  if (act.text == "gelu")
    c.activation = Activation::Gelu;
  else if (act.text == "relu")
    c.activation = Activation::Relu;
  else {
    error = "unsupported activation " + quote(act.text) + " in \"hidden_act\"";
    return false;
  }
  return servesTextEncoding(members[kArchitectures], error) && validConfig(c, error);
}

}  // namespace store

// step holds the prefix that the running step puts on its own errors: none for download, whose
// messages stand alone, and for the load the prefix loadEncoder uses.
std::unique_ptr<TextEncoder> load(const Settings& settings, std::string& error, std::FILE* out, std::FILE* log) {
  // Memory running out fails the step it happens in, as its other failures do.
  const char* step = "";
  try {
    store::Logger logger(log);
    std::string dir = store::joinPath(settings.modelsDir, settings.model);
    if (!store::download(settings, dir, logger, error)) return nullptr;
    step = "failed to convert model: ";
    if (!store::convert(settings, dir, logger, out, error)) {
      error = "failed to convert model: " + error;
      return nullptr;
    }
    step = "failed to load bert model: ";
    return store::loadEncoder(dir, error);
  } catch (const std::bad_alloc&) {
    error = step + store::sysCause(ENOMEM);
    return nullptr;
  }
}

}  // namespace ostrel::encoder
