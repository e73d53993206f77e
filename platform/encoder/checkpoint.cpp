/*
 * Reads PyTorch checkpoints into tensors that point at raw storage bytes, and converts float
 * tensors to float32. Two input forms are handled: a zip archive, or several pickles one after
 * another. A restricted unpickler rebuilds only what a state dict needs: ordered dicts, tensor
 * rebuilds and typed storages found through persistent ids, all charged against a memory budget.
 * readCheckpoint maps the file and hands its bytes to readCheckpointBytes, which picks the archive
 * or the legacy reader; both run readStateDict and then attach each storage's data, either read
 * into owned buffers from the archive or pointing straight into the input. The checkpoint's memory
 * handle keeps the mapping and those buffers alive as long as it is held.
 */
#include "platform/encoder/checkpoint.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "platform/encoder/store_internal.h"

namespace ostrel::encoder::store {
namespace {

// ---------------------------------------------------------------------------
// The restricted unpickler. It knows the opcodes that torch.save emits for a
// state dict and the few globals such a pickle names; anything else stops it.
// Every length is checked against the bytes that remain, and nothing found in
// the data is ever called or imported.
//
// Memory stays a small multiple of the input: a value is one word, texts are
// views into the input, and every table below is charged against a budget of
// kBudgetPerByte bytes per input byte (plus kBudgetFloor). A pickle that needs
// more holds no state dict; it stops there, long before memory runs short.

constexpr std::size_t kBudgetPerByte = 16;
// With a 1 MiB input the tables may hold 16 MiB plus this floor, 17 MiB in all.
constexpr std::size_t kBudgetFloor = std::size_t(1) << 20;
// rebuildTensor refuses tensors with more dimensions than this, which bounds the size and stride
// tuples it walks.
constexpr std::size_t kMaxDims = 16;

// Maps a storage global's qualified name to the element type its data holds.
struct StorageType {
  const char* name;
  DType dtype;
};
// The order here fixes each storage type's global id: entry i has id kFirstStorageType + i.
constexpr StorageType kStorageTypes[] = {
    {"torch.FloatStorage", DType::Float32}, {"torch.HalfStorage", DType::Float16},
    {"torch.BFloat16Storage", DType::BFloat16}, {"torch.DoubleStorage", DType::Float64},
    {"torch.LongStorage", DType::Int64},    {"torch.IntStorage", DType::Int32},
    {"torch.ShortStorage", DType::Int16},   {"torch.CharStorage", DType::Int8},
    {"torch.ByteStorage", DType::UInt8},    {"torch.BoolStorage", DType::Bool},
};

// The globals a state dict names: these two, then the storage types.
constexpr std::size_t kOrderedDict = 0, kRebuildTensor = 1, kFirstStorageType = 2;
// Twelve ids in all: the two callable globals and the ten storage types.
constexpr std::size_t kGlobalCount = kFirstStorageType + std::size(kStorageTypes);

// Inverse of findGlobal; `id` must be below kGlobalCount, since ids from 2 up index kStorageTypes
// directly.
std::string_view globalName(std::size_t id) {
  if (id == kOrderedDict) return "collections.OrderedDict";
  if (id == kRebuildTensor) return "torch._utils._rebuild_tensor_v2";
  return kStorageTypes[id - kFirstStorageType].name;
}

// Linear search over the twelve names; on a miss `id` is left equal to kGlobalCount and false is
// returned.
bool findGlobal(std::string_view name, std::size_t& id) {
  for (id = 0; id < kGlobalCount; ++id)
    if (globalName(id) == name) return true;
  return false;
}

// Renders `s` for error messages. It wraps the text in double quotes, backslash-escapes quotes and
// backslashes, and writes control and non-ASCII bytes as \xNN. A newline becomes \x0a, so the
// message stays one printable line.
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

// Fifteen kinds, 0 to 14, so each fits in the 4 tag bits of a Val; Unset marks memo slots never
// written.
enum class Kind : std::uint8_t {
  None, Bool, Int, WideInt, Float, Str, Bytes, BigInt, Tuple, List, Dict, Global, StorageRef, TensorRef, Unset
};

// One value in one word: its kind in the low 4 bits, above them the value
// itself (Bool, an Int of 60 bits, a Global's id) or an index into one of the
// unpickler's tables (texts, wide integers, containers, storages, tensors).
// A Float keeps no value: nothing in a state dict reads one.
class Val {
 public:
  Val() = default;
  // The payload is shifted up 4 bits, so any bits above the low 60 are lost; callers keep indices
  // and small ints within that range.
  Val(Kind kind, std::uint64_t payload) : w_(payload << 4 | static_cast<std::uint64_t>(kind)) {}
  // True for the 60-bit two's complement range, -2^59 up to 2^59 - 1, which survives the shift in
  // small() and the shift back in smallInt().
  static bool fitsSmall(std::int64_t x) { return x >= -(std::int64_t(1) << 59) && x < (std::int64_t(1) << 59); }
  static Val small(std::int64_t x) { return Val(Kind::Int, static_cast<std::uint64_t>(x)); }
  Kind kind() const { return static_cast<Kind>(w_ & 15); }
  std::uint64_t index() const { return w_ >> 4; }
  // An arithmetic shift restores the sign: small(-1) stores all ones above the tag for Int (2),
  // and shifting right by 4 gives -1 again.
  std::int64_t smallInt() const { return static_cast<std::int64_t>(w_) >> 4; }

 private:
  // All zero bits: kind None, payload 0.
  std::uint64_t w_ = 0;  // None
};

// Executes one pickle's opcodes against a value stack, a mark stack and a memo, building
// containers as boxes of Vals. Storages and tensors met along the way are recorded in its own
// tables, and each Val it hands out indexes those tables, so a Val means something only together
// with the Unpickler that made it.
class Unpickler {
 public:
  // `inputSize`: the bytes of the checkpoint that holds the pickle.
  Unpickler(std::string_view data, std::size_t pos, std::size_t inputSize)
      : d_(data), pos_(pos), budget_(kBudgetPerByte * inputSize + kBudgetFloor) {
    // Box 0 is never filled, so every empty tuple can be Val(Tuple, 0) without a new box.
    boxes_.emplace_back();  // box 0: the empty tuple, shared by every ")"
  }
  // Not copyable: Vals index its tables, and items() hands out references into them.
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;

