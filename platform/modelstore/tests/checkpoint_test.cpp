// The checkpoint reader on torch's two forms and on hostile pickles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zip.h>

#include <functional>
#include <map>

#include "platform/file/file.h"
#include "platform/modelstore/checkpoint.h"
#include "platform/modelstore/tests/test_util.h"
#include "platform/modelstore/unpickler.h"
#include "testing/program.h"

namespace ostrel::modelstore {
namespace {

using namespace std::string_literals;

const std::string kFixtures = testing::kFixtures.string() + "/";

std::string fixture(const std::string& name) {
  auto data = file::readFile(kFixtures + name);
  EXPECT_TRUE(data) << data.error();
  return data ? *data : std::string();
}

// The failure of reading `bytes`, or "(read)".
std::string readError(std::string_view bytes) {
  auto cp = readCheckpointBytes(bytes);
  return cp ? "(read)" : cp.error();
}

struct WantTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

std::map<std::string, WantTensor> expected(const std::string& prefix) {
  auto doc = nlohmann::json::parse(fixture("store_expected.json"));
  std::map<std::string, WantTensor> out;
  for (auto& [name, v] : doc.items()) {
    if (prefix.empty() ? name.rfind("mixed.", 0) == 0 : name.rfind(prefix, 0) != 0) continue;
    WantTensor e;
    e.shape = v[0].get<std::vector<std::int64_t>>();
    for (double x : v[1]) e.values.push_back(static_cast<float>(x));
    out[name.substr(prefix.size())] = e;
  }
  return out;
}

std::vector<float> values(const Tensor& t) {
  std::vector<float> out(t.numel());
  const auto copied = copyAsFloat(t, out.data());
  EXPECT_TRUE(copied) << t.name << ": " << copied.error();
  return out;
}

void expectMatches(const Checkpoint& cp, const std::map<std::string, WantTensor>& want,
                   const std::vector<std::string>& nonFloat) {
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
  ASSERT_EQ(want.size(), 5u + 16u * 2 + 2);
  for (const char* name : {"store_tiny/pytorch_model.bin", "store_tiny_legacy.bin"}) {
    SCOPED_TRACE(name);
    const auto read = readCheckpoint(kFixtures + name);
    ASSERT_TRUE(read) << read.error();
    const Checkpoint& cp = *read;
    ASSERT_EQ(cp.tensors.size(), want.size() + 1);
    // State-dict order is kept.
    EXPECT_EQ(cp.tensors[0].name, "embeddings.position_ids");
    EXPECT_EQ(cp.tensors[0].storage->dtype, DType::Int64);
    EXPECT_EQ(cp.tensors[1].name, "embeddings.word_embeddings.weight");
    EXPECT_EQ(cp.tensors.back().name, "pooler.dense.bias");
    expectMatches(cp, want, {"embeddings.position_ids"});
    std::vector<float> ids(8);
    const auto copied = copyAsFloat(cp.tensors[0], ids.data());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "tensor of type int64 cannot be read as float32");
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
    const auto read = readCheckpoint(kFixtures + name);
    ASSERT_TRUE(read) << read.error();
    const Checkpoint& cp = *read;
    expectMatches(cp, want, {"ids"});
    std::map<std::string, const Tensor*> by;
    for (const auto& t : cp.tensors) by[t.name] = &t;
    EXPECT_EQ(by["transposed"]->stride, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(by["rows"]->offset, 6u);
    EXPECT_EQ(by["column"]->offset, 1u);
    EXPECT_EQ(by["rows"]->storage, by["transposed"]->storage);  // one shared storage
  }
}

TEST(StoreCheckpoint, MissingFile) {
  const auto cp = readCheckpoint(kFixtures + "nope.bin");
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error(), "open " + kFixtures + "nope.bin: no such file or directory");
}

// Every cut of a valid checkpoint fails cleanly.
TEST(StoreCheckpoint, TruncatedFilesFail) {
  for (const char* name : {"store_tiny_legacy.bin", "store_mixed_legacy.bin", "store_mixed_zip.bin"}) {
    std::string data = fixture(name);
    for (std::size_t cut = 0; cut < data.size(); cut += (cut < 400 ? 1 : 97)) {
      const auto cp = readCheckpointBytes(std::string_view(data).substr(0, cut));
      ASSERT_FALSE(cp) << name << " " << cut;
      EXPECT_FALSE(cp.error().empty());
    }
  }
}

// A pickle built by hand: protocol 2, then `body`, then STOP.
std::string pickle(const std::string& body) { return std::string("\x80\x02", 2) + body + "."; }

std::string unpickleError(const std::string& data) {
  std::size_t pos = 0;
  auto dict = readStateDict(data, pos, data.size());
  return dict ? "ok" : dict.error();
}

std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(v >> (8 * k));
  return s;
}
std::string str(const std::string& s) {
  std::string out = "X";
  out += u32(static_cast<std::uint32_t>(s.size()));
  return out += s;
}

