// The checkpoint reader on torch's two forms and on hostile pickles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "platform/encoder/checkpoint.h"
#include "platform/file/file.h"

namespace ostrel::encoder::store {
namespace {

using namespace std::string_literals;

// The trailing slash lets fixture names be appended directly.
const std::string kFixtures = std::string(OSTREL_SOURCE_DIR) + "/platform/encoder/tests/fixtures/";

std::string fixture(const std::string& name) {
  std::string data, error;
  // EXPECT rather than ASSERT, so a missing file returns an empty string and the caller then fails
  // on parsing or size.
  EXPECT_TRUE(file::readFile(kFixtures + name, data, error)) << error;
  return data;
}

// One tensor from store_expected.json, where each entry is a [shape, values] pair.
struct Expected {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

std::map<std::string, Expected> expected(const std::string& prefix) {
  auto doc = nlohmann::json::parse(fixture("store_expected.json"));
  std::map<std::string, Expected> out;
  for (auto& [name, v] : doc.items()) {
    // rfind(x, 0) == 0 is a starts-with test. An empty prefix selects every entry not starting
    // with "mixed."; a non-empty prefix selects entries that start with it. The prefix is then
    // stripped, so "mixed.half" is keyed as "half".
    if (prefix.empty() ? name.rfind("mixed.", 0) == 0 : name.rfind(prefix, 0) != 0) continue;
    Expected e;
    e.shape = v[0].get<std::vector<std::int64_t>>();
    // JSON numbers arrive as double. Narrowing them to float keeps the exact comparison in
    // expectMatches valid for float32 values.
    for (double x : v[1]) e.values.push_back(static_cast<float>(x));
    out[name.substr(prefix.size())] = e;
  }
  return out;
}

std::vector<float> values(const Tensor& t) {
  std::vector<float> out(t.numel());
  std::string error;
  EXPECT_TRUE(copyAsFloat(t, out.data(), error)) << t.name << ": " << error;
  return out;
}

void expectMatches(const Checkpoint& cp, const std::map<std::string, Expected>& want,
                   const std::vector<std::string>& nonFloat) {
  // Every tensor must either have an expected entry or be named in nonFloat. Counting the matched
  // floats against want.size() also catches an expected tensor that never appeared.
  std::size_t floats = 0;
  for (const Tensor& t : cp.tensors) {
    auto it = want.find(t.name);
    if (it == want.end()) {
      EXPECT_NE(std::find(nonFloat.begin(), nonFloat.end(), t.name), nonFloat.end()) << t.name;
      continue;
    }
    ++floats;
    EXPECT_EQ(t.shape, it->second.shape) << t.name;
    EXPECT_EQ(values(t), it->second.values) << t.name;  // exact: every value is a float32
  }
  EXPECT_EQ(floats, want.size());
}

TEST(StoreCheckpoint, TinyModelBothForms) {
  auto want = expected("");
  // 5 embedding tensors, 16 per layer over 2 layers, and 2 pooler tensors: 39 in all.
  ASSERT_EQ(want.size(), 5u + 16u * 2 + 2);
  for (const char* name : {"store_tiny/pytorch_model.bin", "store_tiny_legacy.bin"}) {
    SCOPED_TRACE(name);
    Checkpoint cp;
    std::string error;
    ASSERT_TRUE(readCheckpoint(kFixtures + name, cp, error)) << error;
    // The extra tensor is the int64 embeddings.position_ids buffer, which has no float entry.
    ASSERT_EQ(cp.tensors.size(), want.size() + 1);
    // State-dict order is kept.
    EXPECT_EQ(cp.tensors[0].name, "embeddings.position_ids");
    EXPECT_EQ(cp.tensors[0].storage->dtype, DType::Int64);
    EXPECT_EQ(cp.tensors[1].name, "embeddings.word_embeddings.weight");
    EXPECT_EQ(cp.tensors.back().name, "pooler.dense.bias");
    expectMatches(cp, want, {"embeddings.position_ids"});
    std::vector<float> ids(8);
    // An int64 tensor is refused rather than converted to float.
    EXPECT_FALSE(copyAsFloat(cp.tensors[0], ids.data(), error));
    EXPECT_EQ(error, "tensor of type int64 cannot be read as float32");
  }
}

TEST(StoreCheckpoint, DtypesAndViewsBothForms) {
  auto want = expected("mixed.");
  ASSERT_EQ(want.size(), 7u);
  // The fixture's half values include the largest half and a subnormal.
  EXPECT_EQ(want["half"].values[2], 65504.0f);
  EXPECT_GT(want["half"].values[3], 0.0f);
  EXPECT_LT(want["half"].values[3], 6.2e-5f);
  for (const char* name : {"store_mixed_zip.bin", "store_mixed_legacy.bin"}) {
    SCOPED_TRACE(name);
    Checkpoint cp;
    std::string error;
    ASSERT_TRUE(readCheckpoint(kFixtures + name, cp, error)) << error;
    expectMatches(cp, want, {"ids"});
    std::map<std::string, const Tensor*> by;
    for (const auto& t : cp.tensors) by[t.name] = &t;
    // The stride is taken from the pickle, not recomputed as contiguous. Copying must follow it.
    EXPECT_EQ(by["transposed"]->stride, (std::vector<std::int64_t>{1, 3}));
    // Offsets are counted in elements of the storage.
    EXPECT_EQ(by["rows"]->offset, 6u);
    EXPECT_EQ(by["column"]->offset, 1u);
    // The same shared_ptr: both views are read from one Storage object, not from two copies.
    EXPECT_EQ(by["rows"]->storage, by["transposed"]->storage);  // one shared storage
  }
}

TEST(StoreCheckpoint, MissingFile) {
  Checkpoint cp;
  std::string error;
  EXPECT_FALSE(readCheckpoint(kFixtures + "nope.bin", cp, error));
  EXPECT_EQ(error, "open " + kFixtures + "nope.bin: no such file or directory");
}

// Every cut of a valid checkpoint fails cleanly.
TEST(StoreCheckpoint, TruncatedFilesFail) {
  for (const char* name : {"store_tiny_legacy.bin", "store_mixed_legacy.bin", "store_mixed_zip.bin"}) {
    std::string data = fixture(name);
    // Every cut within the first 400 bytes, where the headers are, then every 97th byte. Cut 0 is
    // the empty input; the full size is never reached, so every input is incomplete.
    for (std::size_t cut = 0; cut < data.size(); cut += (cut < 400 ? 1 : 97)) {
      Checkpoint cp;
      std::string error;
      EXPECT_FALSE(readCheckpointBytes(std::string_view(data).substr(0, cut), cp, error)) << name << " " << cut;
      EXPECT_FALSE(error.empty());
    }
  }
}

// A pickle built by hand: protocol 2, then `body`, then STOP.
std::string pickle(const std::string& body) { return std::string("\x80\x02", 2) + body + "."; }

// Returns "ok" on success so that each case compares a single string.
std::string unpickleError(const std::string& data) {
  std::vector<Tensor> tensors;
  std::vector<std::shared_ptr<Storage>> storages;
  std::string error;
  std::size_t pos = 0;
  if (unpickleStateDict(data, pos, tensors, storages, error)) return "ok";
  return error;
}

// Little-endian, as pickle's 4-byte length and memo fields require.
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(v >> (8 * k));
  return s;
}
// Pickle BINUNICODE: opcode 'X', a 4-byte length, then the bytes.
std::string str(const std::string& s) {
  std::string out = "X";
  out += u32(static_cast<std::uint32_t>(s.size()));
  return out += s;
}

// {name: _rebuild_tensor_v2(storage(numel), offset, size, stride, False, OrderedDict())}
std::string tensorPickle(const std::string& storageType, const std::string& numel, const std::string& offset,
                         const std::string& size, const std::string& stride) {
  // The storage enters through a persistent id (BINPERSID 'Q') built from a tuple of "storage",
  // the storage class, key "0", "cpu" and numel. NEWFALSE ('\x89') is the requires_grad argument,
  // and 'R'/'u' reduce and store the entry.
  return pickle("ccollections\nOrderedDict\n)R(" + str("w") + "ctorch._utils\n_rebuild_tensor_v2\n((" +
                str("storage") + "ctorch\n" + storageType + "\n" + str("0") + str("cpu") + numel + "tQ" + offset +
                size + stride + "\x89" + "ccollections\nOrderedDict\n)Rt" + "Ru");
}

TEST(StoreCheckpoint, HandBuiltPickleReads) {
  // Six elements, offset 0, size (2, 3) and stride (3, 1) fill the storage exactly, so this is the
  // boundary the rejected cases below step past.
  std::string ok = tensorPickle("FloatStorage", "K\x06", "K\x00"s, std::string("K\x02K\x03\x86", 5),
                                std::string("K\x03K\x01\x86", 5));
  ASSERT_EQ(unpickleError(ok), "ok");
}

TEST(StoreCheckpoint, HostilePicklesAreRejected) {
  const std::string two3("K\x02K\x03\x86", 5), str31("K\x03K\x01\x86", 5);
  // Each message reports where the offending opcode starts; byte 2 is the first opcode after the
  // protocol header. In the tensor cases the byte moves with the argument lengths. For example, a
  // 5-byte BININT offset instead of the 2-byte one moves 162 to 165, and the 10-byte numel plus
  // the 21-byte size give 162 + 8 + 16 = 186.
  const std::pair<std::string, std::string> cases[] = {
      {pickle("cos\nsystem\n" + str("echo pwned") + "\x85R"),
       "invalid checkpoint pickle at byte 2: refers to \"os.system\", which a state dict does not need"},
      {pickle(str("builtins") + str("eval") + "\x93"),
       "invalid checkpoint pickle at byte 24: refers to \"builtins.eval\", which a state dict does not need"},
      {pickle("ctorch\nload\n"), "invalid checkpoint pickle at byte 2: refers to \"torch.load\", which a "
                                 "state dict does not need"},
      // A storage type as a callable.
      {pickle("ctorch\nFloatStorage\n)R"), "invalid checkpoint pickle at byte 23: REDUCE of \"torch.FloatStorage\""},
      // Opcodes outside the state-dict set: INST, OBJ, NEWOBJ, EXT1, PERSID (text).
      {pickle("ios\nsystem\n"), "invalid checkpoint pickle at byte 2: unsupported opcode 0x69"},
      {pickle("(o"), "invalid checkpoint pickle at byte 3: unsupported opcode 0x6f"},
      {pickle("\x81"), "invalid checkpoint pickle at byte 2: unsupported opcode 0x81"},
      {pickle("\x82\x01"), "invalid checkpoint pickle at byte 2: unsupported opcode 0x82"},
      {pickle("P0\n"), "invalid checkpoint pickle at byte 2: unsupported opcode 0x50"},
      // Sizes far beyond the data.
      {pickle("X\xff\xff\xff\xff" "abc"), "invalid checkpoint pickle at byte 2: string longer than the data"},
      {pickle("\x8d\xff\xff\xff\xff\xff\xff\xff\x7f"), "invalid checkpoint pickle at byte 2: string longer than the data"},
      {pickle("B\x00\x00\x00\x80"s), "invalid checkpoint pickle at byte 2: string longer than the data"},
      {tensorPickle("FloatStorage", "K\x06", "K\x00"s, std::string("J\xff\xff\xff\x7fJ\xff\xff\xff\x7f\x86", 11),
                    str31),
       "invalid checkpoint pickle at byte 168: tensor reaches past its storage"},
      {tensorPickle("FloatStorage", "K\x06", "K\x01", two3, str31),
       "invalid checkpoint pickle at byte 162: tensor reaches past its storage"},
      {tensorPickle("FloatStorage", "K\x06", "K\x00"s, two3, std::string("K\x04K\x01\x86", 5)),
       "invalid checkpoint pickle at byte 162: tensor reaches past its storage"},
      {tensorPickle("FloatStorage", std::string("\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x3f", 10), "K\x00"s,
                    std::string("\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x20\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x20\x86", 21),
                    std::string("K\x01K\x01\x86", 5)),
       "invalid checkpoint pickle at byte 186: tensor size out of range"},
      {tensorPickle("FloatStorage", "K\x06", std::string("J\xff\xff\xff\xff", 5), two3, str31),
       "invalid checkpoint pickle at byte 165: tensor with a bad storage offset"},
      {tensorPickle("ComplexFloatStorage", "K\x06", "K\x00"s, two3, str31),
       "invalid checkpoint pickle at byte 83: refers to \"torch.ComplexFloatStorage\", which a state dict does not "
       "need"},
      // Truncated and malformed streams.
      {pickle("X\x05\x00\x00\x00" "ab"s).substr(0, 9), "invalid checkpoint pickle at byte 2: string longer than the data"},
      {std::string("\x80\x02}", 3), "invalid checkpoint pickle at byte 3: data ends early"},
      {pickle("h\x07"), "invalid checkpoint pickle at byte 2: memo entry missing"},
      {pickle("j\xff\xff\xff\xff"), "invalid checkpoint pickle at byte 2: memo entry missing"},
      {pickle("t"), "invalid checkpoint pickle at byte 2: no mark on the stack"},
      {pickle("0"), "invalid checkpoint pickle at byte 2: stack underflow"},
      {pickle("(K\x01s"), "invalid checkpoint pickle at byte 5: stack underflow"},
      {pickle("]K\x01K\x02s"), "invalid checkpoint pickle at byte 7: SETITEM on something other than a dict"},
      {std::string("\x80\x09}.", 4), "invalid checkpoint pickle at byte 0: unsupported pickle protocol"},
      // Not a state dict of tensors.
      {pickle("]"), "checkpoint is not a state dict"},
      {pickle(std::string("}") += str("w") += "K\x01s"), "checkpoint entry \"w\" is not a tensor"},
      {pickle("}K\x01K\x01s"), "checkpoint has a key that is not a string"},
  };
  // Each case is parsed on its own, from byte 0.
  for (const auto& [data, want] : cases) EXPECT_EQ(unpickleError(data), want);
}

// Nesting a million lists inside each other, or a list inside itself, is
// released without recursion.
TEST(StoreCheckpoint, DeepAndCyclicPicklesDoNotCrash) {
  // Each round creates list k and memoizes it, fetches list k-1 and then list k, appends k into
  // k-1, and pops. The result is a chain of lists each nested in the previous one, with the
  // outermost list left on the stack.
  std::string chain = "\x80\x02]r";
  chain += u32(0);
  for (std::uint32_t k = 1; k < 200000; ++k) ((((chain += "]r") += u32(k)) += "j") += u32(k - 1)) += "j", (chain += u32(k)) += "a0";
  (chain += "j") += u32(0);
  chain += ".";
  // The top-level object is a list, so parsing reaches the state-dict check. The nested chain must
  // still be released when the call returns.
  EXPECT_EQ(unpickleError(chain), "checkpoint is not a state dict");
  // An empty list is memoized, fetched back, and appended to itself.
  std::string cycle = pickle("]q\x00h\x00" "a"s);
  EXPECT_EQ(unpickleError(cycle), "checkpoint is not a state dict");
}

TEST(StoreCheckpoint, ZipArchivesThatAreNotCheckpoints) {
  std::string zip = fixture("store_mixed_zip.bin");
  Checkpoint cp;
  std::string error;
  // A zip whose data.pkl entry was renamed: the archive holds no pickle.
  std::string renamed = zip;
  // The name is replaced at every occurrence, because a zip stores each entry's name both in its
  // local header and in the central directory. Keeping the length the same keeps every offset
  // valid.
  for (std::size_t at = 0; (at = renamed.find("data.pkl", at)) != std::string::npos; at += 8)
    renamed.replace(at, 8, "data.pkx");
  EXPECT_FALSE(readCheckpointBytes(renamed, cp, error));
  EXPECT_EQ(error, "checkpoint archive holds no data.pkl");
  // A storage entry under another name.
  std::string lost = zip;
  // Turns "/data/0" into "/data/x" at each occurrence, with the same length, so only the storage
  // lookup fails.
  for (std::size_t at = 0; (at = lost.find("/data/0", at)) != std::string::npos; at += 7) lost[at + 6] = 'x';
  EXPECT_FALSE(readCheckpointBytes(lost, cp, error));
  EXPECT_EQ(error, "checkpoint archive lacks \"store_mixed_zip/data/0\"");
  // Garbage that starts like a zip.
  EXPECT_FALSE(readCheckpointBytes(std::string("PK\x03\x04garbage", 11), cp, error));
  EXPECT_EQ(error.rfind("cannot open checkpoint archive: ", 0), 0u) << error;
  // A legacy stream from another program.
  EXPECT_FALSE(readCheckpointBytes(pickle("K\x01"), cp, error));
  EXPECT_EQ(error, "not a PyTorch checkpoint (bad magic number)");
}

TEST(StoreCheckpoint, BigEndianLegacyRejected) {
  std::string data = fixture("store_mixed_legacy.bin");
  std::size_t at = data.find("little_endian");
  ASSERT_NE(at, std::string::npos);
  // The value follows the key and its memo put: NEWTRUE becomes NEWFALSE.
  std::size_t v = data.find('\x88', at);
  ASSERT_NE(v, std::string::npos);
  data[v] = '\x89';
  Checkpoint cp;
  std::string error;
  EXPECT_FALSE(readCheckpointBytes(data, cp, error));
  EXPECT_EQ(error, "big-endian checkpoints are not supported");
}

// Random byte flips, insertions and cuts of valid checkpoints: every result
// is either read or refused, never a crash or a read out of bounds.
TEST(StoreCheckpoint, MutatedCheckpointsNeverCrash) {
  // xorshift64 with a fixed seed, so every run applies the same mutations.
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (const char* name : {"store_mixed_legacy.bin", "store_mixed_zip.bin", "store_tiny_legacy.bin"}) {
    const std::string original = fixture(name);
    int read = 0;
    for (int round = 0; round < 1500; ++round) {
      std::string data = original;
      // One to four mutations per round.
      for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
        // The data never shrinks below one byte, because truncation keeps at least one, so the
        // modulo never divides by zero.
        std::size_t at = next() % data.size();
        switch (next() % 4) {
          case 0: data[at] = static_cast<char>(next()); break;
          case 1: data[at] = static_cast<char>(data[at] ^ (1 << (next() % 8))); break;
          case 2: data.insert(at, 1, static_cast<char>(next())); break;
          default: data.resize(std::max<std::size_t>(at, 1)); break;
        }
      }
      Checkpoint cp;
      std::string error;
      if (readCheckpointBytes(data, cp, error)) {
        ++read;
        for (const Tensor& t : cp.tensors) {
          std::vector<float> out(t.numel());
          // The result is ignored here; only bounds-respecting reads over any accepted tensor
          // matter.
          copyAsFloat(t, out.data(), error);  // stays inside the storage
        }
      } else {
        EXPECT_FALSE(error.empty());
      }
    }
    EXPECT_GT(read, 0) << name;  // some flips land in the weights and still read
  }
}

}  // namespace
}  // namespace ostrel::encoder::store