  // Reads one pickle up to its STOP. The result stays owned by this object.
  bool run(Val& result, std::string& error);
  // Just past the STOP of the pickle last run, which lets pickles be read back to back.
  std::size_t pos() const { return pos_; }

  // The state dict's name -> tensor pairs; a repeated name keeps its first
  // place and its last value, as a dict does.
  bool stateDict(Val root, std::vector<Tensor>& tensors, std::string& error);

  // What a value holds; each only for values of the matching kinds.
  std::string_view text(Val v) const { return texts_[v.index()]; }  // Str, Bytes, BigInt
  // Dict boxes hold keys and values alternately and have an even count, since DICT, SETITEM and
  // SETITEMS each refuse odd numbers.
  const std::vector<Val>& items(Val v) const { return boxes_[v.index()]; }  // Tuple, List, Dict (k, v, k, v, ...)
  bool isInt(Val v) const { return v.kind() == Kind::Int || v.kind() == Kind::WideInt; }
  // A WideInt's payload indexes wide_, which holds the full 64-bit values that did not fit in 60
  // bits.
  std::int64_t intOf(Val v) const { return v.kind() == Kind::Int ? v.smallInt() : wide_[v.index()]; }

  // Storages met through persistent ids, in order of first appearance.
  std::vector<std::shared_ptr<Storage>> storages;

 private:
  // A tensor: its storage, offset, and the tuples of its size and stride.
  struct TensorRec {
    // Index into `storages`.
    std::size_t storage;
    std::uint64_t offset;
    // Tuple Vals, checked by rebuildTensor to hold non-negative integers of equal length.
    Val size, stride;
  };