// {name: _rebuild_tensor_v2(storage(numel), offset, size, stride, False, OrderedDict())}
std::string tensorPickle(const std::string& storageType, const std::string& numel, const std::string& offset,
                         const std::string& size, const std::string& stride) {
  return pickle("ccollections\nOrderedDict\n)R(" + str("w") + "ctorch._utils\n_rebuild_tensor_v2\n((" +
                str("storage") + "ctorch\n" + storageType + "\n" + str("0") + str("cpu") + numel + "tQ" + offset +
                size + stride + "\x89" + "ccollections\nOrderedDict\n)Rt" + "Ru");
}

TEST(StoreCheckpoint, HandBuiltPickleReads) {
  std::string ok = tensorPickle("FloatStorage", "K\x06", "K\x00"s, std::string("K\x02K\x03\x86", 5),
                                std::string("K\x03K\x01\x86", 5));
  ASSERT_EQ(unpickleError(ok), "ok");
}

TEST(StoreCheckpoint, HostilePicklesAreRejected) {
  const std::string two3("K\x02K\x03\x86", 5), str31("K\x03K\x01\x86", 5);
  const std::pair<std::string, std::string> cases[] = {
      {pickle("cos\nsystem\n" + str("echo pwned") + "\x85R"),
       "invalid checkpoint pickle at byte 2: refers to \"os.system\", which a state dict does not need"},
      {pickle(str("builtins") + str("eval") + "\x93"),
       "invalid checkpoint pickle at byte 24: refers to \"builtins.eval\", which a state dict does not need"},
      {pickle("ctorch\nload\n"), "invalid checkpoint pickle at byte 2: refers to \"torch.load\", which a "
                                 "state dict does not need"},
      // Names are quoted as the store's other failure texts quote them.
      {pickle("cb\xc3\xa9\n\x01x\xff\tz\n"),
       "invalid checkpoint pickle at byte 2: refers to \"b\xc3\xa9.\\x01x\\xff\\tz\", which a state dict does not need"},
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
  for (const auto& [data, want] : cases) EXPECT_EQ(unpickleError(data), want);
}

// Nesting a million lists inside each other, or a list inside itself, is
// released without recursion.
TEST(StoreCheckpoint, DeepAndCyclicPicklesDoNotCrash) {
  std::string chain = "\x80\x02]r";
  chain += u32(0);
  for (std::uint32_t k = 1; k < 200000; ++k) ((((chain += "]r") += u32(k)) += "j") += u32(k - 1)) += "j", (chain += u32(k)) += "a0";
  (chain += "j") += u32(0);
  chain += ".";
  EXPECT_EQ(unpickleError(chain), "checkpoint is not a state dict");
  std::string cycle = pickle("]q\x00h\x00" "a"s);
  EXPECT_EQ(unpickleError(cycle), "checkpoint is not a state dict");
}

TEST(StoreCheckpoint, ZipArchivesThatAreNotCheckpoints) {
  std::string zip = fixture("store_mixed_zip.bin");
  // A zip whose data.pkl entry was renamed: the archive holds no pickle.
  std::string renamed = zip;
  for (std::size_t at = 0; (at = renamed.find("data.pkl", at)) != std::string::npos; at += 8)
    renamed.replace(at, 8, "data.pkx");
  EXPECT_EQ(readError(renamed), "checkpoint archive holds no data.pkl");
  // A storage entry under another name.
  std::string lost = zip;
  for (std::size_t at = 0; (at = lost.find("/data/0", at)) != std::string::npos; at += 7) lost[at + 6] = 'x';
  EXPECT_EQ(readError(lost), "checkpoint archive lacks \"store_mixed_zip/data/0\"");
  // Garbage that starts like a zip.
  const std::string garbage = readError(std::string("PK\x03\x04garbage", 11));
  EXPECT_EQ(garbage.rfind("cannot open checkpoint archive: ", 0), 0u) << garbage;
  // A legacy stream from another program.
  EXPECT_EQ(readError(pickle("K\x01")), "not a PyTorch checkpoint (bad magic number)");
}

TEST(StoreCheckpoint, BigEndianLegacyRejected) {
  std::string data = fixture("store_mixed_legacy.bin");
  std::size_t at = data.find("little_endian");
  ASSERT_NE(at, std::string::npos);
  // The value follows the key and its memo put: NEWTRUE becomes NEWFALSE.
  std::size_t v = data.find('\x88', at);
  ASSERT_NE(v, std::string::npos);
  data[v] = '\x89';
  EXPECT_EQ(readError(data), "big-endian checkpoints are not supported");
}

// Random byte flips, insertions and cuts of valid checkpoints: every result
// is either read or refused, never a crash or a read out of bounds.
TEST(StoreCheckpoint, MutatedCheckpointsNeverCrash) {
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
      for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
        std::size_t at = next() % data.size();
        switch (next() % 4) {
          case 0: data[at] = static_cast<char>(next()); break;
          case 1: data[at] = static_cast<char>(data[at] ^ (1 << (next() % 8))); break;
          case 2: data.insert(at, 1, static_cast<char>(next())); break;
          default: data.resize(std::max<std::size_t>(at, 1)); break;
        }
      }
      const auto cp = readCheckpointBytes(data);
      if (cp) {
        ++read;
        for (const Tensor& t : cp->tensors) {
          std::vector<float> out(t.numel());
          (void)copyAsFloat(t, out.data());  // stays inside the storage
        }
      } else {
        EXPECT_FALSE(cp.error().empty());
      }
    }
    EXPECT_GT(read, 0) << name;  // some flips land in the weights and still read
  }
}

