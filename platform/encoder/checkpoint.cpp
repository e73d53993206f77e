#include "platform/encoder/checkpoint.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>

namespace ostrel::encoder::store {
namespace {

// ---------------------------------------------------------------------------
// The restricted unpickler. It knows the opcodes that torch.save emits for a
// state dict and the few globals such a pickle names; anything else stops it.
// Every length is checked against the bytes that remain, so no allocation can
// exceed the input, and nothing found in the data is ever called or imported.

struct Value;
using Ref = std::shared_ptr<Value>;

struct Value {
  enum Kind { None, Bool, Int, BigInt, Float, Str, Bytes, Tuple, List, Dict, Global, StorageRef, TensorRef };
  Kind kind = None;
  std::int64_t i = 0;
  double f = 0;
  std::string s;  // Str, Bytes, the raw bytes of a BigInt, "module.name" of a Global
  std::vector<Ref> items;                     // Tuple, List
  std::vector<std::pair<Ref, Ref>> entries;   // Dict
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Tensor> tensor;
};

constexpr std::size_t kMaxDims = 16;

struct StorageType {
  const char* name;
  DType dtype;
};
constexpr StorageType kStorageTypes[] = {
    {"torch.FloatStorage", DType::Float32}, {"torch.HalfStorage", DType::Float16},
    {"torch.BFloat16Storage", DType::BFloat16}, {"torch.DoubleStorage", DType::Float64},
    {"torch.LongStorage", DType::Int64},    {"torch.IntStorage", DType::Int32},
    {"torch.ShortStorage", DType::Int16},   {"torch.CharStorage", DType::Int8},
    {"torch.ByteStorage", DType::UInt8},    {"torch.BoolStorage", DType::Bool},
};

const StorageType* storageType(std::string_view name) {
  for (const auto& t : kStorageTypes)
    if (name == t.name) return &t;
  return nullptr;
}

bool allowedGlobal(std::string_view name) {
  return name == "collections.OrderedDict" || name == "torch._utils._rebuild_tensor_v2" ||
         storageType(name) != nullptr;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Unpickler {
 public:
  Unpickler(std::string_view data, std::size_t pos) : d_(data), pos_(pos) {}
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;

  // Containers may nest deeply or refer to themselves; unlink them all first
  // so that releasing them needs neither recursion nor cycle breaking.
  ~Unpickler() {
    for (auto& v : all_) {
      v->items.clear();
      v->entries.clear();
    }
  }

  // Reads one pickle up to its STOP. The result stays owned by this object.
  bool run(Ref& result, std::string& error);
  std::size_t pos() const { return pos_; }

  // Storages met through persistent ids, in order of first appearance.
  std::vector<std::shared_ptr<Storage>> storages;

 private:
  bool fail(std::string msg) {
    error_ = "invalid checkpoint pickle at byte " + std::to_string(opStart_) + ": " + std::move(msg);
    return false;
  }
  bool need(std::size_t n) {
    if (d_.size() - pos_ < n) return fail("data ends early");
    return true;
  }
  std::uint64_t le(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t(static_cast<unsigned char>(d_[pos_ + k])) << (8 * k);
    pos_ += n;
    return v;
  }
  Ref make(Value::Kind kind) {
    auto v = std::make_shared<Value>();
    v->kind = kind;
    if (kind == Value::Tuple || kind == Value::List || kind == Value::Dict) all_.push_back(v);
    return v;
  }
  void push(Ref v) { stack_.push_back(std::move(v)); }
  bool pop(Ref& v) {
    std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() <= floor) return fail("stack underflow");
    v = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }
  bool top(Ref& v) {
    std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() <= floor) return fail("stack underflow");
    v = stack_.back();
    return true;
  }
  // The items above the newest mark, which is removed.
  bool popMark(std::vector<Ref>& items) {
    if (marks_.empty()) return fail("no mark on the stack");
    std::size_t m = marks_.back();
    marks_.pop_back();
    items.assign(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(m)),
                 std::make_move_iterator(stack_.end()));
    stack_.resize(m);
    return true;
  }
  bool string(Value::Kind kind, std::size_t lenBytes) {
    if (!need(lenBytes)) return false;
    std::uint64_t n = le(lenBytes);
    if (n > d_.size() - pos_) return fail("string longer than the data");
    auto v = make(kind);
    v->s.assign(d_.substr(pos_, n));
    pos_ += n;
    push(std::move(v));
    return true;
  }
  bool integer(std::int64_t x) {
    auto v = make(Value::Int);
    v->i = x;
    push(std::move(v));
    return true;
  }
  bool line(std::string& out) {
    std::size_t end = d_.find('\n', pos_);
    if (end == std::string_view::npos) return fail("data ends early");
    out.assign(d_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }
  bool global(std::string name) {
    if (!allowedGlobal(name))
      return fail("refers to " + quoted(name) + ", which a state dict does not need");
    auto v = make(Value::Global);
    v->s = std::move(name);
    push(std::move(v));
    return true;
  }
  bool persistentLoad(const Ref& pid);
  bool reduce(const Ref& callable, const Ref& args);
  bool rebuildTensor(const std::vector<Ref>& args);

  std::string_view d_;
  std::size_t pos_;
  std::size_t opStart_ = 0;
  std::string error_;
  std::vector<Ref> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, Ref> memo_;
  std::vector<Ref> all_;
  std::unordered_map<std::string, std::shared_ptr<Storage>> byKey_;

 public:
  const std::string& error() const { return error_; }
};

bool Unpickler::run(Ref& result, std::string& error) {
  bool ok = [&] {
    for (;;) {
      opStart_ = pos_;
      if (!need(1)) return false;
      unsigned char op = static_cast<unsigned char>(d_[pos_++]);
      Ref a, b;
      switch (op) {
        case 0x80:  // PROTO
          if (!need(1)) return false;
          if (le(1) > 5) return fail("unsupported pickle protocol");
          break;
        case 0x95:  // FRAME
          if (!need(8)) return false;
          le(8);
          break;
        case '.':  // STOP
          if (!pop(result)) return false;
          return true;
        case '(':  // MARK
          marks_.push_back(stack_.size());
          break;
        case '0':  // POP
          if (!pop(a)) return false;
          break;
        case '1': {  // POP_MARK
          std::vector<Ref> items;
          if (!popMark(items)) return false;
          break;
        }
        case '2':  // DUP
          if (!top(a)) return false;
          push(a);
          break;
        case 'N': push(make(Value::None)); break;
        case 0x88:
        case 0x89: {  // NEWTRUE, NEWFALSE
          auto v = make(Value::Bool);
          v->i = op == 0x88;
          push(std::move(v));
          break;
        }
        case 'J':  // BININT
          if (!need(4)) return false;
          integer(static_cast<std::int32_t>(le(4)));
          break;
        case 'K':  // BININT1
          if (!need(1)) return false;
          integer(static_cast<std::int64_t>(le(1)));
          break;
        case 'M':  // BININT2
          if (!need(2)) return false;
          integer(static_cast<std::int64_t>(le(2)));
          break;
        case 0x8a: {  // LONG1
          if (!need(1)) return false;
          std::size_t n = le(1);
          if (!need(n)) return false;
          if (n <= 8) {
            std::uint64_t u = n ? le(n) : 0;
            if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t(0) << (8 * n);  // sign
            integer(static_cast<std::int64_t>(u));
          } else {
            auto v = make(Value::BigInt);
            v->s.assign(d_.substr(pos_, n));
            pos_ += n;
            push(std::move(v));
          }
          break;
        }
        case 'G': {  // BINFLOAT, big-endian
          if (!need(8)) return false;
          std::uint64_t u = 0;
          for (int k = 0; k < 8; ++k) u = (u << 8) | static_cast<unsigned char>(d_[pos_++]);
          auto v = make(Value::Float);
          std::memcpy(&v->f, &u, 8);
          push(std::move(v));
          break;
        }
        case 'X': if (!string(Value::Str, 4)) return false; break;        // BINUNICODE
        case 0x8c: if (!string(Value::Str, 1)) return false; break;       // SHORT_BINUNICODE
        case 0x8d: if (!string(Value::Str, 8)) return false; break;       // BINUNICODE8
        case 'T': if (!string(Value::Str, 4)) return false; break;        // BINSTRING
        case 'U': if (!string(Value::Str, 1)) return false; break;        // SHORT_BINSTRING
        case 'B': if (!string(Value::Bytes, 4)) return false; break;      // BINBYTES
        case 'C': if (!string(Value::Bytes, 1)) return false; break;      // SHORT_BINBYTES
        case ')': push(make(Value::Tuple)); break;                       // EMPTY_TUPLE
        case ']': push(make(Value::List)); break;                        // EMPTY_LIST
        case '}': push(make(Value::Dict)); break;                        // EMPTY_DICT
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
          std::size_t n = op - 0x84u;
          auto t = make(Value::Tuple);
          t->items.resize(n);
          for (std::size_t k = n; k-- > 0;)
            if (!pop(t->items[k])) return false;
          push(std::move(t));
          break;
        }
        case 't':
        case 'l': {  // TUPLE, LIST
          auto t = make(op == 't' ? Value::Tuple : Value::List);
          if (!popMark(t->items)) return false;
          push(std::move(t));
          break;
        }
        case 'd': {  // DICT
          std::vector<Ref> items;
          if (!popMark(items)) return false;
          if (items.size() % 2) return fail("odd number of dict items");
          auto t = make(Value::Dict);
          for (std::size_t k = 0; k < items.size(); k += 2) t->entries.emplace_back(items[k], items[k + 1]);
          push(std::move(t));
          break;
        }
        case 'q':
        case 'r': {  // BINPUT, LONG_BINPUT
          std::size_t n = op == 'q' ? 1 : 4;
          if (!need(n)) return false;
          std::uint64_t idx = le(n);
          if (!top(a)) return false;
          memo_[idx] = a;
          break;
        }
        case 0x94:  // MEMOIZE
          if (!top(a)) return false;
          memo_[memo_.size()] = a;
          break;
        case 'h':
        case 'j': {  // BINGET, LONG_BINGET
          std::size_t n = op == 'h' ? 1 : 4;
          if (!need(n)) return false;
          auto it = memo_.find(le(n));
          if (it == memo_.end()) return fail("memo entry missing");
          push(it->second);
          break;
        }
        case 'c': {  // GLOBAL
          std::string module, name;
          if (!line(module) || !line(name)) return false;
          if (!global(module + "." + name)) return false;
          break;
        }
        case 0x93:  // STACK_GLOBAL
          if (!pop(b) || !pop(a)) return false;
          if (a->kind != Value::Str || b->kind != Value::Str) return fail("STACK_GLOBAL needs two strings");
          if (!global(a->s + "." + b->s)) return false;
          break;
        case 'Q':  // BINPERSID
          if (!pop(a) || !persistentLoad(a)) return false;
          break;
        case 'R':  // REDUCE
          if (!pop(b) || !pop(a) || !reduce(a, b)) return false;
          break;
        case 'b':  // BUILD: the attributes of an OrderedDict (torch's _metadata)
          if (!pop(b) || !top(a)) return false;
          if (a->kind != Value::Dict) return fail("BUILD on something other than a dict");
          break;
        case 's':  // SETITEM
          if (!pop(b) || !pop(a)) return false;
          {
            Ref d;
            if (!top(d)) return false;
            if (d->kind != Value::Dict) return fail("SETITEM on something other than a dict");
            d->entries.emplace_back(std::move(a), std::move(b));
          }
          break;
        case 'u': {  // SETITEMS
          std::vector<Ref> items;
          if (!popMark(items)) return false;
          if (items.size() % 2) return fail("odd number of dict items");
          Ref d;
          if (!top(d)) return false;
          if (d->kind != Value::Dict) return fail("SETITEMS on something other than a dict");
          for (std::size_t k = 0; k < items.size(); k += 2) d->entries.emplace_back(items[k], items[k + 1]);
          break;
        }
        case 'a':  // APPEND
          if (!pop(b) || !top(a)) return false;
          if (a->kind != Value::List) return fail("APPEND on something other than a list");
          a->items.push_back(std::move(b));
          break;
        case 'e': {  // APPENDS
          std::vector<Ref> items;
          if (!popMark(items) || !top(a)) return false;
          if (a->kind != Value::List) return fail("APPENDS on something other than a list");
          for (auto& it : items) a->items.push_back(std::move(it));
          break;
        }
        default: {
          static const char hex[] = "0123456789abcdef";
          return fail(std::string("unsupported opcode 0x") + hex[op >> 4] + hex[op & 15]);
        }
      }
    }
  }();
  if (!ok) error = error_;
  return ok;
}