  // Prefixes the byte offset of the opcode being run, so errors point at the failing instruction.
  bool fail(std::string msg) {
    error_ = "invalid checkpoint pickle at byte " + std::to_string(opStart_) + ": " + std::move(msg);
    return false;
  }
  bool tooLarge() { return fail("too many values for a state dict of this size"); }
  // The bytes the tables hold now.
  std::size_t used() const {
    // Sums the element sizes of every table, plus the separately counted box buffers and the
    // storage and tensor charges; deque and hash-map overheads are not counted.
    return sizeof(Val) * (stack_.size() + memo_.size()) + sizeof(std::size_t) * marks_.size() +
           sizeof(std::int64_t) * wide_.size() + sizeof(std::string_view) * texts_.size() +
           sizeof(std::vector<Val>) * boxes_.size() + boxBytes_ + sizeof(TensorRec) * tensors_.size() + extraBytes_;
  }
  // Written as used() <= budget_ - bytes so the sum cannot overflow: with budget_ 100 and used()
  // 90, 10 bytes fit and 11 do not.
  bool affords(std::size_t bytes) const { return bytes <= budget_ && used() <= budget_ - bytes; }
  // What the heap takes for a buffer of `n` values: its header and rounding.
  static std::size_t heapBytes(std::size_t n) {
    // Adds an 8-byte header and rounds down to 16 bytes, with a minimum of 32: 3 Vals give (24 +
    // 23) & ~15 = 32, and 10 Vals give (80 + 23) & ~15 = 96.
    return n ? std::max<std::size_t>(32, (n * sizeof(Val) + 23) & ~std::size_t(15)) : 0;
  }
  // Room for `extra` more items in `box`; charges the buffer that growing it
  // allocates while the old one still exists.
  bool grow(std::vector<Val>& box, std::size_t extra) {
    std::size_t need = box.size() + extra;
    if (need <= box.capacity()) return true;
    // Doubles like a typical vector, but reserves explicitly so the capacity charged is the one
    // requested.
    std::size_t cap = std::max(need, 2 * box.capacity());
    // The first test keeps cap * sizeof(Val) within size_t before heapBytes multiplies it.
    if (cap > budget_ / sizeof(Val) || !affords(heapBytes(cap))) return tooLarge();
    // Only the growth is added: once reserve frees the old buffer, its charge is replaced by the
    // new one's.
    boxBytes_ += heapBytes(cap) - heapBytes(box.capacity());
    box.reserve(cap);
    return true;
  }
  bool need(std::size_t n) {
    // Written as a subtraction so it cannot wrap, as long as pos_ stays within the data, which
    // each step keeps.
    if (d_.size() - pos_ < n) return fail("data ends early");
    return true;
  }
  // Reads n bytes little-endian at pos_ and advances past them; callers call need(n) first and
  // keep n at most 8.
  std::uint64_t le(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t(static_cast<unsigned char>(d_[pos_ + k])) << (8 * k);
    pos_ += n;
    return v;
  }
  void push(Val v) { stack_.push_back(v); }
  // Items at or below the newest mark belong to an outer level; pop and top refuse to reach them.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  bool pop(Val& v) {
    if (stack_.size() <= floor()) return fail("stack underflow");
    v = stack_.back();
    stack_.pop_back();
    return true;
  }
  bool top(Val& v) {
    if (stack_.size() <= floor()) return fail("stack underflow");
    v = stack_.back();
    return true;
  }
  // Appends the items above the newest mark to `box` and removes them and
  // the mark from the stack.
  bool popMark(std::vector<Val>& box) {
    if (marks_.empty()) return fail("no mark on the stack");
    std::size_t m = marks_.back();
    // Charged before copying, so a refused growth leaves the stack and the mark untouched.
    if (!grow(box, stack_.size() - m)) return false;
    box.insert(box.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    marks_.pop_back();
    stack_.resize(m);
    return true;
  }
  // The value just below the newest mark, which SETITEMS and APPENDS fill.
  bool belowMark(Val& v) {
    // Callers have checked that a mark exists. The target must sit above any older mark; with a
    // single mark at 0 there is nothing below it, and this fails.
    std::size_t m = marks_.back();
    if (m <= (marks_.size() > 1 ? marks_[marks_.size() - 2] : 0)) return fail("stack underflow");
    v = stack_[m - 1];
    return true;
  }
  // A new tuple, list or dict of the items above the newest mark.
  bool containerFromMark(Kind kind) {
    if (marks_.empty()) return fail("no mark on the stack");
    // An empty TUPLE reuses box 0 instead of allocating one.
    if (kind == Kind::Tuple && stack_.size() == marks_.back()) {
      marks_.pop_back();
      push(Val(Kind::Tuple, 0));
      return true;
    }
    boxes_.emplace_back();
    if (!popMark(boxes_.back())) return false;
    if (kind == Kind::Dict && boxes_.back().size() % 2) return fail("odd number of dict items");
    push(Val(kind, boxes_.size() - 1));
    return true;
  }
  Val newBox(Kind kind) {
    boxes_.emplace_back();
    return Val(kind, boxes_.size() - 1);
  }
  // `lenBytes` is the width of the little-endian length prefix: 1, 4 or 8. The text is a view into
  // the input, so it lives only as long as the data does.
  bool string(Kind kind, std::size_t lenBytes) {
    if (!need(lenBytes)) return false;
    std::uint64_t n = le(lenBytes);
    // Compared against the bytes remaining, not as pos_ + n, so an 8-byte length near 2^64 cannot
    // wrap.
    if (n > d_.size() - pos_) return fail("string longer than the data");
    texts_.push_back(d_.substr(pos_, n));
    pos_ += n;
    push(Val(kind, texts_.size() - 1));
    return true;
  }
  // Values beyond 60 bits go to wide_: 2^60 becomes a WideInt, while 2^58 stays inline.
  void integer(std::int64_t x) {
    if (Val::fitsSmall(x)) return push(Val::small(x));
    wide_.push_back(x);
    push(Val(Kind::WideInt, wide_.size() - 1));
  }
  // Text up to the next LF, used for the GLOBAL opcode's module and name lines; the LF itself is
  // consumed.
  bool line(std::string_view& out) {
    std::size_t end = d_.find('\n', pos_);
    if (end == std::string_view::npos) return fail("data ends early");
    out = d_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // Accepts only names from the fixed list; the result is an id, and nothing is looked up or
  // imported.
  bool global(std::string_view module, std::string_view name) {
    std::string full;
    full.reserve(module.size() + 1 + name.size());
    ((full += module) += '.') += name;
    std::size_t id;
    if (!findGlobal(full, id)) return fail("refers to " + quoted(full) + ", which a state dict does not need");
    push(Val(Kind::Global, id));
    return true;
  }
  bool memoPut(std::uint64_t idx, Val v) {
    if (idx >= memo_.size()) {
      // A LONG_BINPUT index can reach 2^32 - 1, and memo_ is resized to match, so the slots added
      // are charged first. Indices beyond budget_ / sizeof(Val) fail before that multiplication.
      if (idx >= budget_ / sizeof(Val) || !affords((idx + 1 - memo_.size()) * sizeof(Val))) return tooLarge();
      memo_.resize(idx + 1, Val(Kind::Unset, 0));
    }
    // memoCount_ counts distinct filled slots, which MEMOIZE uses as its next index; rewriting a
    // slot does not advance it.
    if (memo_[idx].kind() == Kind::Unset) ++memoCount_;
    memo_[idx] = v;
    return true;
  }
  bool persistentLoad(Val pid);
  bool reduce(Val callable, Val args);
  bool rebuildTensor(const std::vector<Val>& args);

  std::string_view d_;
  std::size_t pos_;
  std::size_t opStart_ = 0;
  std::size_t budget_;
  std::string error_;
  // Deques keep references to their elements valid as they grow, which items() and the box
  // references taken during opcodes rely on.
  std::deque<Val> stack_;
  std::deque<std::size_t> marks_;
  std::deque<Val> memo_;  // by index; Unset where nothing was put
  std::size_t memoCount_ = 0;
  std::deque<std::string_view> texts_;
  std::deque<std::int64_t> wide_;
  std::deque<std::vector<Val>> boxes_;
  std::size_t boxBytes_ = 0;  // the boxes' buffers
  std::deque<TensorRec> tensors_;
  // The keys are views of the pickle's bytes, so a storage met twice is found again without
  // copying its key.
  std::unordered_map<std::string_view, std::size_t> byKey_;  // storage key -> index in `storages`
  std::size_t extraBytes_ = 0;  // storages and their index
};

// Runs opcodes until STOP inside a lambda, so every early return funnels into one place that
// copies error_ out.
bool Unpickler::run(Val& result, std::string& error) {
  bool ok = [&] {
    for (;;) {
      opStart_ = pos_;
      // Checked before each opcode, which also covers growth that is not charged on the way, such
      // as pushes onto the stack or new texts.
      if (used() > budget_) return tooLarge();
      if (!need(1)) return false;
      unsigned char op = static_cast<unsigned char>(d_[pos_++]);
      Val a, b;
      switch (op) {
        case 0x80:  // PROTO
          if (!need(1)) return false;
          // Protocols above 5 are refused; the version is otherwise ignored, since each opcode is
          // checked by itself.
          if (le(1) > 5) return fail("unsupported pickle protocol");
          break;
        case 0x95:  // FRAME
          if (!need(8)) return false;
          // The frame length is skipped: frames only group opcodes, and the reader walks through
          // them as one stream.
          le(8);
          break;
        case '.':  // STOP
          // The result is the top item; anything else on the stack is left behind.
          return pop(result);
        case '(':  // MARK
          marks_.push_back(stack_.size());
          break;
        case '0':  // POP
          if (!pop(a)) return false;
          break;
        case '1':  // POP_MARK
          if (marks_.empty()) return fail("no mark on the stack");
          // Discards everything above the newest mark, together with the mark.
          stack_.resize(marks_.back());
          marks_.pop_back();
          break;
        case '2':  // DUP
          if (!top(a)) return false;
          push(a);
          break;
        case 'N': push(Val()); break;
        case 0x88:
        case 0x89: push(Val(Kind::Bool, op == 0x88)); break;  // NEWTRUE, NEWFALSE
        case 'J':  // BININT
          if (!need(4)) return false;
          // Sign-extends the 4-byte value, so the bytes ff ff ff ff give -1.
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
          // LONG1 is little-endian two's complement. Up to 8 bytes become an int, sign-extended
          // from the high bit of the last byte: the one byte 0x80 gives -128, while 0x80 0x00
          // gives 128. Zero bytes give 0.
          if (n <= 8) {
            std::uint64_t u = n ? le(n) : 0;
            if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t(0) << (8 * n);  // sign
            integer(static_cast<std::int64_t>(u));
          } else {
            // Longer integers are kept as their raw bytes, which readLegacy's magic number check
            // compares.
            texts_.push_back(d_.substr(pos_, n));
            pos_ += n;
            push(Val(Kind::BigInt, texts_.size() - 1));
          }
          break;
        }
        case 'G':  // BINFLOAT
          if (!need(8)) return false;
          // The 8 bytes of a float are skipped unread.
          pos_ += 8;
          push(Val(Kind::Float, 0));
          break;
        case 'X': if (!string(Kind::Str, 4)) return false; break;        // BINUNICODE
        case 0x8c: if (!string(Kind::Str, 1)) return false; break;       // SHORT_BINUNICODE
        case 0x8d: if (!string(Kind::Str, 8)) return false; break;       // BINUNICODE8
        // The older BINSTRING and SHORT_BINSTRING are read like their unicode counterparts, as
        // Str.
        case 'T': if (!string(Kind::Str, 4)) return false; break;        // BINSTRING
        case 'U': if (!string(Kind::Str, 1)) return false; break;        // SHORT_BINSTRING
        case 'B': if (!string(Kind::Bytes, 4)) return false; break;      // BINBYTES
        case 'C': if (!string(Kind::Bytes, 1)) return false; break;      // SHORT_BINBYTES
        case ')': push(Val(Kind::Tuple, 0)); break;                     // EMPTY_TUPLE
        case ']': push(newBox(Kind::List)); break;                      // EMPTY_LIST
        case '}': push(newBox(Kind::Dict)); break;                      // EMPTY_DICT
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
          // 0x85, 0x86 and 0x87 take 1, 2 and 3 items.
          std::size_t n = op - 0x84u;
          // Items below the newest mark are off limits here, as they are for pop.
          if (stack_.size() < floor() + n) return fail("stack underflow");
          Val t = newBox(Kind::Tuple);
          std::vector<Val>& box = boxes_.back();
          if (!grow(box, n)) return false;
          // The box reference stays valid after newBox because boxes_ is a deque; the items keep
          // their stack order.
          box.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          push(t);
          break;
        }
        case 't': if (!containerFromMark(Kind::Tuple)) return false; break;  // TUPLE
        case 'l': if (!containerFromMark(Kind::List)) return false; break;   // LIST
        case 'd': if (!containerFromMark(Kind::Dict)) return false; break;   // DICT
        case 'q':
        case 'r': {  // BINPUT, LONG_BINPUT
          std::size_t n = op == 'q' ? 1 : 4;
          if (!need(n)) return false;
          // Stores the top item without popping it, at an index the pickle chooses.
          std::uint64_t idx = le(n);
          if (!top(a) || !memoPut(idx, a)) return false;
          break;
        }
        case 0x94:  // MEMOIZE
          // MEMOIZE stores at the next free index, as counted by memoCount_.
          if (!top(a) || !memoPut(memoCount_, a)) return false;
          break;
        case 'h':
        case 'j': {  // BINGET, LONG_BINGET
          std::size_t n = op == 'h' ? 1 : 4;
          if (!need(n)) return false;
          std::uint64_t idx = le(n);
          // Unset slots, which are gaps left by a higher BINPUT, count as missing.
          if (idx >= memo_.size() || memo_[idx].kind() == Kind::Unset) return fail("memo entry missing");
          push(memo_[idx]);
          break;
        }
        case 'c': {  // GLOBAL
          std::string_view module, name;
          if (!line(module) || !line(name) || !global(module, name)) return false;
          break;
        }
        case 0x93:  // STACK_GLOBAL
          // The name is on top, with the module below it.
          if (!pop(b) || !pop(a)) return false;
          if (a.kind() != Kind::Str || b.kind() != Kind::Str) return fail("STACK_GLOBAL needs two strings");
          if (!global(text(a), text(b))) return false;
          break;
        case 'Q':  // BINPERSID
          // Replaces the persistent id with a StorageRef.
          if (!pop(a) || !persistentLoad(a)) return false;
          break;
        case 'R':  // REDUCE
          if (!pop(b) || !pop(a) || !reduce(a, b)) return false;
          break;
        case 'b':  // BUILD: the attributes of an OrderedDict (torch's _metadata)
          // The state given to BUILD is popped and dropped; the dict it would fill stays on the
          // stack unchanged.
          if (!pop(b) || !top(a)) return false;
          if (a.kind() != Kind::Dict) return fail("BUILD on something other than a dict");
          break;
        case 's':  // SETITEM
          if (!pop(b) || !pop(a)) return false;
          {
            Val d;
            if (!top(d)) return false;
            if (d.kind() != Kind::Dict) return fail("SETITEM on something other than a dict");
            // Appends the pair even when the key is already there; stateDict later lets the last
            // value win.
            std::vector<Val>& box = boxes_[d.index()];
            if (!grow(box, 2)) return false;
            box.push_back(a);
            box.push_back(b);
          }
          break;
        case 'u': {  // SETITEMS
          if (marks_.empty()) return fail("no mark on the stack");
          // Checks the parity of the items above the mark before touching the dict, so a lone key
          // fails without partial effect.
          if ((stack_.size() - marks_.back()) % 2) return fail("odd number of dict items");
          Val d;
          if (!belowMark(d)) return false;
          if (d.kind() != Kind::Dict) return fail("SETITEMS on something other than a dict");
          if (!popMark(boxes_[d.index()])) return false;
          break;
        }
        case 'a':  // APPEND
          if (!pop(b) || !top(a)) return false;
          if (a.kind() != Kind::List) return fail("APPEND on something other than a list");
          // Charged before the push, like every box growth.
          if (!grow(boxes_[a.index()], 1)) return false;
          boxes_[a.index()].push_back(b);
          break;
        case 'e': {  // APPENDS
          if (marks_.empty()) return fail("no mark on the stack");
          Val l;
          if (!belowMark(l)) return false;
          if (l.kind() != Kind::List) return fail("APPENDS on something other than a list");
          if (!popMark(boxes_[l.index()])) return false;
          break;
        }
        default: {
          static const char hex[] = "0123456789abcdef";
          // Any opcode not handled above, such as NEWOBJ or INST, ends the run, with its byte
          // named in two hex digits.
          return fail(std::string("unsupported opcode 0x") + hex[op >> 4] + hex[op & 15]);
        }
      }
    }
  }();
  // `error` is written only on failure.
  if (!ok) error = error_;
  return ok;
}

// Accepts only the tuple form that torch writes for a storage; its type must be one of the storage
// globals, not one of the two callables.
bool Unpickler::persistentLoad(Val pid) {
  // ('storage', storage type, key, location, element count[, view metadata])
  if (pid.kind() != Kind::Tuple) return fail("unsupported persistent id");
  const std::vector<Val>& t = items(pid);
  if ((t.size() != 5 && t.size() != 6) || t[0].kind() != Kind::Str || text(t[0]) != "storage")
    return fail("unsupported persistent id");
  if (t[1].kind() != Kind::Global) return fail("persistent id without a storage type");
  if (t[1].index() < kFirstStorageType)
    return fail("unsupported storage type " + std::string(globalName(t[1].index())));
  const StorageType& type = kStorageTypes[t[1].index() - kFirstStorageType];
  if (t[2].kind() != Kind::Str || t[3].kind() != Kind::Str || !isInt(t[4]) || intOf(t[4]) < 0)
    return fail("malformed storage reference");
  // A sixth element is allowed only as None.
  if (t.size() == 6 && t[5].kind() != Kind::None) return fail("storage views are not supported");
  std::string_view key = text(t[2]);
  auto numel = static_cast<std::uint64_t>(intOf(t[4]));
  // A storage referenced again must agree in type and element count; each distinct key yields one
  // Storage, kept in order of first appearance.
  auto found = byKey_.find(key);
  if (found == byKey_.end()) {
    // The storage, its index entry and shared_ptr's control block.
    std::size_t cost = sizeof(Storage) + 2 * key.size() + 128;
    if (!affords(cost)) return tooLarge();
    extraBytes_ += cost;
    auto s = std::make_shared<Storage>();
    s->key.assign(key);
    s->dtype = type.dtype;
    s->numel = numel;
    found = byKey_.emplace(key, storages.size()).first;
    storages.push_back(std::move(s));
  } else if (const Storage& s = *storages[found->second]; s.dtype != type.dtype || s.numel != numel) {
    return fail("storage " + quoted(s.key) + " referred to with different types or sizes");
  }
  // The StorageRef's payload is the storage's index in `storages`.
  push(Val(Kind::StorageRef, found->second));
  return true;
}

bool Unpickler::reduce(Val callable, Val args) {
  // Only two callables can be reduced: OrderedDict() with no arguments gives an empty dict, and
  // _rebuild_tensor_v2 gives a tensor. Reducing a storage type fails.
  if (callable.kind() != Kind::Global) return fail("REDUCE of something that is not a known global");
  if (args.kind() != Kind::Tuple) return fail("REDUCE without an argument tuple");
  if (callable.index() == kOrderedDict) {
    if (!items(args).empty()) return fail("OrderedDict with arguments");
    push(newBox(Kind::Dict));
    return true;
  }
  if (callable.index() == kRebuildTensor) return rebuildTensor(items(args));
  return fail("REDUCE of " + quoted(globalName(callable.index())));
}

bool Unpickler::rebuildTensor(const std::vector<Val>& args) {
  // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() < 6 || args.size() > 7) return fail("tensor with unexpected arguments");
  if (args[0].kind() != Kind::StorageRef) return fail("tensor without a storage");
  if (!isInt(args[1]) || intOf(args[1]) < 0) return fail("tensor with a bad storage offset");
  if (args[2].kind() != Kind::Tuple || args[3].kind() != Kind::Tuple) return fail("tensor with a bad shape");
  const std::vector<Val>& size = items(args[2]);
  const std::vector<Val>& stride = items(args[3]);
  if (size.size() != stride.size()) return fail("tensor with a bad shape");
  if (size.size() > kMaxDims) return fail("tensor with too many dimensions");
  const Storage& storage = *storages[args[0].index()];
  auto offset = static_cast<std::uint64_t>(intOf(args[1]));
  // Computes the element count and the highest element index the view reaches, which is offset
  // plus the sum of (size - 1) * stride. Size (2, 3), stride (3, 1) and offset 4 give numel 6 and
  // last 4 + 3 + 2 = 9, so the storage needs at least 10 elements.
  std::uint64_t numel = 1, last = offset;  // last: index of the farthest element
  for (std::size_t k = 0; k < size.size(); ++k) {
    if (!isInt(size[k]) || !isInt(stride[k]) || intOf(size[k]) < 0 || intOf(stride[k]) < 0)
      return fail("tensor with a bad shape");
    auto n = static_cast<std::uint64_t>(intOf(size[k])), step = static_cast<std::uint64_t>(intOf(stride[k]));
    std::uint64_t reach;
    // Any overflow fails; a zero-sized dimension makes numel 0 and adds no reach.
    if (__builtin_mul_overflow(n, numel, &numel) ||
        (n > 0 && (__builtin_mul_overflow(n - 1, step, &reach) || __builtin_add_overflow(last, reach, &last))))
      return fail("tensor size out of range");
  }
  // Empty tensors read no storage elements, so the bound is skipped for them.
  if (numel > 0 && last >= storage.numel) return fail("tensor reaches past its storage");
  tensors_.push_back({args[0].index(), offset, args[2], args[3]});
  push(Val(Kind::TensorRef, tensors_.size() - 1));
  return true;
}

// Walks the root dict's pairs in order, requiring string keys and tensor values.
bool Unpickler::stateDict(Val root, std::vector<Tensor>& tensors, std::string& error) {
  if (root.kind() != Kind::Dict) {
    error = "checkpoint is not a state dict";
    return false;
  }
  const std::vector<Val>& entries = items(root);
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t k = 0; k < entries.size(); k += 2) {
    Val key = entries[k], value = entries[k + 1];
    if (key.kind() != Kind::Str) {
      error = "checkpoint has a key that is not a string";
      return false;
    }
    std::string_view name = text(key);
    if (value.kind() != Kind::TensorRef) {
      error = "checkpoint entry " + quoted(name) + " is not a tensor";
      return false;
    }
    const TensorRec& rec = tensors_[value.index()];
    const std::vector<Val>& size = items(rec.size);
    const std::vector<Val>& stride = items(rec.stride);
    // A name seen before keeps its slot in `tensors`; the fields below then overwrite it, so the
    // last value wins.
    auto [it, fresh] = index.emplace(name, tensors.size());
    if (fresh) {
      // The tensor, its name, its dimensions and its index entry.
      std::size_t cost = sizeof(Tensor) + name.size() + 2 * sizeof(std::int64_t) * size.size() + 128;
      if (!affords(cost)) {
        error = "checkpoint holds more tensors than a state dict of its size";
        return false;
      }
      extraBytes_ += cost;
      tensors.emplace_back();
      tensors.back().name.assign(name);
    }
    Tensor& t = tensors[it->second];
    // Shares the Storage; its data pointer is filled in by the caller after the pickle has been
    // read.
    t.storage = storages[rec.storage];
    t.offset = rec.offset;
    t.shape.clear();
    t.stride.clear();
    for (std::size_t d = 0; d < size.size(); ++d) {
      t.shape.push_back(intOf(size[d]));
      t.stride.push_back(intOf(stride[d]));
    }
  }
  return true;
}