// ---------------------------------------------------------------------------
// Memory: the reader's tables grow with the checkpoint by a small factor at
// most, and pickles that would need more are refused.

// Runs `body` in a child process that may map at most `extra` bytes more than
// this process has mapped now; true when the child returned true (not when
// it failed, ran out of memory or aborted). An address-space limit cannot
// work under AddressSanitizer, which reserves terabytes up front: there the
// body runs here, without a limit.
bool withinMemory(std::size_t extra, const std::function<bool()>& body) {
#if defined(__SANITIZE_ADDRESS__)
  (void)extra;
  return body();
#else
  const ostrel::testing::Finished child = ostrel::testing::runInChild([&] { return body() ? 0 : 1; }, extra);
  std::fputs(child.err.c_str(), stderr);  // what went wrong, if anything
  return child.status == 0;
#endif
}

// True when reading `bytes` fails with exactly `want`; says what it got if not.
bool failsWith(std::string_view bytes, const std::string& want) {
  const std::string error = readError(bytes);
  if (error == want) return true;
  std::fprintf(stderr, "got: %s\nwant: %s\n", error.c_str(), want.c_str());
  return false;
}

// An entry of a generated zip archive: `head`, then `fill` up to `size`
// bytes, deflated as it is generated.
struct Generated {
  std::string name, head;
  char fill;
  std::uint64_t size, pos = 0;
};

