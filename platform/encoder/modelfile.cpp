// The converted model file: a 64-byte little-endian header, then every
// parameter as float32 in a fixed order, each starting on a 64-byte boundary,
// so that loading maps the file and points into it. The dense weights are in
// the panel form that the dense kernel reads (dense.h), the other parameters
// as the checkpoint holds them.
//
//   0  magic "OSTRBERT"       8  u32 version (2)      12 u32 activation (0 gelu, 1 relu)
//   16 i32 vocab size, hidden size, layers, heads, intermediate size,
//      max positions, token types                      44 u32 zero
//   48 u64 file size          56 u64 zero
//
// Version 1 stored the dense weights row-major; such a file is refused with
// a message that tells the user to delete it, so that the next run converts
// the model again.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/encoder/dense.h"
#include "platform/encoder/store_internal.h"

namespace ostrel::encoder::store {
namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'B', 'E', 'R', 'T'};
constexpr std::uint32_t kVersion = 2;
// Parameters start at multiples of kAlign bytes from the start of the file, and mmap returns a
// page-aligned address, so every parameter pointer that parseModel hands out is 64-byte aligned in
// memory as well.
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kAlign = 64;

// Writes v least significant byte first, so the header is little-endian on any host: put32(p, 2)
// stores 02 00 00 00, and get32 and get64 read the same order back.
void put32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= std::uint32_t(p[k]) << (8 * k);
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= std::uint64_t(p[k]) << (8 * k);
  return v;
}

}  // namespace

// Checks a configuration's sizes against fixed bounds before anything is laid out or allocated
// from them; the bounds keep every parameter's byte size, such as vocab times hidden times four,
// far inside 64 bits. readBertConfig and parseModel both rely on it, and error names the
// config.json key of the first bad value.
bool validConfig(const BertConfig& c, std::string& error) {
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
  for (const auto& l : limits)
    if (l.value < 1 || l.value > l.max) {
      error = "invalid \"" + std::string(l.key) + "\": " + std::to_string(l.value);
      return false;
    }
  // The bounds above have already made numHeads at least 1, so this cannot divide by zero; hidden
  // 768 with 12 heads passes (64 per head), with 10 heads it fails.
  if (c.hiddenSize % c.numHeads != 0) {
    error = "\"hidden_size\" " + std::to_string(c.hiddenSize) + " is not a multiple of \"num_attention_heads\" " +
            std::to_string(c.numHeads);
    return false;
  }
  if (c.activation != Activation::Gelu && c.activation != Activation::Relu) {
    error = "invalid activation";
    return false;
  }
  return true;
}

// Lists every parameter with its name, element count and byte offset, and returns the total in
// fileSize. The order of the calls below is the order of the file: convert writes with this list
// and parseModel reads with it, so changing a name, the order or the padding changes what
// parseModel accepts. With w null it only computes offsets.
std::vector<Param> modelLayout(const BertConfig& c, BertWeights* w, std::uint64_t& fileSize) {
  const std::uint64_t V = c.vocabSize, H = c.hiddenSize, I = c.intermediateSize, P = c.maxPositions,
                      T = c.typeVocabSize;
  std::vector<Param> params;
  std::uint64_t at = kHeaderSize;
  static const float* scratch;
  auto add = [&](std::string name, std::uint64_t numel, const float** target) {
    params.push_back({std::move(name), numel, at, w ? target : &scratch});
    // Advances to the next multiple of kAlign after this parameter: at 64 with 10 floats (40
    // bytes) gives (64 + 40 + 63) / 64 * 64 = 128, leaving 24 bytes of padding.
    at = (at + numel * 4 + kAlign - 1) / kAlign * kAlign;
  };
  auto addDense = [&](std::string name, std::int32_t out, std::int32_t in, const float** target) {
    params.push_back({std::move(name), std::uint64_t(out) * std::uint64_t(in), at, w ? target : &scratch, out, in});
    // A dense weight reserves its panel size, not its row-major size, because panels pad the
    // output rows to a multiple of kPanel: out 20 and in 3 take 2 panels of 16 by 3, 96 floats,
    // while numel records 60.
    at = (at + panelFloats(out, in) * 4 + kAlign - 1) / kAlign * kAlign;
  };
  const std::int32_t hidden = c.hiddenSize, inter = c.intermediateSize;
  BertWeights dummy;
  BertWeights& x = w ? *w : dummy;
  // The layer list gets its final size before any address of a layer's field is taken and is not
  // resized afterwards, so those addresses stay valid.
  x.layers.assign(static_cast<std::size_t>(c.numLayers), BertLayer{});
  add("embeddings.word_embeddings.weight", V * H, &x.wordEmb);
  add("embeddings.position_embeddings.weight", P * H, &x.posEmb);
  add("embeddings.token_type_embeddings.weight", T * H, &x.typeEmb);
  add("embeddings.LayerNorm.weight", H, &x.embNormW);
  add("embeddings.LayerNorm.bias", H, &x.embNormB);
  for (std::int32_t n = 0; n < c.numLayers; ++n) {
    BertLayer& l = x.layers[static_cast<std::size_t>(n)];
    std::string p = "encoder.layer." + std::to_string(n) + ".";
    addDense(p + "attention.self.query.weight", hidden, hidden, &l.queryW);
    add(p + "attention.self.query.bias", H, &l.queryB);
    addDense(p + "attention.self.key.weight", hidden, hidden, &l.keyW);
    add(p + "attention.self.key.bias", H, &l.keyB);
    addDense(p + "attention.self.value.weight", hidden, hidden, &l.valueW);
    add(p + "attention.self.value.bias", H, &l.valueB);
    addDense(p + "attention.output.dense.weight", hidden, hidden, &l.attnOutW);
    add(p + "attention.output.dense.bias", H, &l.attnOutB);
    add(p + "attention.output.LayerNorm.weight", H, &l.attnNormW);
    add(p + "attention.output.LayerNorm.bias", H, &l.attnNormB);
    addDense(p + "intermediate.dense.weight", inter, hidden, &l.interW);
    add(p + "intermediate.dense.bias", I, &l.interB);
    addDense(p + "output.dense.weight", hidden, inter, &l.outW);
    add(p + "output.dense.bias", H, &l.outB);
    add(p + "output.LayerNorm.weight", H, &l.outNormW);
    add(p + "output.LayerNorm.bias", H, &l.outNormB);
  }
  addDense("pooler.dense.weight", hidden, hidden, &x.poolerW);
  add("pooler.dense.bias", H, &x.poolerB);
  fileSize = at;
  return params;
}