// The state dict pickled at `pos` of `data` (advanced past its STOP), read
// within the budget of a checkpoint of `inputSize` bytes.
bool readStateDict(std::string_view data, std::size_t& pos, std::size_t inputSize, std::vector<Tensor>& tensors,
                   std::vector<std::shared_ptr<Storage>>& storages, std::string& error) {
  // A fresh Unpickler per pickle, so the memo, the tables and the budget start empty.
  Unpickler u(data, pos, inputSize);
  Val root;
  if (!u.run(root, error) || !u.stateDict(root, tensors, error)) return false;
  // The storages are moved out, and the tensors hold their own shared references; the Unpickler
  // and its tables are gone once this returns.
  storages = std::move(u.storages);
  pos = u.pos();
  return true;
}

// ---------------------------------------------------------------------------

bool mulSize(std::uint64_t n, std::size_t elem, std::uint64_t& bytes) {
  // False when n times the element size overflows 64 bits.
  return !__builtin_mul_overflow(n, static_cast<std::uint64_t>(elem), &bytes);
}

// Lower limit on data.pkl's size, which applies to archives smaller than 1 MiB.
constexpr std::uint64_t kPickleFloor = std::uint64_t(1) << 20;
constexpr std::uint64_t kInflatePerByte = 16;
// With a 100 MiB archive, all inflated entries together may total 1600 MiB plus this 64 MiB.
constexpr std::uint64_t kInflateFloor = std::uint64_t(64) << 20;