// The bytes of a zip archive of `entries`.
std::string deflatedZip(std::vector<Generated> entries) {
  auto callback = [](void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
    auto& s = *static_cast<Generated*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: s.pos = 0; return 0;
      case ZIP_SOURCE_READ: {
        auto n = std::min<std::uint64_t>(len, s.size - s.pos);
        auto* out = static_cast<char*>(data);
        for (std::uint64_t k = 0; k < n; ++k, ++s.pos) out[k] = s.pos < s.head.size() ? s.head[s.pos] : s.fill;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return 2 * sizeof(int);  // no error to report: zeros
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: return -1;
    }
  };
  testing::TempDir dir("zip");
  std::string path = (dir.path / "checkpoint.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (Generated& e : entries) {
    zip_int64_t index = zip_file_add(z, e.name.c_str(), zip_source_function(z, callback, &e), 0);
    EXPECT_GE(index, 0);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  }
  EXPECT_EQ(zip_close(z), 0) << zip_strerror(z);
  return testing::readAll(path);
}

// A zip archive holding only "archive/data.pkl".
std::string deflatedPickleZip(const std::string& head, char fill, std::uint64_t size) {
  return deflatedZip({{"archive/data.pkl", head, fill, size}});
}

// The three shapes that once took about 175 bytes of memory per pickle byte
// (1.7 GB for the first) and aborted: a 10 MB legacy checkpoint of None
// opcodes, and zip archives of 20 KB and 195 KB whose deflated data.pkl of
// the same opcodes inflates to 20 MB and 200 MB. Each now fails within 256
// MB more than the test has mapped, with its own error.
TEST(StoreCheckpointMemory, HostileShapesFailWithinAFewTimesTheirSize) {
  const std::string proto("\x80\x02", 2);
  std::string legacy = proto + std::string(10'000'000 - 2, 'N');
  EXPECT_TRUE(withinMemory(256 << 20, [&] {
    return failsWith(legacy, "invalid checkpoint pickle at byte 10000000: data ends early");
  }));
  for (std::uint64_t size : {20'000'000u, 200'000'000u}) {
    SCOPED_TRACE(size);
    std::string zip = deflatedPickleZip(proto, 'N', size);
    EXPECT_LT(zip.size(), size / 900);  // deflate's ratio: 20 KB and 195 KB
    EXPECT_TRUE(withinMemory(256 << 20, [&] {
      return failsWith(zip, "checkpoint entry \"archive/data.pkl\" is too large for a state dict: " +
                                std::to_string(size) + " bytes in an archive of " + std::to_string(zip.size()));
    }));
  }
}

// A data.pkl as large as its archive, or up to 1 MiB, is still read.
TEST(StoreCheckpointMemory, SmallDeflatedPickleIsRead) {
  std::string zip = deflatedPickleZip(std::string("\x80\x02}", 3), '.', 1 << 20);
  const auto cp = readCheckpointBytes(zip);
  ASSERT_TRUE(cp) << cp.error();  // "}" then STOP: an empty state dict
  EXPECT_TRUE(cp->tensors.empty());
  zip = deflatedPickleZip(std::string("\x80\x02}", 3), '.', (1 << 20) + 1);
  const std::string error = readError(zip);
  EXPECT_EQ(error.rfind("checkpoint entry \"archive/data.pkl\" is too large for a state dict: 1048577 bytes", 0), 0u)
      << error;
}