bool Unpickler::persistentLoad(const Ref& pid) {
  // ('storage', storage type, key, location, element count[, view metadata])
  const auto& t = pid->items;
  if (pid->kind != Value::Tuple || (t.size() != 5 && t.size() != 6) || t[0]->kind != Value::Str ||
      t[0]->s != "storage")
    return fail("unsupported persistent id");
  if (t[1]->kind != Value::Global) return fail("persistent id without a storage type");
  const StorageType* type = storageType(t[1]->s);
  if (!type) return fail("unsupported storage type " + t[1]->s);
  if (t[2]->kind != Value::Str || t[3]->kind != Value::Str || t[4]->kind != Value::Int || t[4]->i < 0)
    return fail("malformed storage reference");
  if (t.size() == 6 && t[5]->kind != Value::None) return fail("storage views are not supported");
  auto& s = byKey_[t[2]->s];
  if (!s) {
    s = std::make_shared<Storage>();
    s->key = t[2]->s;
    s->dtype = type->dtype;
    s->numel = static_cast<std::uint64_t>(t[4]->i);
    storages.push_back(s);
  } else if (s->dtype != type->dtype || s->numel != static_cast<std::uint64_t>(t[4]->i)) {
    return fail("storage " + quoted(s->key) + " referred to with different types or sizes");
  }
  auto v = make(Value::StorageRef);
  v->storage = s;
  push(std::move(v));
  return true;
}

