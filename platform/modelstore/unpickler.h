// The restricted unpickler of the checkpoint reader. It knows the opcodes
// that torch.save emits for a state dict and the few globals such a pickle
// names; anything else stops it. Every length is checked against the bytes
// that remain, and nothing found in the data is ever called or imported.
//
// Memory stays a small multiple of the input: a value is one word, texts are
// views into the input, and every table is charged against a budget of
// kBudgetPerByte bytes per input byte (plus kBudgetFloor). A pickle that needs
// more holds no state dict; it stops there, long before memory runs short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/expected.h"
#include "platform/modelstore/checkpoint.h"

namespace ostrel::modelstore {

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
  Val(Kind kind, std::uint64_t payload) : w_(payload << 4 | static_cast<std::uint64_t>(kind)) {}
  static bool fitsSmall(std::int64_t x) { return x >= -(std::int64_t(1) << 59) && x < (std::int64_t(1) << 59); }
  static Val small(std::int64_t x) { return Val(Kind::Int, static_cast<std::uint64_t>(x)); }
  Kind kind() const { return static_cast<Kind>(w_ & 15); }
  std::uint64_t index() const { return w_ >> 4; }
  std::int64_t smallInt() const { return static_cast<std::int64_t>(w_) >> 4; }

 private:
  std::uint64_t w_ = 0;  // None
};

// A state dict as read: its tensors in order, and the storages they view in
// order of first appearance.
struct StateDict {
  std::vector<Tensor> tensors;
  std::vector<std::shared_ptr<Storage>> storages;
};

class Unpickler {
 public:
  static constexpr std::size_t kBudgetPerByte = 16;
  static constexpr std::size_t kBudgetFloor = std::size_t(1) << 20;

  // Reads the pickle at `pos` of `data`; `inputSize` is the size of the
  // checkpoint that holds it, which sets the budget.
  Unpickler(std::string_view data, std::size_t pos, std::size_t inputSize);
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;

  // Reads one pickle up to its STOP. The value stays owned by this object.
  Expected<Val> run();
  // Where the pickle ended: just past its STOP.
  std::size_t pos() const { return pos_; }

  // The state dict `root`: its name -> tensor pairs; a repeated name keeps
  // its first place and its last value, as a dict does.
  Expected<StateDict> stateDict(Val root);

  // What a value holds; each only for values of the matching kinds.
  std::string_view text(Val v) const { return texts_[v.index()]; }           // Str, Bytes, BigInt
  const std::vector<Val>& items(Val v) const { return boxes_[v.index()]; }  // Tuple, List, Dict (k, v, k, v, ...)
  bool isInt(Val v) const { return v.kind() == Kind::Int || v.kind() == Kind::WideInt; }
  std::int64_t intOf(Val v) const { return v.kind() == Kind::Int ? v.smallInt() : wide_[v.index()]; }

 private:
  // A tensor: its storage, offset, and the tuples of its size and stride.
  struct TensorRec {
    std::size_t storage;
    std::uint64_t offset;
    Val size, stride;
  };

  // One opcode, by its group.
  Expected<void> step(unsigned char op);
  Expected<void> framing(unsigned char op);
  Expected<void> stackOp(unsigned char op);
  Expected<void> scalar(unsigned char op);
  Expected<void> string(unsigned char op);
  Expected<void> container(unsigned char op);
  Expected<void> memo(unsigned char op);
  Expected<void> call(unsigned char op);

  Unexpected<std::string> fail(std::string_view message) const;
  Unexpected<std::string> tooLarge() const;
  // The bytes the tables hold now.
  std::size_t used() const;
  bool affords(std::size_t bytes) const { return bytes <= budget_ && used() <= budget_ - bytes; }
  Expected<void> grow(std::vector<Val>& box, std::size_t extra);
  Expected<void> need(std::size_t n) const;
  std::uint64_t le(std::size_t n);
  void push(Val v) { stack_.push_back(v); }
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  Expected<Val> pop();
  Expected<Val> top() const;
  Expected<void> popMark(std::vector<Val>& box);
  Expected<Val> belowMark() const;
  Expected<void> containerFromMark(Kind kind);
  Val newBox(Kind kind);
  Expected<void> pushText(Kind kind, std::size_t lengthBytes);
  void pushInt(std::int64_t x);
  Expected<std::string_view> line();
  Expected<void> global(std::string_view module, std::string_view name);
  Expected<void> memoPut(std::uint64_t index, Val v);
  Expected<void> persistentLoad(Val pid);
  Expected<void> reduce(Val callable, Val args);
  Expected<void> rebuildTensor(const std::vector<Val>& args);

  std::string_view d_;
  std::size_t pos_;
  std::size_t opStart_ = 0;
  std::size_t budget_;
  std::deque<Val> stack_;
  std::deque<std::size_t> marks_;
  std::deque<Val> memo_;  // by index; Unset where nothing was put
  std::size_t memoCount_ = 0;
  std::deque<std::string_view> texts_;
  std::deque<std::int64_t> wide_;
  std::deque<std::vector<Val>> boxes_;
  std::size_t boxBytes_ = 0;  // the boxes' buffers
  std::deque<TensorRec> tensors_;
  std::vector<std::shared_ptr<Storage>> storages_;  // met through persistent ids, in order
  std::unordered_map<std::string_view, std::size_t> byKey_;  // storage key -> index in `storages_`
  std::size_t extraBytes_ = 0;  // storages and their index
};

// The state dict pickled at `pos` of `data` (advanced past its STOP), read
// within the budget of a checkpoint of `inputSize` bytes.
Expected<StateDict> readStateDict(std::string_view data, std::size_t& pos, std::size_t inputSize);

}  // namespace ostrel::modelstore