// Closes the archive on every return; zip_discard drops it without writing anything back.
struct ZipHolder {
  zip_t* z = nullptr;
  ~ZipHolder() {
    if (z) zip_discard(z);
  }
};

// `base` keeps the input memory alive for views into it, and `owned` holds the archive entries
// read out, which storages point into.
struct Buffers {
  std::shared_ptr<const void> base;
  std::vector<std::unique_ptr<unsigned char[]>> owned;
};

bool readZip(std::string_view bytes, Checkpoint& cp, Buffers& mem, std::string& error) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The source wraps the input without copying it and, with 0 for freep, does not free it.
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
    // Splits at the first slash, so only <name>/data.pkl directly under one top folder matches; a
    // deeper a/b/data.pkl does not.
    if (slash != std::string_view::npos && n.substr(slash) == "/data.pkl") {
      if (pickleIndex >= 0) {
        error = "checkpoint archive holds more than one data.pkl";
        return false;
      }
      pickleIndex = k;
      // The prefix keeps its slash: "model/" for "model/data.pkl".
      prefix.assign(n.substr(0, slash + 1));
    }
  }
  if (pickleIndex < 0) {
    error = "checkpoint archive holds no data.pkl";
    return false;
  }

  // Torch stores its entries uncompressed. Deflated ones may together inflate
  // to kInflatePerByte times the archive (plus kInflateFloor): far beyond
  // that, an entry holds no weights that a real model could have.
  std::uint64_t inflateLeft = kInflatePerByte * static_cast<std::uint64_t>(bytes.size()) + kInflateFloor;

  // Reads entry `index` (named `what` in errors) into a buffer of its own;
  // `expect` is its required size, UINT64_MAX for any, and `limit` the most
  // that a state dict's pickle may hold.
  auto readEntry = [&](zip_int64_t index, std::uint64_t expect, std::uint64_t limit, const std::string& what,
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
    if (st.size > limit) {
      error = "checkpoint entry " + what + " is too large for a state dict: " + std::to_string(st.size) +
              " bytes in an archive of " + std::to_string(bytes.size());
      return false;
    }
    // A compressed entry cannot expand beyond deflate's ratio; a stored one
    // cannot exceed the archive.
    if (st.size > bytes.size() && (st.comp_size == st.size || st.size / 1100 > st.comp_size)) {
      error = "checkpoint entry " + what + " claims an impossible size";
      return false;
    }
    // inflateLeft is shared by all entries read, so the cap applies to their sum.
    if (st.size > inflateLeft) {
      error = "checkpoint entry " + what + " inflates beyond " + std::to_string(kInflatePerByte) +
              " times the archive";
      return false;
    }
    inflateLeft -= st.size;
    // A zero-size entry still gets a one-byte buffer, so `out` is never null. The buffer is stored
    // in `mem` before the read, so it is released with the checkpoint whether or not the read
    // succeeds.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[st.size ? st.size : 1]);
    mem.owned.push_back(std::move(buffer));
    out = mem.owned.back().get();
    zip_file_t* f = zip_fopen_index(za.z, static_cast<zip_uint64_t>(index), 0);
    if (!f) {
      error = "cannot open checkpoint entry " + what + ": " + zip_strerror(za.z);
      return false;
    }
    zip_int64_t got = st.size ? zip_fread(f, out, st.size) : 0;
    // The message is taken before zip_fclose frees the file.
    std::string ferr = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    // A short read fails just as an error does.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
      error = "cannot read checkpoint entry " + what + (ferr.empty() ? ": data ends early" : ": " + ferr);
      return false;
    }
    size = st.size;
    return true;
  };

  // The byteorder entry is optional; when present, it must be exactly "little".
  zip_int64_t order = zip_name_locate(za.z, (prefix + "byteorder").c_str(), 0);
  if (order >= 0) {
    unsigned char* p;
    std::uint64_t n;
    if (!readEntry(order, UINT64_MAX, UINT64_MAX, quoted(prefix + "byteorder"), p, n)) return false;
    std::string_view value(reinterpret_cast<const char*>(p), n);
    if (value != "little") {
      error = "checkpoint byte order " + quoted(value) + " is not supported";
      return false;
    }
  }

  // A state dict's pickle is small beside the tensors it describes, and the
  // reader's memory grows with it: one larger than the whole archive (and
  // than kPickleFloor) is none.
  unsigned char* pkl;
  std::uint64_t pklSize;
  // A 10 MiB archive lets the pickle be up to 10 MiB, and a 100 KiB archive lets it be up to 1
  // MiB.
  if (!readEntry(pickleIndex, UINT64_MAX, std::max<std::uint64_t>(bytes.size(), kPickleFloor),
                 quoted(prefix + "data.pkl"), pkl, pklSize))
    return false;
  std::string_view pickle(reinterpret_cast<const char*>(pkl), pklSize);
  std::vector<std::shared_ptr<Storage>> storages;
  std::size_t pos = 0;
  // The unpickler's budget is based on the whole archive, not on the pickle.
  if (!readStateDict(pickle, pos, bytes.size(), cp.tensors, storages, error)) return false;

  for (auto& s : storages) {
    // Storage keys name entries under data/ in the same folder.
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
    // The entry must hold exactly numel times the element size, so 768 float16 elements need 1536
    // bytes.
    if (!readEntry(idx, nbytes, UINT64_MAX, w, p, n)) return false;
    s->data = p;
  }
  return true;
}