bool Unpickler::reduce(const Ref& callable, const Ref& args) {
  if (callable->kind != Value::Global) return fail("REDUCE of something that is not a known global");
  if (args->kind != Value::Tuple) return fail("REDUCE without an argument tuple");
  if (callable->s == "collections.OrderedDict") {
    if (!args->items.empty()) return fail("OrderedDict with arguments");
    push(make(Value::Dict));
    return true;
  }
  if (callable->s == "torch._utils._rebuild_tensor_v2") return rebuildTensor(args->items);
  return fail("REDUCE of " + quoted(callable->s));
}

bool Unpickler::rebuildTensor(const std::vector<Ref>& args) {
  // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() < 6 || args.size() > 7) return fail("tensor with unexpected arguments");
  if (args[0]->kind != Value::StorageRef) return fail("tensor without a storage");
  if (args[1]->kind != Value::Int || args[1]->i < 0) return fail("tensor with a bad storage offset");
  const auto& size = args[2]->items;
  const auto& stride = args[3]->items;
  if (args[2]->kind != Value::Tuple || args[3]->kind != Value::Tuple || size.size() != stride.size())
    return fail("tensor with a bad shape");
  if (size.size() > kMaxDims) return fail("tensor with too many dimensions");
  auto t = std::make_shared<Tensor>();
  t->storage = args[0]->storage;
  t->offset = static_cast<std::uint64_t>(args[1]->i);
  std::uint64_t numel = 1, last = t->offset;  // last: index of the farthest element
  for (std::size_t k = 0; k < size.size(); ++k) {
    if (size[k]->kind != Value::Int || stride[k]->kind != Value::Int || size[k]->i < 0 || stride[k]->i < 0)
      return fail("tensor with a bad shape");
    t->shape.push_back(size[k]->i);
    t->stride.push_back(stride[k]->i);
    std::uint64_t reach;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(size[k]->i), numel, &numel) ||
        (size[k]->i > 0 &&
         (__builtin_mul_overflow(static_cast<std::uint64_t>(size[k]->i - 1),
                                 static_cast<std::uint64_t>(stride[k]->i), &reach) ||
          __builtin_add_overflow(last, reach, &last))))
      return fail("tensor size out of range");
  }
  if (numel > 0 && last >= t->storage->numel) return fail("tensor reaches past its storage");
  auto v = make(Value::TensorRef);
  v->tensor = std::move(t);
  push(std::move(v));
  return true;
}