// Pickles whose values cost more than the budget of 16 bytes per input byte
// (and 1 MiB) stop where they pass it; the same opcodes in a small pickle run
// to the end of the data.
TEST(StoreCheckpointMemory, BudgetStopsCostlyPickles) {
  struct Case {
    const char* name;
    std::string unit;   // repeated to fill the pickle
    bool refused;       // at 2 MiB
  };
  const Case cases[] = {
      {"None", "N", false},                         // one word per byte
      {"marks", "(", false},
      {"empty tuples", ")", false},                  // shared, not allocated
      {"empty lists", "]", true},                    // a container each
      {"one-tuples", "K\x01\x85", true},
      {"dicts of two", "}NNs", false},               // exactly 16 bytes per byte
      {"strings", std::string("\x8c\x00", 2), false},  // views into the input
      {"memoized", "N\x94", false},
      {"appends", "]Na", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size : {std::size_t(4000), std::size_t(2) << 20}) {
      std::string data = "\x80\x02";
      while (data.size() + c.unit.size() <= size) data += c.unit;
      std::string error = unpickleError(data);
      bool refused = error.find(": too many values for a state dict of this size") != std::string::npos;
      EXPECT_EQ(refused, c.refused && size > 4000) << error;
      if (!refused) {
        EXPECT_EQ(error, "invalid checkpoint pickle at byte " + std::to_string(data.size()) + ": data ends early");
      }
    }
  }
  // A memo index far beyond the pickle would need memory for every index below it.
  EXPECT_EQ(unpickleError(pickle("Nr\xff\xff\xff\x7f")),
            "invalid checkpoint pickle at byte 3: too many values for a state dict of this size");
  EXPECT_EQ(unpickleError(pickle("Nr" + u32(0x10000) + "0h\x00"s)),
            "invalid checkpoint pickle at byte 9: memo entry missing");
}

// A dict naming one memoized tensor under ever new names: each entry costs a
// few pickle bytes but a tensor record in the result, which the budget counts.
TEST(StoreCheckpointMemory, BudgetCountsTheStateDict) {
  const std::string two3("K\x02K\x03\x86", 5), str31("K\x03K\x01\x86", 5);
  std::string tensor = "ctorch._utils\n_rebuild_tensor_v2\n((" + str("storage") + "ctorch\nFloatStorage\n" + str("0") +
                       str("cpu") + "K\x06tQK\x00"s + two3 + str31 + "\x89" + "ccollections\nOrderedDict\n)RtRq\x00"s;
  auto dict = [&](std::size_t entries) {
    std::string body = tensor + "0}(";
    for (std::size_t k = 0; k < entries; ++k) {
      std::string name = std::to_string(k);
      ((body += '\x8c') += static_cast<char>(name.size())) += name;
      body += "h\x00"s;
    }
    return pickle(body + "u");
  };
  std::size_t pos = 0;
  const std::string data = dict(1000);
  const auto read = readStateDict(data, pos, data.size());
  ASSERT_TRUE(read) << read.error();
  const std::vector<Tensor>& tensors = read->tensors;
  ASSERT_EQ(tensors.size(), 1000u);
  EXPECT_EQ(tensors[999].name, "999");
  EXPECT_EQ(tensors[999].shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(tensors[999].stride, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(read->storages.size(), 1u);
  EXPECT_EQ(pos, data.size());
  EXPECT_EQ(unpickleError(dict(400000)), "checkpoint holds more tensors than a state dict of its size");
}

// Deflated entries may inflate to 16 times the archive, plus 64 MiB: a
// storage of 80 MB of zeros in an archive of 80 KB is refused before it is
// inflated; one of 4 MB is read.
TEST(StoreCheckpointMemory, InflationIsBounded) {
  auto checkpoint = [](std::uint32_t floats) {
    const std::string count = "J"s + u32(floats);
    std::string data = tensorPickle("FloatStorage", count, "K\x00"s, count + "\x85", "K\x01\x85");
    return deflatedZip({{"archive/data.pkl", data, '.', data.size()}, {"archive/data/0", "", '\0', 4ull * floats}});
  };
  const std::string small = checkpoint(1'000'000);
  const auto cp = readCheckpointBytes(small);
  ASSERT_TRUE(cp) << cp.error();
  ASSERT_EQ(cp->tensors.size(), 1u);
  EXPECT_EQ(cp->tensors[0].shape, (std::vector<std::int64_t>{1'000'000}));
  std::string zip = checkpoint(20'000'000);
  ASSERT_LT(16 * zip.size() + (64 << 20), 80'000'000u);
  EXPECT_EQ(readError(zip), "checkpoint entry \"archive/data/0\" inflates beyond 16 times the archive");
}

}  // namespace
}  // namespace ostrel::modelstore