// Reads five consecutive pickles and then the raw storage data, each step starting where the
// previous one's STOP left pos.
bool readLegacy(std::string_view bytes, Checkpoint& cp, std::string& error) {
  // magic number, protocol version, system info, the state dict, the storage
  // keys, then each storage as an element count and its raw bytes.
  static const unsigned char kMagic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
  std::size_t pos = 0;
  {
    // The first pickle must be a long integer whose raw bytes equal kMagic.
    Unpickler u(bytes, pos, bytes.size());
    Val v;
    if (!u.run(v, error)) return false;
    if (v.kind() != Kind::BigInt || u.text(v) != std::string_view(reinterpret_cast<const char*>(kMagic), 10)) {
      error = "not a PyTorch checkpoint (bad magic number)";
      return false;
    }
    pos = u.pos();
  }
  {
    // The second pickle is the protocol version, an integer.
    Unpickler u(bytes, pos, bytes.size());
    Val v;
    if (!u.run(v, error)) return false;
    if (!u.isInt(v) || u.intOf(v) != 1001) {
      error = "unsupported checkpoint protocol version";
      return false;
    }
    pos = u.pos();
  }
  {
    Unpickler u(bytes, pos, bytes.size());
    Val v;
    if (!u.run(v, error)) return false;
    bool little = false;
    // The third is a dict of system information; its little_endian entry must be the Bool true,
    // and the last such key counts. A missing key, or a value that is not a dict, is treated as
    // big-endian.
    if (v.kind() == Kind::Dict) {
      const std::vector<Val>& entries = u.items(v);
      for (std::size_t k = 0; k < entries.size(); k += 2)
        if (entries[k].kind() == Kind::Str && u.text(entries[k]) == "little_endian")
          little = entries[k + 1].kind() == Kind::Bool && entries[k + 1].index();
    }
    if (!little) {
      error = "big-endian checkpoints are not supported";
      return false;
    }
    pos = u.pos();
  }
  std::vector<std::shared_ptr<Storage>> storages;
  // The fourth pickle is the state dict, whose storages still lack data.
  if (!readStateDict(bytes, pos, bytes.size(), cp.tensors, storages, error)) return false;
  // The fifth is the list of storage keys, in the order their data follows.
  Unpickler keys(bytes, pos, bytes.size());
  Val list;
  if (!keys.run(list, error)) return false;
  if (list.kind() != Kind::List) {
    error = "checkpoint storage list is malformed";
    return false;
  }
  // Every key is checked to be a string before any data is consumed.
  for (Val k : keys.items(list))
    if (k.kind() != Kind::Str) {
      error = "checkpoint storage list is malformed";
      return false;
    }
  pos = keys.pos();
  std::unordered_map<std::string_view, Storage*> byKey;
  // The keys are views of each Storage's own copy of its key, which outlives this map.
  for (auto& s : storages) byKey[s->key] = s.get();
  for (Val k : keys.items(list)) {
    std::string_view key = keys.text(k);
    // Each record is an 8-byte little-endian element count followed by the raw bytes.
    if (bytes.size() - pos < 8) {
      error = "checkpoint data ends early";
      return false;
    }
    std::uint64_t n = 0;
    for (int b = 0; b < 8; ++b) n |= std::uint64_t(static_cast<unsigned char>(bytes[pos + b])) << (8 * b);
    pos += 8;
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      error = "checkpoint holds data for unknown storage " + quoted(key);
      return false;
    }
    Storage& s = *it->second;
    std::uint64_t nbytes;
    // The count must match the reference, and a key listed twice is refused because its data is
    // already set.
    if (n != s.numel || s.data) {
      error = "checkpoint storage " + quoted(key) + " does not match its reference";
      return false;
    }
    // A size that overflows and a record past the input's end both fail the same way.
    if (!mulSize(n, dtypeSize(s.dtype), nbytes) || nbytes > bytes.size() - pos) {
      error = "checkpoint data ends early";
      return false;
    }
    // Points into the input itself, so the data lives only as long as the memory passed in.
    s.data = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    pos += nbytes;
  }
  // A storage that a tensor references but that is absent from the key list fails here.
  for (auto& s : storages)
    if (!s->data) {
      error = "checkpoint lacks the data of storage " + quoted(s->key);
      return false;
    }
  return true;
}