// The state dict's name -> tensor pairs; a repeated name keeps its first
// place and its last value, as a dict does.
bool collectTensors(const Ref& root, std::vector<Tensor>& tensors, std::string& error) {
  if (root->kind != Value::Dict) {
    error = "checkpoint is not a state dict";
    return false;
  }
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [k, v] : root->entries) {
    if (k->kind != Value::Str) {
      error = "checkpoint has a key that is not a string";
      return false;
    }
    if (v->kind != Value::TensorRef) {
      error = "checkpoint entry " + quoted(k->s) + " is not a tensor";
      return false;
    }
    Tensor t = *v->tensor;
    t.name = k->s;
    auto [it, fresh] = index.emplace(k->s, tensors.size());
    if (fresh)
      tensors.push_back(std::move(t));
    else
      tensors[it->second] = std::move(t);
  }
  return true;
}

// ---------------------------------------------------------------------------

bool mulSize(std::uint64_t n, std::size_t elem, std::uint64_t& bytes) {
  return !__builtin_mul_overflow(n, static_cast<std::uint64_t>(elem), &bytes);
}

struct ZipHolder {
  zip_t* z = nullptr;
  ~ZipHolder() {
    if (z) zip_discard(z);
  }
};

struct Buffers {
  std::shared_ptr<const void> base;
  std::vector<std::unique_ptr<unsigned char[]>> owned;
};

