/*
 * Reads chosen top-level members of JSON config files, and builds and checks a BERT configuration
 * from them. readMembers reads a whole file and streams it through MemberReader, a SAX handler
 * that records only the requested names into Member slots owned by the caller. Each public reader
 * then checks the kinds it got and turns them into values or error messages. readBertConfig
 * combines seven integer sizes, the activation and the first listed architecture, then passes the
 * result to validConfig to bound every size.
 */
#include "platform/modelstore/config.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include "platform/base/error.h"
#include "platform/bert/wordpiece.h"
#include "platform/file/file.h"
#include "platform/modelstore/quote.h"

namespace ostrel::modelstore {
namespace {

// A top-level member of a JSON object, as the store reads it.
struct Member {
  // Absent marks a name that never appeared at the top level. Other covers floats and binary
  // values, so "hidden_size": 768.0 is not an Integer.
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
  // The value is recorded before depth_ rises, so a container opening at depth 0 marks the root as
  // an object. The incremented depth is at least 1, so the handler returns true and parsing goes
  // on.
  bool start_object(std::size_t) override { return value(Member::Object) && ++depth_; }
  bool start_array(std::size_t) override { return value(Member::Array) && ++depth_; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    // Only keys directly inside the root object select a target. target_ is cleared first, so a
    // key not in `names` leaves its value unrecorded.
    if (depth_ != 1) return true;
    target_ = nullptr;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (k == names_[i]) target_ = &members_[i];
    return true;
  }
  // Returning false stops sax_parse, which then returns false, and readMembers reports this
  // message.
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
    // At depth 0 this is the root value, and only its kind is kept.
    if (depth_ == 0) {
      isObject_ = kind == Member::Object;
      return nullptr;
    }
    // The first element of a recorded array is consumed whatever its kind. Later elements then
    // find first_ null and are ignored, and a non-string first element leaves `first` empty.
    if (depth_ == 2 && first_) {
      if (kind == Member::String) first_->first = std::move(*text);
      first_ = nullptr;
      return nullptr;
    }
    if (depth_ != 1 || !target_) return nullptr;
    // Taking the target lets each key set one member only. Resetting the member to Member{} makes
    // a repeated member keep just its last value, clearing a stale `first` as well.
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
Expected<std::string> readWhole(const std::string& path) {
  try {
    return file::readFile(path);
  } catch (const std::bad_alloc&) {
    return unexpected(pathError("read", path, ENOMEM));
  }
}

std::string parseFailure(const std::string& path, std::string_view cause) {
  return "error parsing JSON config file " + quote(path) + ": " + std::string(cause);
}

// The members `names` of the JSON object in the file at `path`.
Expected<void> readMembers(const std::string& path, std::span<const std::string_view> names,
                           std::span<Member> members) {
  auto text = readWhole(path);
  if (!text) return unexpected("error opening config file " + quote(path) + ": " + text.error());
  MemberReader reader(names, members);
  std::string cause;
  try {
    if (!nlohmann::json::sax_parse(*text, &reader))
      cause = reader.error();
    else if (!reader.isObject())
      cause = "not a JSON object";
  } catch (const std::bad_alloc&) {
    // Memory running out during parsing becomes an ENOMEM cause reported like any other parse
    // failure.
    cause = systemCause(ENOMEM);
  }
  // An empty cause means the parse succeeded and the root was an object; names never seen stay
  // Absent.
  if (cause.empty()) return {};
  return unexpected(parseFailure(path, cause));
}

// The model's head, as "architectures" names it.
std::string architectureOf(const Member& architectures) {
  // A missing, null or non-array "architectures", or one whose first element is not a string,
  // gives "".
  return architectures.kind == Member::Array ? architectures.first : "";
}

}  // namespace

Expected<std::string> readModelType(const std::string& path) {
  const std::string_view names[] = {"model_type"};
  Member member;
  if (auto read = readMembers(path, names, {&member, 1}); !read) return unexpected(std::move(read).error());
  // A missing or null model_type is an empty string rather than an error.
  if (member.kind == Member::Absent || member.kind == Member::Null) return std::string();
  if (member.kind != Member::String) return unexpected(parseFailure(path, "\"model_type\" is not a string"));
  return std::move(member.text);
}

Expected<bert::Config> readBertConfig(const std::string& path) {
  // The sizes, in this order, then the activation and the heads.
  static constexpr std::string_view kNames[] = {
      "vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size",
      "max_position_embeddings", "type_vocab_size", "hidden_act", "architectures"};
  // Indices into kNames and members; the first seven entries line up with `sizes`.
  constexpr std::size_t kActivation = 7, kArchitectures = 8;
  bert::Config c;
  std::int32_t* const sizes[] = {&c.vocabSize,        &c.hiddenSize,   &c.numLayers,    &c.numHeads,
                                 &c.intermediateSize, &c.maxPositions, &c.typeVocabSize};
  Member members[std::size(kNames)];
  if (auto read = readMembers(path, kNames, members); !read) return unexpected(std::move(read).error());
  auto bad = [&](std::string_view key, std::string_view what) {
    std::string cause = "\"";
    cause.append(key).append("\" ").append(what);
    return unexpected(parseFailure(path, cause));
  };
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    if (members[i].kind == Member::Absent) return bad(kNames[i], "is missing");
    if (members[i].kind != Member::Integer) return bad(kNames[i], "is not an integer");
    // Values outside int32 become 0, which validConfig rejects. A vocab_size of 5000000000 thus
    // ends as "invalid "vocab_size": 0".
    std::int64_t v = members[i].integer;
    *sizes[i] = v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<std::int32_t>(v);
  }
  const Member& act = members[kActivation];
  if (act.kind != Member::String) return bad("hidden_act", "is not a string");
  if (act.text == "gelu")
    c.activation = bert::Activation::Gelu;
  else if (act.text == "relu")
    c.activation = bert::Activation::Relu;
  else
    return unexpected("unsupported activation " + quote(act.text) + " in \"hidden_act\"");
  // A missing "architectures" gives "", which servesTextEncoding rejects, so the member is in
  // effect required.
  if (auto serves = servesTextEncoding(architectureOf(members[kArchitectures])); !serves)
    return unexpected(std::move(serves).error());
  if (auto valid = validConfig(c); !valid) return unexpected(std::move(valid).error());
  return c;
}

Expected<std::string> readArchitecture(const std::string& path) {
  const std::string_view names[] = {"architectures"};
  Member architectures;
  if (auto read = readMembers(path, names, {&architectures, 1}); !read) return unexpected(std::move(read).error());
  return architectureOf(architectures);
}

Expected<void> servesTextEncoding(std::string_view architecture) {
  if (architecture == "BertModel") return {};
  return unexpected("architecture " + quote(architecture) + " cannot serve text encoding, which needs \"BertModel\"");
}

Expected<bool> readLowerCase(const std::string& path) {
  const std::string_view names[] = {"do_lower_case"};
  Member flag;
  if (auto read = readMembers(path, names, {&flag, 1}); !read) return unexpected(std::move(read).error());
  if (flag.kind == Member::Absent || flag.kind == Member::Null) return false;
  if (flag.kind != Member::Bool) return unexpected(parseFailure(path, "\"do_lower_case\" is not a boolean"));
  return flag.boolean;
}

Expected<bert::Vocab> readVocab(const std::string& path) {
  auto text = readWhole(path);
  // The read error is returned unchanged, without the config-file prefix that readMembers adds.
  if (!text) return unexpected(std::move(text).error());
  try {
    return bert::parseVocab(*text);
  } catch (const std::bad_alloc&) {
    return unexpected(pathError("read", path, ENOMEM));
  }
}

Expected<void> validConfig(const bert::Config& c) {
  struct Limit {
    const char* key;
    std::int32_t value, max;
  };
  const Limit limits[] = {
      {"vocab_size", c.vocabSize, 1 << 24},           {"hidden_size", c.hiddenSize, 1 << 16},
      {"num_hidden_layers", c.numLayers, 1 << 10},    {"num_attention_heads", c.numHeads, 1 << 16},
      {"intermediate_size", c.intermediateSize, 1 << 18},
      {"max_position_embeddings", c.maxPositions, 1 << 20}, {"type_vocab_size", c.typeVocabSize, 1 << 16},
  };
  // Each size must lie in 1..max; a num_hidden_layers of 2000, for example, exceeds 1 << 10.
  for (const auto& l : limits)
    if (l.value < 1 || l.value > l.max)
      return unexpected("invalid \"" + std::string(l.key) + "\": " + std::to_string(l.value));
  // numHeads is already known to be at least 1, so the remainder is defined. A hidden_size of 768
  // with 12 heads passes; 770 fails.
  if (c.hiddenSize % c.numHeads != 0)
    return unexpected("\"hidden_size\" " + std::to_string(c.hiddenSize) +
                      " is not a multiple of \"num_attention_heads\" " + std::to_string(c.numHeads));
  if (c.activation != bert::Activation::Gelu && c.activation != bert::Activation::Relu)
    return unexpected("invalid activation");
  return {};
}

}  // namespace ostrel::modelstore