// Widens an IEEE half to a float bit by bit. The sign moves to bit 31, the 10-bit mantissa shifts
// up 13, and adding 112 moves the exponent from the half's bias of 15 to the float's bias of 127.
float halfToFloat(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
  // An all-ones exponent means infinity, or NaN with its mantissa bits kept.
  if (exp == 0x1f) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the implicit bit (0x400) appears, counting the extra shifts in e. Mantissa 1,
    // the smallest subnormal 2^-24, takes ten shifts, so e = 9, the exponent is 103, and 2^(103 -
    // 127) = 2^-24.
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

// Writes the tensor's elements to dst in row-major order of its shape, reading each one through
// `convert`; dst must have room for numel() floats.
template <typename Convert>
void copyElements(const Tensor& t, std::size_t elem, float* dst, Convert convert) {
  // The offset counts elements, so it is scaled by the element size.
  const unsigned char* base = t.storage->data + t.offset * elem;
  std::uint64_t n = t.numel();
  if (n == 0) return;
  // Row-major contiguous views copy in one run.
  bool contiguous = true;
  std::int64_t expect = 1;
  // Contiguous when each dimension's stride equals the product of the later sizes; dimensions of
  // size 1 never move, so their stride may be anything.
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
  // An odometer walk with the last index fastest, keeping `at` as the element offset: shape (2, 3)
  // with stride (1, 2) visits offsets 0, 2, 4, 1, 3, 5.
  for (std::uint64_t i = 0; i < n; ++i) {
    dst[i] = convert(base + at * elem);
    for (std::size_t k = t.shape.size(); k-- > 0;) {
      if (++idx[k] < t.shape[k]) {
        at += t.stride[k];
        break;
      }
      // Rolling an index over from size - 1 back to 0 undoes its steps before the next dimension
      // advances.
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

// Byte width of one element; Int8, UInt8 and Bool fall through to the default.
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

// Product of the sizes: 1 for a scalar with no dimensions, and 0 if any size is 0. For tensors
// read here, rebuildTensor has already refused shapes whose product overflows.
std::uint64_t Tensor::numel() const {
  std::uint64_t n = 1;
  for (auto s : shape) n *= static_cast<std::uint64_t>(s);
  return n;
}

// The budget is based on `data` alone, for callers whose input is just the pickled stream.
bool unpickleStateDict(std::string_view data, std::size_t& pos, std::vector<Tensor>& tensors,
                       std::vector<std::shared_ptr<Storage>>& storages, std::string& error) {
  return readStateDict(data, pos, data.size(), tensors, storages, error);
}

// Both readers fill cp.tensors; on failure it is cleared, so no tensors with unfilled storages are
// returned.
bool readCheckpointBytes(std::string_view bytes, Checkpoint& cp, std::string& error) {
  cp.tensors.clear();
  auto mem = std::make_shared<Buffers>();
  // An archive is recognised by the zip local-header signature in the first four bytes; anything
  // else is read as the legacy form.
  bool ok = bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)
                ? readZip(bytes, cp, *mem, error)
                : readLegacy(bytes, cp, error);
  if (!ok) {
    cp.tensors.clear();
    return false;
  }
  // The new Buffers holds the old memory handle as its base. This keeps the input alive for legacy
  // storages that point into it, alongside the owned entry buffers.
  mem->base = std::move(cp.memory);
  cp.memory = std::move(mem);
  return true;
}

bool readCheckpoint(const std::string& path, Checkpoint& cp, std::string& error) {
  auto sysError = [&](const char* op, int err) {
    error = std::string(op) + " " + path + ": " + sysCause(err);
    return false;
  };
  // O_CLOEXEC keeps the descriptor from passing to child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    sysError("read", errno);
    ::close(fd);
    return false;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* p = nullptr;
  // An empty file is not mapped; its empty view then fails in the legacy reader with "data ends
  // early".
  if (size > 0) {
    // A private read-only mapping; closing the descriptor afterwards leaves the mapping valid.
    p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      sysError("read", errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  try {
    // The deleter unmaps once the last holder lets go, whether that is cp.memory or a Buffers
    // base.
    std::shared_ptr<const void> mapping(p, [size](const void* q) {
      if (q) ::munmap(const_cast<void*>(q), size);
    });
    cp.memory = mapping;
    if (readCheckpointBytes(std::string_view(static_cast<const char*>(p), size), cp, error)) return true;
  } catch (const std::bad_alloc&) {
    // An allocation failure anywhere in reading is reported as ENOMEM rather than escaping.
    sysError("read", ENOMEM);
  }
  // Leaves cp empty on any failure.
  cp.tensors.clear();
  cp.memory.reset();
  return false;
}

// Only the 4- and 2-byte floating types convert; float64 and the integer types fail with the
// type's name.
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
      // Assembles the little-endian half from its two bytes.
      copyElements(t, 2, dst, [](const unsigned char* p) { return halfToFloat(std::uint16_t(p[0] | (p[1] << 8))); });
      return true;
    case DType::BFloat16:
      copyElements(t, 2, dst, [](const unsigned char* p) {
        // A bfloat16 is the upper 16 bits of a float32, so shifting it up 16 gives the float
        // exactly.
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