bool readZip(std::string_view bytes, Checkpoint& cp, Buffers& mem, std::string& error) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  ZipHolder za;
  if (src) {
    za.z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!za.z) zip_source_free(src);
  }
  if (!za.z) {
    error = std::string("cannot open checkpoint archive: ") + zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return false;
  }
  zip_error_fini(&zerr);

  // The archive holds one folder: <name>/data.pkl and <name>/data/<key>.
  std::string prefix;
  zip_int64_t pickleIndex = -1;
  zip_int64_t count = zip_get_num_entries(za.z, 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    const char* name = zip_get_name(za.z, static_cast<zip_uint64_t>(k), 0);
    if (!name) continue;
    std::string_view n(name);
    std::size_t slash = n.find('/');
    if (slash != std::string_view::npos && n.substr(slash) == "/data.pkl") {
      if (pickleIndex >= 0) {
        error = "checkpoint archive holds more than one data.pkl";
        return false;
      }
      pickleIndex = k;
      prefix.assign(n.substr(0, slash + 1));
    }
  }
  if (pickleIndex < 0) {
    error = "checkpoint archive holds no data.pkl";
    return false;
  }

  // Reads entry `index` (named `what` in errors) into a buffer of its own;
  // `expect` is its required size, UINT64_MAX for any.
  auto readEntry = [&](zip_int64_t index, std::uint64_t expect, const std::string& what,
                       unsigned char*& out, std::uint64_t& size) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.z, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      error = "cannot read checkpoint entry " + what;
      return false;
    }
    if (expect != UINT64_MAX && st.size != expect) {
      error = "checkpoint entry " + what + " holds " + std::to_string(st.size) + " bytes, expected " +
              std::to_string(expect);
      return false;
    }
    // A compressed entry cannot expand beyond deflate's ratio; a stored one
    // cannot exceed the archive.
    if (st.size > bytes.size() && (st.comp_size == st.size || st.size / 1100 > st.comp_size)) {
      error = "checkpoint entry " + what + " claims an impossible size";
      return false;
    }
    mem.owned.emplace_back(new unsigned char[st.size ? st.size : 1]);
    out = mem.owned.back().get();
    zip_file_t* f = zip_fopen_index(za.z, static_cast<zip_uint64_t>(index), 0);
    if (!f) {
      error = "cannot open checkpoint entry " + what + ": " + zip_strerror(za.z);
      return false;
    }
    zip_int64_t got = st.size ? zip_fread(f, out, st.size) : 0;
    std::string ferr = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
      error = "cannot read checkpoint entry " + what + (ferr.empty() ? ": data ends early" : ": " + ferr);
      return false;
    }
    size = st.size;
    return true;
  };

  zip_int64_t order = zip_name_locate(za.z, (prefix + "byteorder").c_str(), 0);
  if (order >= 0) {
    unsigned char* p;
    std::uint64_t n;
    if (!readEntry(order, UINT64_MAX, quoted(prefix + "byteorder"), p, n)) return false;
    std::string_view value(reinterpret_cast<const char*>(p), n);
    if (value != "little") {
      error = "checkpoint byte order " + quoted(value) + " is not supported";
      return false;
    }
  }

  unsigned char* pkl;
  std::uint64_t pklSize;
  if (!readEntry(pickleIndex, UINT64_MAX, quoted(prefix + "data.pkl"), pkl, pklSize)) return false;
  std::string_view pickle(reinterpret_cast<const char*>(pkl), pklSize);
  std::vector<std::shared_ptr<Storage>> storages;
  std::size_t pos = 0;
  if (!unpickleStateDict(pickle, pos, cp.tensors, storages, error)) return false;

  for (auto& s : storages) {
    std::string name = prefix + "data/" + s->key;
    std::string w = quoted(name);
    zip_int64_t idx = zip_name_locate(za.z, name.c_str(), 0);
    std::uint64_t nbytes;
    if (idx < 0) {
      error = "checkpoint archive lacks " + w;
      return false;
    }
    if (!mulSize(s->numel, dtypeSize(s->dtype), nbytes)) {
      error = "storage " + quoted(s->key) + " is too large";
      return false;
    }
    unsigned char* p;
    std::uint64_t n;
    if (!readEntry(idx, nbytes, w, p, n)) return false;
    s->data = p;
  }
  return true;
}

