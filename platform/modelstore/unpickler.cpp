/*
 * Parses a pickled PyTorch state dict out of `data`, starting at `pos`, without running any
 * Python. run() reads one opcode at a time, and step() hands it to a handler by group. The
 * handlers push compact Val values onto stack_ and keep their payloads in side tables: boxes_ for
 * container items, texts_ for views into the input, wide_ for large ints, storages_ and tensors_.
 * Only the globals in the fixed table below are accepted. Persistent ids become shared Storage
 * records, and _rebuild_tensor_v2 calls become TensorRec entries checked against their storage.
 * Every table counts against a budget that scales with the input size, and stateDict() turns the
 * finished root dict into named tensors.
 */
#include "platform/modelstore/unpickler.h"

#include <algorithm>
#include <iterator>

#include "platform/modelstore/quote.h"

namespace ostrel::modelstore {
namespace {

// This is the limit on the number of entries in a tensor's size tuple, enforced in rebuildTensor.
constexpr std::size_t kMaxDims = 16;

// The opcodes of pickle protocols 0 to 5 that a state dict uses.
enum Op : unsigned char {
  // Each enumerator is the opcode byte the pickle format assigns: printable characters for the
  // older opcodes and high bytes for those of protocol 2 and later.
  kProto = 0x80, kFrame = 0x95, kStop = '.',
  kMark = '(', kPop = '0', kPopMark = '1', kDup = '2',
  kNone = 'N', kNewTrue = 0x88, kNewFalse = 0x89, kBinInt = 'J', kBinInt1 = 'K', kBinInt2 = 'M', kLong1 = 0x8a,
  kBinFloat = 'G',
  kBinUnicode = 'X', kShortBinUnicode = 0x8c, kBinUnicode8 = 0x8d, kBinString = 'T', kShortBinString = 'U',
  kBinBytes = 'B', kShortBinBytes = 'C',
  kEmptyTuple = ')', kEmptyList = ']', kEmptyDict = '}', kTuple1 = 0x85, kTuple2 = 0x86, kTuple3 = 0x87,
  kTuple = 't', kList = 'l', kDict = 'd', kSetItem = 's', kSetItems = 'u', kAppend = 'a', kAppends = 'e', kBuild = 'b',
  kBinPut = 'q', kLongBinPut = 'r', kMemoize = 0x94, kBinGet = 'h', kLongBinGet = 'j',
  kGlobal = 'c', kStackGlobal = 0x93, kBinPersId = 'Q', kReduce = 'R',
};

struct StorageType {
  const char* name;
  DType dtype;
};
// A storage type's position here, plus kFirstStorageType, is its global id, and persistentLoad
// maps an id back to a dtype the same way.
constexpr StorageType kStorageTypes[] = {
    {"torch.FloatStorage", DType::Float32}, {"torch.HalfStorage", DType::Float16},
    {"torch.BFloat16Storage", DType::BFloat16}, {"torch.DoubleStorage", DType::Float64},
    {"torch.LongStorage", DType::Int64},    {"torch.IntStorage", DType::Int32},
    {"torch.ShortStorage", DType::Int16},   {"torch.CharStorage", DType::Int8},
    {"torch.ByteStorage", DType::UInt8},    {"torch.BoolStorage", DType::Bool},
};

// The globals a state dict names: these two, then the storage types.
constexpr std::size_t kOrderedDict = 0, kRebuildTensor = 1, kFirstStorageType = 2;
// 2 fixed globals plus 10 storage types gives 12 ids.
constexpr std::size_t kGlobalCount = kFirstStorageType + std::size(kStorageTypes);

// `id` must be below kGlobalCount, because ids from 2 up index kStorageTypes directly.
std::string_view globalName(std::size_t id) {
  if (id == kOrderedDict) return "collections.OrderedDict";
  if (id == kRebuildTensor) return "torch._utils._rebuild_tensor_v2";
  return kStorageTypes[id - kFirstStorageType].name;
}

// What the heap takes for a buffer of `n` values: its header and rounding.
std::size_t heapBytes(std::size_t n) {
  // (x + 23) & ~15 is x + 8 rounded up to a multiple of 16, with 32 as the minimum. A 40-byte
  // payload costs 48 bytes; a 41-byte one costs 64.
  return n ? std::max<std::size_t>(32, (n * sizeof(Val) + 23) & ~std::size_t(15)) : 0;
}

}  // namespace

Unpickler::Unpickler(std::string_view data, std::size_t pos, std::size_t inputSize)
    : d_(data), pos_(pos), budget_(kBudgetPerByte * inputSize + kBudgetFloor) {
  // Because box 0 is reserved, Val(Kind::Tuple, 0) always means the empty tuple, and EMPTY_TUPLE
  // and an empty TUPLE allocate nothing.
  boxes_.emplace_back();  // box 0: the empty tuple, shared by every ")"
}

Unexpected<std::string> Unpickler::fail(std::string_view message) const {
  // opStart_ is set in run() to the opcode's own offset, so errors point at the opcode rather than
  // at the operand bytes read after it.
  return unexpected("invalid checkpoint pickle at byte " + std::to_string(opStart_) + ": " + std::string(message));
}

Unexpected<std::string> Unpickler::tooLarge() const { return fail("too many values for a state dict of this size"); }

std::size_t Unpickler::used() const {
  // This estimate uses element counts for the tables. Container buffers are counted through
  // boxBytes_, and storages and tensors through extraBytes_. run() compares it with budget_ before
  // each opcode.
  return sizeof(Val) * (stack_.size() + memo_.size()) + sizeof(std::size_t) * marks_.size() +
         sizeof(std::int64_t) * wide_.size() + sizeof(std::string_view) * texts_.size() +
         sizeof(std::vector<Val>) * boxes_.size() + boxBytes_ + sizeof(TensorRec) * tensors_.size() + extraBytes_;
}

// Room for `extra` more items in `box`; charges the buffer that growing it
// allocates while the old one still exists.
Expected<void> Unpickler::grow(std::vector<Val>& box, std::size_t extra) {
  std::size_t need = box.size() + extra;
  if (need <= box.capacity()) return {};
  // Doubling keeps repeated appends amortized. With capacity 4 and one extra item, cap becomes 8.
  std::size_t cap = std::max(need, 2 * box.capacity());
  // Comparing cap with budget_ / sizeof(Val) first keeps cap * sizeof(Val) in heapBytes from
  // overflowing.
  if (cap > budget_ / sizeof(Val) || !affords(heapBytes(cap))) return tooLarge();
  // Only the difference is added, so boxBytes_ always equals the charged size of the current
  // buffers.
  boxBytes_ += heapBytes(cap) - heapBytes(box.capacity());
  box.reserve(cap);
  return {};
}

Expected<void> Unpickler::need(std::size_t n) const {
  // Subtracting instead of adding keeps a huge length read from the data from wrapping around.
  // This relies on pos_ never passing d_.size().
  if (d_.size() - pos_ < n) return fail("data ends early");
  return {};
}

std::uint64_t Unpickler::le(std::size_t n) {
  std::uint64_t v = 0;
  // This reads little-endian with no bounds check, so callers run need(n) first, and n is at most
  // 8.
  for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t(static_cast<unsigned char>(d_[pos_ + k])) << (8 * k);
  pos_ += n;
  return v;
}

Expected<Val> Unpickler::pop() {
  // An empty or exhausted stack becomes a pickle error message instead of an out-of-range access.
  if (stack_.size() <= floor()) return fail("stack underflow");
  Val v = stack_.back();
  stack_.pop_back();
  return v;
}

Expected<Val> Unpickler::top() const {
  if (stack_.size() <= floor()) return fail("stack underflow");
  return stack_.back();
}

// Appends the items above the newest mark to `box` and removes them and the
// mark from the stack.
Expected<void> Unpickler::popMark(std::vector<Val>& box) {
  if (marks_.empty()) return fail("no mark on the stack");
  std::size_t m = marks_.back();
  // `m` is the stack depth recorded by MARK. The box is grown before the copy so the budget check
  // comes before any allocation.
  if (auto grown = grow(box, stack_.size() - m); !grown) return grown;
  box.insert(box.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
  marks_.pop_back();
  stack_.resize(m);
  return {};
}

// The value just below the newest mark, which SETITEMS and APPENDS fill.
Expected<Val> Unpickler::belowMark() const {
  if (marks_.empty()) return fail("no mark on the stack");
  std::size_t m = marks_.back();
  // The target must sit above the previous mark, or above the stack bottom when there is only one
  // mark. With marks at 3 and 3, there is nothing between them to fill, so this is an underflow.
  if (m <= (marks_.size() > 1 ? marks_[marks_.size() - 2] : 0)) return fail("stack underflow");
  return stack_[m - 1];
}

// A new tuple, list or dict of the items above the newest mark.
Expected<void> Unpickler::containerFromMark(Kind kind) {
  if (marks_.empty()) return fail("no mark on the stack");
  // TUPLE right after MARK yields the shared empty tuple rather than a new box.
  if (kind == Kind::Tuple && stack_.size() == marks_.back()) {
    marks_.pop_back();
    push(Val(Kind::Tuple, 0));
    return {};
  }
  boxes_.emplace_back();
  if (auto popped = popMark(boxes_.back()); !popped) return popped;
  // Dict items alternate key and value, so 3 items, for example, cannot form pairs.
  if (kind == Kind::Dict && boxes_.back().size() % 2) return fail("odd number of dict items");
  push(Val(kind, boxes_.size() - 1));
  return {};
}

Val Unpickler::newBox(Kind kind) {
  boxes_.emplace_back();
  // A Val holds only its kind and this index into boxes_.
  return Val(kind, boxes_.size() - 1);
}

// A text whose length, of `lengthBytes` bytes, comes first.
Expected<void> Unpickler::pushText(Kind kind, std::size_t lengthBytes) {
  if (auto enough = need(lengthBytes); !enough) return enough;
  std::uint64_t n = le(lengthBytes);
  // The length is compared with the bytes that remain before substr, and the text stays a view
  // into d_, so the input must outlive every use of texts_.
  if (n > d_.size() - pos_) return fail("string longer than the data");
  texts_.push_back(d_.substr(pos_, n));
  pos_ += n;
  push(Val(kind, texts_.size() - 1));
  return {};
}

void Unpickler::pushInt(std::int64_t x) {
  // Values that Val::fitsSmall accepts are stored in the Val itself; the others go to wide_ by
  // index.
  if (Val::fitsSmall(x)) return push(Val::small(x));
  wide_.push_back(x);
  push(Val(Kind::WideInt, wide_.size() - 1));
}

Expected<std::string_view> Unpickler::line() {
  std::size_t end = d_.find('\n', pos_);
  if (end == std::string_view::npos) return fail("data ends early");
  std::string_view out = d_.substr(pos_, end - pos_);
  // The newline is consumed but not included in the returned text.
  pos_ = end + 1;
  return out;
}

Expected<void> Unpickler::global(std::string_view module, std::string_view name) {
  std::string full;
  full.reserve(module.size() + 1 + name.size());
  ((full += module) += '.') += name;
  // A linear search over the 12 ids; any other name fails the whole load.
  for (std::size_t id = 0; id < kGlobalCount; ++id) {
    if (globalName(id) == full) {
      push(Val(Kind::Global, id));
      return {};
    }
  }
  return fail("refers to " + quote(full) + ", which a state dict does not need");
}

Expected<void> Unpickler::memoPut(std::uint64_t index, Val v) {
  if (index >= memo_.size()) {
    // The index comes from the data, so it is bounded before resize. A LONG_BINPUT of a huge index
    // fails here instead of allocating.
    if (index >= budget_ / sizeof(Val) || !affords((index + 1 - memo_.size()) * sizeof(Val))) return tooLarge();
    // Gaps are filled with Unset. For example, BINPUT 5 into an empty memo makes slots 0 to 4
    // Unset and sets slot 5.
    memo_.resize(index + 1, Val(Kind::Unset, 0));
  }
  // memoCount_ counts the filled slots, and MEMOIZE uses it as its next index.
  if (memo_[index].kind() == Kind::Unset) ++memoCount_;
  memo_[index] = v;
  return {};
}

Expected<Val> Unpickler::run() {
  for (;;) {
    opStart_ = pos_;
    // The budget is checked before each opcode, so no single opcode can run far past it.
    if (used() > budget_) return tooLarge();
    if (auto enough = need(1); !enough) return unexpected(std::move(enough).error());
    const auto op = static_cast<unsigned char>(d_[pos_++]);
    // STOP returns the top of the stack, which is the pickled object.
    if (op == kStop) return pop();
    if (auto done = step(op); !done) return unexpected(std::move(done).error());
  }
}

Expected<void> Unpickler::step(unsigned char op) {
  switch (op) {
    case kProto: case kFrame:
      return framing(op);
    case kMark: case kPop: case kPopMark: case kDup:
      return stackOp(op);
    case kNone: case kNewTrue: case kNewFalse: case kBinInt: case kBinInt1: case kBinInt2: case kLong1:
    case kBinFloat:
      return scalar(op);
    case kBinUnicode: case kShortBinUnicode: case kBinUnicode8: case kBinString: case kShortBinString:
    case kBinBytes: case kShortBinBytes:
      return string(op);
    case kEmptyTuple: case kEmptyList: case kEmptyDict: case kTuple1: case kTuple2: case kTuple3: case kTuple:
    case kList: case kDict: case kSetItem: case kSetItems: case kAppend: case kAppends: case kBuild:
      return container(op);
    case kBinPut: case kLongBinPut: case kMemoize: case kBinGet: case kLongBinGet:
      return memo(op);
    case kGlobal: case kStackGlobal: case kBinPersId: case kReduce:
      return call(op);
    default: {
      static const char hex[] = "0123456789abcdef";
      // An unknown byte is named in hex; for example, 0x5f gives "unsupported opcode 0x5f".
      return fail(std::string("unsupported opcode 0x") + hex[op >> 4] + hex[op & 15]);
    }
  }
}

// PROTO, FRAME: the protocol (at most 5) and frame lengths, which are not needed.
Expected<void> Unpickler::framing(unsigned char op) {
  const std::size_t n = op == kProto ? 1 : 8;
  if (auto enough = need(n); !enough) return enough;
  // The operand is consumed for both opcodes. A frame's contents are then read as ordinary
  // opcodes, because the length is not needed.
  if (le(n) > 5 && op == kProto) return fail("unsupported pickle protocol");
  return {};
}

// MARK, POP, POP_MARK, DUP.
Expected<void> Unpickler::stackOp(unsigned char op) {
  switch (op) {
    case kMark:
      // A mark is the stack depth at that moment; later opcodes take everything above it.
      marks_.push_back(stack_.size());
      return {};
    case kPop: {
      auto popped = pop();
      if (!popped) return unexpected(std::move(popped).error());
      return {};
    }
    case kPopMark:
      if (marks_.empty()) return fail("no mark on the stack");
      // Everything above the newest mark is discarded, along with the mark itself.
      stack_.resize(marks_.back());
      marks_.pop_back();
      return {};
    default: {  // DUP
      auto value = top();
      if (!value) return unexpected(std::move(value).error());
      push(*value);
      return {};
    }
  }
}

// None, booleans, integers and floats.
Expected<void> Unpickler::scalar(unsigned char op) {
  switch (op) {
    case kNone:
      push(Val());
      return {};
    case kNewTrue: case kNewFalse:
      push(Val(Kind::Bool, op == kNewTrue));
      return {};
    case kBinFloat:  // no value kept: nothing in a state dict reads one
      if (auto enough = need(8); !enough) return enough;
      pos_ += 8;
      push(Val(Kind::Float, 0));
      return {};
    case kLong1: {
      if (auto enough = need(1); !enough) return enough;
      // LONG1 is an n-byte little-endian two's-complement integer. Anything longer than 8 bytes is
      // kept only as a view of its raw bytes.
      std::size_t n = le(1);
      if (auto enough = need(n); !enough) return enough;
      if (n > 8) {
        texts_.push_back(d_.substr(pos_, n));
        pos_ += n;
        push(Val(Kind::BigInt, texts_.size() - 1));
        return {};
      }
      std::uint64_t u = n ? le(n) : 0;
      // Sign extension for short forms: with n = 1 and byte 0xff, the top bit is set, all higher
      // bits are filled, and the value is -1. With n = 8 the value is already full width, and with
      // n = 0 it is zero.
      if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t(0) << (8 * n);  // sign
      pushInt(static_cast<std::int64_t>(u));
      return {};
    }
    default: {  // BININT, BININT1, BININT2
      const std::size_t n = op == kBinInt ? 4 : op == kBinInt1 ? 1 : 2;
      if (auto enough = need(n); !enough) return enough;
      const std::uint64_t u = le(n);
      // Only BININT is signed. 0xffffffff becomes -1 through int32_t, while BININT2 0xffff stays
      // 65535.
      pushInt(op == kBinInt ? static_cast<std::int32_t>(u) : static_cast<std::int64_t>(u));
      return {};
    }
  }
}

// Texts and bytes, with lengths of 1, 4 or 8 bytes.
Expected<void> Unpickler::string(unsigned char op) {
  switch (op) {
    // The older BINSTRING forms are also treated as text.
    case kBinUnicode: case kBinString: return pushText(Kind::Str, 4);
    case kShortBinUnicode: case kShortBinString: return pushText(Kind::Str, 1);
    case kBinUnicode8: return pushText(Kind::Str, 8);
    case kBinBytes: return pushText(Kind::Bytes, 4);
    default: return pushText(Kind::Bytes, 1);  // SHORT_BINBYTES
  }
}

// Tuples, lists and dicts, made and filled.
Expected<void> Unpickler::container(unsigned char op) {
  switch (op) {
    case kEmptyTuple: push(Val(Kind::Tuple, 0)); return {};
    case kEmptyList: push(newBox(Kind::List)); return {};
    case kEmptyDict: push(newBox(Kind::Dict)); return {};
    case kTuple: return containerFromMark(Kind::Tuple);
    case kList: return containerFromMark(Kind::List);
    case kDict: return containerFromMark(Kind::Dict);
    case kTuple1: case kTuple2: case kTuple3: {
      // TUPLE1 to TUPLE3 are consecutive opcode values, so n is 1 to 3. The items are copied in
      // stack order and then removed.
      const std::size_t n = op - kTuple1 + 1u;
      if (stack_.size() < floor() + n) return fail("stack underflow");
      Val t = newBox(Kind::Tuple);
      std::vector<Val>& box = boxes_.back();
      if (auto grown = grow(box, n); !grown) return grown;
      box.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
      stack_.resize(stack_.size() - n);
      push(t);
      return {};
    }
    case kSetItem: case kAppend: case kBuild: {  // one item (or, for SETITEM, one pair) onto the top
      // SETITEM's key was pushed before its value, so the value is popped first.
      auto value = pop();
      if (!value) return unexpected(std::move(value).error());
      Val key;
      if (op == kSetItem) {
        auto popped = pop();
        if (!popped) return unexpected(std::move(popped).error());
        key = *popped;
      }
      // The target is only read from the top of the stack, not popped, so it stays there to
      // receive more items.
      auto target = top();
      if (!target) return unexpected(std::move(target).error());
      // BUILD's target must also be a dict.
      const Kind want = op == kAppend ? Kind::List : Kind::Dict;
      if (target->kind() != want) {
        return fail(op == kSetItem ? "SETITEM on something other than a dict"
                    : op == kAppend ? "APPEND on something other than a list"
                                    : "BUILD on something other than a dict");
      }
      if (op == kBuild) return {};  // the attributes of an OrderedDict (torch's _metadata)
      std::vector<Val>& box = boxes_[target->index()];
      if (auto grown = grow(box, op == kSetItem ? 2 : 1); !grown) return grown;
      if (op == kSetItem) box.push_back(key);
      box.push_back(*value);
      return {};
    }
    default: {  // SETITEMS, APPENDS: the items above the newest mark
      // The parity is checked before belowMark. With no mark at all, belowMark reports the missing
      // mark.
      if (op == kSetItems && !marks_.empty() && (stack_.size() - marks_.back()) % 2)
        return fail("odd number of dict items");
      auto target = belowMark();
      if (!target) return unexpected(std::move(target).error());
      if (op == kSetItems && target->kind() != Kind::Dict) return fail("SETITEMS on something other than a dict");
      if (op == kAppends && target->kind() != Kind::List) return fail("APPENDS on something other than a list");
      // The items and the mark are moved into the target's box, and the target itself stays on the
      // stack.
      return popMark(boxes_[target->index()]);
    }
  }
}

// BINPUT, LONG_BINPUT, MEMOIZE, BINGET, LONG_BINGET.
Expected<void> Unpickler::memo(unsigned char op) {
  if (op == kMemoize) {
    auto value = top();
    if (!value) return unexpected(std::move(value).error());
    // This stores the top of the stack at the next free index, assuming the memo was filled in
    // order.
    return memoPut(memoCount_, *value);
  }
  // The plain forms take a 1-byte index and the LONG_ forms a 4-byte one.
  const std::size_t n = op == kBinPut || op == kBinGet ? 1 : 4;
  if (auto enough = need(n); !enough) return enough;
  const std::uint64_t index = le(n);
  if (op == kBinPut || op == kLongBinPut) {
    auto value = top();
    if (!value) return unexpected(std::move(value).error());
    return memoPut(index, *value);
  }
  // Reading beyond the memo or from a gap left by memoPut is an error.
  if (index >= memo_.size() || memo_[index].kind() == Kind::Unset) return fail("memo entry missing");
  push(memo_[index]);
  return {};
}

// GLOBAL, STACK_GLOBAL, BINPERSID, REDUCE: the known globals and what calling
// them makes.
Expected<void> Unpickler::call(unsigned char op) {
  if (op == kGlobal) {
    // GLOBAL's module and name are two newline-terminated lines following the opcode.
    auto module = line();
    if (!module) return unexpected(std::move(module).error());
    auto name = line();
    if (!name) return unexpected(std::move(name).error());
    return global(*module, *name);
  }
  // `b` is the top of the stack. BINPERSID uses only it. REDUCE takes callable `a` and arguments
  // `b`, and STACK_GLOBAL takes module `a` and name `b`.
  auto b = pop();
  if (!b) return unexpected(std::move(b).error());
  if (op == kBinPersId) return persistentLoad(*b);
  auto a = pop();
  if (!a) return unexpected(std::move(a).error());
  if (op == kReduce) return reduce(*a, *b);
  // STACK_GLOBAL
  if (a->kind() != Kind::Str || b->kind() != Kind::Str) return fail("STACK_GLOBAL needs two strings");
  return global(text(*a), text(*b));
}

Expected<void> Unpickler::persistentLoad(Val pid) {
  // ('storage', storage type, key, location, element count[, view metadata])
  if (pid.kind() != Kind::Tuple) return fail("unsupported persistent id");
  const std::vector<Val>& t = items(pid);
  // The id must be a 5- or 6-item tuple whose first item is the text "storage".
  if ((t.size() != 5 && t.size() != 6) || t[0].kind() != Kind::Str || text(t[0]) != "storage")
    return fail("unsupported persistent id");
  if (t[1].kind() != Kind::Global) return fail("persistent id without a storage type");
  // Ids below kFirstStorageType are OrderedDict or _rebuild_tensor_v2, not storage types.
  if (t[1].index() < kFirstStorageType)
    return fail("unsupported storage type " + std::string(globalName(t[1].index())));
  const StorageType& type = kStorageTypes[t[1].index() - kFirstStorageType];
  if (t[2].kind() != Kind::Str || t[3].kind() != Kind::Str || !isInt(t[4]) || intOf(t[4]) < 0)
    return fail("malformed storage reference");
  if (t.size() == 6 && t[5].kind() != Kind::None) return fail("storage views are not supported");
  std::string_view key = text(t[2]);
  auto numel = static_cast<std::uint64_t>(intOf(t[4]));
  // byKey_ is keyed by views into the input, so one key always maps to one slot of storages_.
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
    found = byKey_.emplace(key, storages_.size()).first;
    storages_.push_back(std::move(s));
  } else if (const Storage& s = *storages_[found->second]; s.dtype != type.dtype || s.numel != numel) {
    return fail("storage " + quote(s.key) + " referred to with different types or sizes");
  }
  push(Val(Kind::StorageRef, found->second));
  return {};
}

Expected<void> Unpickler::reduce(Val callable, Val args) {
  if (callable.kind() != Kind::Global) return fail("REDUCE of something that is not a known global");
  if (args.kind() != Kind::Tuple) return fail("REDUCE without an argument tuple");
  if (callable.index() == kOrderedDict) {
    // OrderedDict() gives an empty dict box, which SETITEMS and SETITEM then fill.
    if (!items(args).empty()) return fail("OrderedDict with arguments");
    push(newBox(Kind::Dict));
    return {};
  }
  // The tuple's items are passed straight to rebuildTensor as the tensor arguments.
  if (callable.index() == kRebuildTensor) return rebuildTensor(items(args));
  return fail("REDUCE of " + quote(globalName(callable.index())));
}

Expected<void> Unpickler::rebuildTensor(const std::vector<Val>& args) {
  // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() < 6 || args.size() > 7) return fail("tensor with unexpected arguments");
  if (args[0].kind() != Kind::StorageRef) return fail("tensor without a storage");
  if (!isInt(args[1]) || intOf(args[1]) < 0) return fail("tensor with a bad storage offset");
  if (args[2].kind() != Kind::Tuple || args[3].kind() != Kind::Tuple) return fail("tensor with a bad shape");
  const std::vector<Val>& size = items(args[2]);
  const std::vector<Val>& stride = items(args[3]);
  if (size.size() != stride.size()) return fail("tensor with a bad shape");
  // The dimension limit is checked before the loop, so the loop over the size tuple is bounded.
  if (size.size() > kMaxDims) return fail("tensor with too many dimensions");
  const Storage& storage = *storages_[args[0].index()];
  auto offset = static_cast<std::uint64_t>(intOf(args[1]));
  // numel is the product of the sizes. last grows by (size − 1) × stride for each nonzero size,
  // with overflow checks. For example, offset 2, size (3, 4) and stride (4, 1) give numel 12 and
  // last 2 + 8 + 3 = 13, so the storage needs at least 14 elements.
  std::uint64_t numel = 1, last = offset;  // last: index of the farthest element
  for (std::size_t k = 0; k < size.size(); ++k) {
    if (!isInt(size[k]) || !isInt(stride[k]) || intOf(size[k]) < 0 || intOf(stride[k]) < 0)
      return fail("tensor with a bad shape");
    auto n = static_cast<std::uint64_t>(intOf(size[k])), step = static_cast<std::uint64_t>(intOf(stride[k]));
    std::uint64_t reach;
    if (__builtin_mul_overflow(n, numel, &numel) ||
        (n > 0 && (__builtin_mul_overflow(n - 1, step, &reach) || __builtin_add_overflow(last, reach, &last))))
      return fail("tensor size out of range");
  }
  // A tensor with no elements never reads its storage, so its offset is not checked against it.
  if (numel > 0 && last >= storage.numel) return fail("tensor reaches past its storage");
  // The size and stride tuples are kept as Vals and turned into numbers only in stateDict().
  tensors_.push_back({args[0].index(), offset, args[2], args[3]});
  push(Val(Kind::TensorRef, tensors_.size() - 1));
  return {};
}

Expected<StateDict> Unpickler::stateDict(Val root) {
  // Only a dict root is accepted, whether it came from EMPTY_DICT, DICT or OrderedDict().
  if (root.kind() != Kind::Dict) return unexpected("checkpoint is not a state dict");
  StateDict dict;
  const std::vector<Val>& entries = items(root);
  std::unordered_map<std::string_view, std::size_t> index;
  // Dict boxes only grow by pairs (DICT, SETITEM and SETITEMS check this), so entries[k + 1] is
  // always in range.
  for (std::size_t k = 0; k < entries.size(); k += 2) {
    Val key = entries[k], value = entries[k + 1];
    if (key.kind() != Kind::Str) return unexpected("checkpoint has a key that is not a string");
    std::string_view name = text(key);
    if (value.kind() != Kind::TensorRef) return unexpected("checkpoint entry " + quote(name) + " is not a tensor");
    const TensorRec& rec = tensors_[value.index()];
    const std::vector<Val>& size = items(rec.size);
    const std::vector<Val>& stride = items(rec.stride);
    // A repeated name reuses the earlier tensor's slot and overwrites it, so the position of the
    // first occurrence and the last value survive. The cost is charged only for new names.
    auto [it, fresh] = index.emplace(name, dict.tensors.size());
    if (fresh) {
      // The tensor, its name, its dimensions and its index entry.
      std::size_t cost = sizeof(Tensor) + name.size() + 2 * sizeof(std::int64_t) * size.size() + 128;
      if (!affords(cost)) return unexpected("checkpoint holds more tensors than a state dict of its size");
      extraBytes_ += cost;
      dict.tensors.emplace_back();
      dict.tensors.back().name.assign(name);
    }
    Tensor& t = dict.tensors[it->second];
    // Copying the shared_ptr makes every tensor that uses this storage refer to the same Storage.
    t.storage = storages_[rec.storage];
    t.offset = rec.offset;
    t.shape.clear();
    t.stride.clear();
    for (std::size_t d = 0; d < size.size(); ++d) {
      t.shape.push_back(intOf(size[d]));
      t.stride.push_back(intOf(stride[d]));
    }
  }
  // storages_ is moved out, so this can be called only once per Unpickler.
  dict.storages = std::move(storages_);
  return dict;
}

// `pos` is both input and output. It advances past STOP only when a state dict is produced, so on
// failure the caller's pos is unchanged.
Expected<StateDict> readStateDict(std::string_view data, std::size_t& pos, std::size_t inputSize) {
  Unpickler u(data, pos, inputSize);
  auto root = u.run();
  if (!root) return unexpected(std::move(root).error());
  auto dict = u.stateDict(*root);
  if (dict) pos = u.pos();
  return dict;
}

}  // namespace ostrel::modelstore