// Rewrites each dense weight of a filled image, stored row-major in its slot, into panel form in
// that same slot; entries with out 0 are the other parameters and stay as they are. The slot has
// room for the panels because modelLayout reserved their size.
void packWeights(const std::vector<Param>& params, unsigned char* image) {
  std::vector<float> rows;
  for (const Param& p : params) {
    if (p.out == 0) continue;
    float* slot = reinterpret_cast<float*>(image + p.offset);
    // The row-major values are copied out first because the panels are written over the very bytes
    // they are read from, at other offsets.
    rows.assign(slot, slot + p.numel);
    packPanels(rows.data(), p.in, 1, p.out, p.in, slot);
  }
}

void writeModelHeader(const BertConfig& c, std::uint64_t fileSize, unsigned char* h) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, 8);
  put32(h + 8, kVersion);
  put32(h + 12, c.activation == Activation::Relu ? 1 : 0);
  const std::int32_t values[] = {c.vocabSize,        c.hiddenSize,   c.numLayers,    c.numHeads,
                                 c.intermediateSize, c.maxPositions, c.typeVocabSize};
  for (int k = 0; k < 7; ++k) put32(h + 16 + 4 * k, static_cast<std::uint32_t>(values[k]));
  put64(h + 48, fileSize);
}

// Checks a whole file image held in memory and, when it holds, points config and every weight
// field into it without copying; those pointers stay valid only as long as data does.
bool parseModel(const unsigned char* data, std::size_t size, BertConfig& c, BertWeights& w, std::string& error) {
  if (size < 8 || std::memcmp(data, kMagic, 8) != 0) {
    error = "not a converted model file";
    return false;
  }
  if (size < kHeaderSize) {
    error = "model file is truncated";
    return false;
  }
  if (const std::uint32_t version = get32(data + 8); version != kVersion) {
    error = "the converted model file is of version " + std::to_string(version) + ", this program reads version " +
            std::to_string(kVersion);
    return false;
  }
  std::uint32_t act = get32(data + 12);
  if (act > 1) {
    error = "invalid activation in model file";
    return false;
  }
  c.activation = act == 1 ? Activation::Relu : Activation::Gelu;
  std::int32_t* fields[] = {&c.vocabSize,        &c.hiddenSize,   &c.numLayers,    &c.numHeads,
                            &c.intermediateSize, &c.maxPositions, &c.typeVocabSize};
  // The sizes are stored as u32 and taken back as signed, so a stored value above INT32_MAX comes
  // out negative and validConfig below refuses it.
  for (int k = 0; k < 7; ++k) *fields[k] = static_cast<std::int32_t>(get32(data + 16 + 4 * k));
  if (!validConfig(c, error)) {
    error = "model file header: " + error;
    return false;
  }
  std::uint64_t expect;
  auto params = modelLayout(c, &w, expect);
  std::uint64_t recorded = get64(data + 48);
  if (recorded != expect) {
    error = "model file header: inconsistent file size";
    return false;
  }
  if (size != expect) {
    error = size < expect ? "model file is truncated" : "model file has trailing data";
    return false;
  }
  // The size checks above guarantee that every offset plus its parameter's size lies inside the
  // image, since the last of them ends exactly at the expected size.
  for (const auto& p : params) *p.target = reinterpret_cast<const float*>(data + p.offset);
  return true;
}

// Opens and maps the converted model file read-only and parses it; on success the mapping goes to
// storage, which the caller must keep alive for as long as it uses weights.
bool mapModel(const std::string& path, BertConfig& config, BertWeights& weights,
              std::shared_ptr<const void>& storage, std::string& error) {
  auto sysError = [&](const char* op, int err) {
    std::string cause = std::strerror(err);
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    error = std::string(op) + " " + path + ": " + cause;
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("read", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return sysError("read", EISDIR);
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* p = nullptr;
  // mmap refuses a length of zero, so an empty file is not mapped; it still goes to parseModel,
  // which rejects it as not a converted model file.
  if (size > 0) {
    p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return sysError("read", err);
    }
    ::madvise(p, size, MADV_WILLNEED);  // start reading ahead; the first encode touches it all
  }
  ::close(fd);
  // Owns the mapping from here on: a return below that drops it unmaps the file, and the deleter
  // keeps the size that munmap needs.
  std::shared_ptr<const void> mapping(p, [size](const void* q) {
    if (q) ::munmap(const_cast<void*>(q), size);
  });
  static const unsigned char empty = 0;
  const unsigned char* data = p ? static_cast<const unsigned char*>(p) : &empty;
  if (!parseModel(data, size, config, weights, error)) {
    // A file of another version is a valid file of another build: the way
    // out is to convert the model again.
    if (size >= 12 && std::memcmp(data, kMagic, 8) == 0 && get32(data + 8) != kVersion)
      error += ": delete " + quote(path) + ", and the next run converts the model again";
    return false;
  }
  storage = std::move(mapping);
  return true;
}

}  // namespace ostrel::encoder::store