bool readLegacy(std::string_view bytes, Checkpoint& cp, std::string& error) {
  // magic number, protocol version, system info, the state dict, the storage
  // keys, then each storage as an element count and its raw bytes.
  static const unsigned char kMagic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
  std::size_t pos = 0;
  {
    Unpickler u(bytes, pos);
    Ref v;
    if (!u.run(v, error)) return false;
    if (v->kind != Value::BigInt || v->s != std::string_view(reinterpret_cast<const char*>(kMagic), 10)) {
      error = "not a PyTorch checkpoint (bad magic number)";
      return false;
    }
    pos = u.pos();
  }
  {
    Unpickler u(bytes, pos);
    Ref v;
    if (!u.run(v, error)) return false;
    if (v->kind != Value::Int || v->i != 1001) {
      error = "unsupported checkpoint protocol version";
      return false;
    }
    pos = u.pos();
  }
  {
    Unpickler u(bytes, pos);
    Ref v;
    if (!u.run(v, error)) return false;
    bool little = false;
    if (v->kind == Value::Dict)
      for (const auto& [k, x] : v->entries)
        if (k->kind == Value::Str && k->s == "little_endian") little = x->kind == Value::Bool && x->i;
    if (!little) {
      error = "big-endian checkpoints are not supported";
      return false;
    }
    pos = u.pos();
  }
  std::vector<std::shared_ptr<Storage>> storages;
  if (!unpickleStateDict(bytes, pos, cp.tensors, storages, error)) return false;
  std::vector<std::string> keys;
  {
    Unpickler u(bytes, pos);
    Ref v;
    if (!u.run(v, error)) return false;
    if (v->kind != Value::List) {
      error = "checkpoint storage list is malformed";
      return false;
    }
    for (const auto& k : v->items) {
      if (k->kind != Value::Str) {
        error = "checkpoint storage list is malformed";
        return false;
      }
      keys.push_back(k->s);
    }
    pos = u.pos();
  }
  std::unordered_map<std::string, Storage*> byKey;
  for (auto& s : storages) byKey[s->key] = s.get();
  for (const auto& key : keys) {
    if (bytes.size() - pos < 8) {
      error = "checkpoint data ends early";
      return false;
    }
    std::uint64_t n = 0;
    for (int k = 0; k < 8; ++k) n |= std::uint64_t(static_cast<unsigned char>(bytes[pos + k])) << (8 * k);
    pos += 8;
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      error = "checkpoint holds data for unknown storage " + quoted(key);
      return false;
    }
    Storage& s = *it->second;
    std::uint64_t nbytes;
    if (n != s.numel || s.data) {
      error = "checkpoint storage " + quoted(key) + " does not match its reference";
      return false;
    }
    if (!mulSize(n, dtypeSize(s.dtype), nbytes) || nbytes > bytes.size() - pos) {
      error = "checkpoint data ends early";
      return false;
    }
    s.data = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    pos += nbytes;
  }
  for (auto& s : storages)
    if (!s->data) {
      error = "checkpoint lacks the data of storage " + quoted(s->key);
      return false;
    }
  return true;
}

float halfToFloat(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    int e = -1;
    do {
      mant <<= 1;
      ++e;
    } while (!(mant & 0x400));
    bits = sign | (std::uint32_t(112 - e) << 23) | ((mant & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

template <typename Convert>
void copyElements(const Tensor& t, std::size_t elem, float* dst, Convert convert) {
  const unsigned char* base = t.storage->data + t.offset * elem;
  std::uint64_t n = t.numel();
  if (n == 0) return;
  // Row-major contiguous views copy in one run.
  bool contiguous = true;
  std::int64_t expect = 1;
  for (std::size_t k = t.shape.size(); k-- > 0;) {
    if (t.shape[k] != 1 && t.stride[k] != expect) contiguous = false;
    expect *= t.shape[k];
  }
  if (contiguous) {
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = convert(base + i * elem);
    return;
  }
  std::vector<std::int64_t> idx(t.shape.size(), 0);
  std::uint64_t at = 0;  // element offset of idx
  for (std::uint64_t i = 0; i < n; ++i) {
    dst[i] = convert(base + at * elem);
    for (std::size_t k = t.shape.size(); k-- > 0;) {
      if (++idx[k] < t.shape[k]) {
        at += t.stride[k];
        break;
      }
      at -= static_cast<std::uint64_t>(t.stride[k]) * (t.shape[k] - 1);
      idx[k] = 0;
    }
  }
}

}  // namespace

const char* dtypeName(DType t) {
  switch (t) {
    case DType::Float32: return "float32";
    case DType::Float16: return "float16";
    case DType::BFloat16: return "bfloat16";
    case DType::Float64: return "float64";
    case DType::Int64: return "int64";
    case DType::Int32: return "int32";
    case DType::Int16: return "int16";
    case DType::Int8: return "int8";
    case DType::UInt8: return "uint8";
    case DType::Bool: return "bool";
  }
  return "unknown";
}

std::size_t dtypeSize(DType t) {
  switch (t) {
    case DType::Float64:
    case DType::Int64: return 8;
    case DType::Float32:
    case DType::Int32: return 4;
    case DType::Float16:
    case DType::BFloat16:
    case DType::Int16: return 2;
    default: return 1;
  }
}

std::uint64_t Tensor::numel() const {
  std::uint64_t n = 1;
  for (auto s : shape) n *= static_cast<std::uint64_t>(s);
  return n;
}

bool unpickleStateDict(std::string_view data, std::size_t& pos, std::vector<Tensor>& tensors,
                       std::vector<std::shared_ptr<Storage>>& storages, std::string& error) {
  Unpickler u(data, pos);
  Ref root;
  if (!u.run(root, error) || !collectTensors(root, tensors, error)) return false;
  storages = u.storages;
  pos = u.pos();
  return true;
}

bool readCheckpointBytes(std::string_view bytes, Checkpoint& cp, std::string& error) {
  cp.tensors.clear();
  auto mem = std::make_shared<Buffers>();
  bool ok = bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)
                ? readZip(bytes, cp, *mem, error)
                : readLegacy(bytes, cp, error);
  if (!ok) {
    cp.tensors.clear();
    return false;
  }
  mem->base = std::move(cp.memory);
  cp.memory = std::move(mem);
  return true;
}

bool readCheckpoint(const std::string& path, Checkpoint& cp, std::string& error) {
  auto sysError = [&](const char* op) {
    std::string cause = std::strerror(errno);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    error = std::string(op) + " " + path + ": " + cause;
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open");
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    sysError("read");
    ::close(fd);
    return false;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* p = nullptr;
  if (size > 0) {
    p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      sysError("read");
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  std::shared_ptr<const void> mapping(p, [size](const void* q) {
    if (q) ::munmap(const_cast<void*>(q), size);
  });
  cp.memory = mapping;
  if (!readCheckpointBytes(std::string_view(static_cast<const char*>(p), size), cp, error)) {
    cp.memory.reset();
    return false;
  }
  return true;
}

bool copyAsFloat(const Tensor& t, float* dst, std::string& error) {
  switch (t.storage->dtype) {
    case DType::Float32:
      copyElements(t, 4, dst, [](const unsigned char* p) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
      });
      return true;
    case DType::Float16:
      copyElements(t, 2, dst, [](const unsigned char* p) { return halfToFloat(std::uint16_t(p[0] | (p[1] << 8))); });
      return true;
    case DType::BFloat16:
      copyElements(t, 2, dst, [](const unsigned char* p) {
        std::uint32_t bits = std::uint32_t(p[0] | (p[1] << 8)) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      });
      return true;
    default:
      error = std::string("tensor of type ") + dtypeName(t.storage->dtype) + " cannot be read as float32";
      return false;
  }
}

}  // namespace ostrel::encoder::store
