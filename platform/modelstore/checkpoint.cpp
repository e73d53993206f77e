/*
 * Reads a state dict from a PyTorch checkpoint and converts tensor elements to float32 on request.
 * The first four bytes of the input decide between the zip form and the older single-stream form.
 * Both paths parse the pickle with readStateDict and then attach each storage's bytes to its
 * Storage. The zip path copies every entry into a buffer owned by a shared Buffers. The older path
 * points straight into the input, which Buffers keeps alive through `base`. The returned
 * Checkpoint holds that Buffers, so the storages' data pointers stay valid as long as the
 * checkpoint does.
 */
#include "platform/modelstore/checkpoint.h"

#include <zip.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/base/error.h"
#include "platform/file/file.h"
#include "platform/modelstore/quote.h"
#include "platform/modelstore/unpickler.h"

namespace ostrel::modelstore {
namespace {

// True when n * elem fits in 64 bits, with the product stored in `bytes`. A storage of 2^62
// float32 elements needs 2^64 bytes, so it overflows and is rejected.
bool mulSize(std::uint64_t n, std::size_t elem, std::uint64_t& bytes) {
  return !__builtin_mul_overflow(n, static_cast<std::uint64_t>(elem), &bytes);
}

// kPickleFloor (1 MiB) lets a tiny archive still hold its pickle. The two inflate constants bound
// the total decompressed size of all entries read from one archive.
constexpr std::uint64_t kPickleFloor = std::uint64_t(1) << 20;
constexpr std::uint64_t kInflatePerByte = 16;
constexpr std::uint64_t kInflateFloor = std::uint64_t(64) << 20;

// Discards the archive on every return path out of readZip, and with it the source that the
// archive took over.
struct ZipHolder {
  zip_t* z = nullptr;
  ~ZipHolder() {
    if (z) zip_discard(z);
  }
};

// The memory behind a checkpoint's storages: the bytes it was read from and
// the buffers of a zip's entries.
struct Buffers {
  std::shared_ptr<const void> base;
  std::vector<std::unique_ptr<unsigned char[]>> owned;
};

// The state dict of a checkpoint in the zip form, its storages' bytes read
// into buffers that `mem` owns.
Expected<StateDict> readZip(std::string_view bytes, Buffers& mem) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The source does not take ownership of `bytes` (freep is 0), so `bytes` must outlive the
  // archive, which ZipHolder closes before readZip returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  ZipHolder za;
  if (src) {
    za.z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    // On success the archive owns the source; only after a failed open must it be freed here.
    if (!za.z) zip_source_free(src);
  }
  if (!za.z) {
    std::string error = std::string("cannot open checkpoint archive: ") + zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return unexpected(std::move(error));
  }
  zip_error_fini(&zerr);

  // The archive holds one folder: <name>/data.pkl and <name>/data/<key>.
  std::string prefix;
  // An entry matches on its suffix after the first slash, so "archive/data.pkl" sets prefix
  // "archive/". A second match is refused rather than guessed between.
  zip_int64_t pickleIndex = -1;
  zip_int64_t count = zip_get_num_entries(za.z, 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    const char* name = zip_get_name(za.z, static_cast<zip_uint64_t>(k), 0);
    if (!name) continue;
    std::string_view n(name);
    std::size_t slash = n.find('/');
    if (slash != std::string_view::npos && n.substr(slash) == "/data.pkl") {
      if (pickleIndex >= 0) return unexpected("checkpoint archive holds more than one data.pkl");
      pickleIndex = k;
      prefix.assign(n.substr(0, slash + 1));
    }
  }
  if (pickleIndex < 0) return unexpected("checkpoint archive holds no data.pkl");

  // Torch stores its entries uncompressed. Deflated ones may together inflate
  // to kInflatePerByte times the archive (plus kInflateFloor): far beyond
  // that, an entry holds no weights that a real model could have.
  std::uint64_t inflateLeft = kInflatePerByte * static_cast<std::uint64_t>(bytes.size()) + kInflateFloor;

  // The bytes of entry `index` (named `what` in failures) in a buffer of its
  // own; `expect` is its required size, UINT64_MAX for any, and `limit` the
  // most that a state dict's pickle may hold.
  auto readEntry = [&](zip_int64_t index, std::uint64_t expect, std::uint64_t limit,
                       const std::string& what) -> Expected<std::string_view> {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.z, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
      return unexpected("cannot read checkpoint entry " + what);
    // UINT64_MAX accepts any size; a storage entry must hold exactly numel times its element size.
    if (expect != UINT64_MAX && st.size != expect)
      return unexpected("checkpoint entry " + what + " holds " + std::to_string(st.size) + " bytes, expected " +
                        std::to_string(expect));
    if (st.size > limit)
      return unexpected("checkpoint entry " + what + " is too large for a state dict: " + std::to_string(st.size) +
                        " bytes in an archive of " + std::to_string(bytes.size()));
    // A compressed entry cannot expand beyond deflate's ratio; a stored one
    // cannot exceed the archive.
    if (st.size > bytes.size() && (st.comp_size == st.size || st.size / 1100 > st.comp_size))
      return unexpected("checkpoint entry " + what + " claims an impossible size");
    if (st.size > inflateLeft)
      return unexpected("checkpoint entry " + what + " inflates beyond " + std::to_string(kInflatePerByte) +
                        " times the archive");
    inflateLeft -= st.size;
    // At least one byte is allocated, so a zero-size entry still gets a non-null pointer. The
    // buffer goes to `mem` before reading, so it is freed with `mem` on any later failure.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[st.size ? st.size : 1]);
    mem.owned.push_back(std::move(buffer));
    unsigned char* out = mem.owned.back().get();
    zip_file_t* f = zip_fopen_index(za.z, static_cast<zip_uint64_t>(index), 0);
    if (!f) return unexpected("cannot open checkpoint entry " + what + ": " + zip_strerror(za.z));
    zip_int64_t got = st.size ? zip_fread(f, out, st.size) : 0;
    // The error text is copied out before zip_fclose releases the file handle it belongs to.
    std::string ferr = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    // A short read counts as failure, so a returned view always spans exactly st.size bytes.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
      return unexpected("cannot read checkpoint entry " + what + (ferr.empty() ? ": data ends early" : ": " + ferr));
    return std::string_view(reinterpret_cast<const char*>(out), st.size);
  };

  // The byteorder entry is optional. When present it must read exactly "little", since storages
  // are later decoded as little-endian.
  zip_int64_t order = zip_name_locate(za.z, (prefix + "byteorder").c_str(), 0);
  if (order >= 0) {
    auto value = readEntry(order, UINT64_MAX, UINT64_MAX, quote(prefix + "byteorder"));
    if (!value) return unexpected(std::move(value).error());
    if (*value != "little") return unexpected("checkpoint byte order " + quote(*value) + " is not supported");
  }

  // A state dict's pickle is small beside the tensors it describes, and the
  // reader's memory grows with it: one larger than the whole archive (and
  // than kPickleFloor) is none.
  auto pickle =
      readEntry(pickleIndex, UINT64_MAX, std::max<std::uint64_t>(bytes.size(), kPickleFloor), quote(prefix + "data.pkl"));
  if (!pickle) return unexpected(std::move(pickle).error());
  std::size_t pos = 0;
  auto dict = readStateDict(*pickle, pos, bytes.size());
  if (!dict) return dict;

  for (auto& s : dict->storages) {
    std::string name = prefix + "data/" + s->key;
    std::string what = quote(name);
    zip_int64_t idx = zip_name_locate(za.z, name.c_str(), 0);
    if (idx < 0) return unexpected("checkpoint archive lacks " + what);
    std::uint64_t nbytes;
    // Element count times element size must not overflow. readEntry then requires the entry to
    // hold exactly that many bytes, so a truncated or padded storage fails.
    if (!mulSize(s->numel, dtypeSize(s->dtype), nbytes)) return unexpected("storage " + quote(s->key) + " is too large");
    auto data = readEntry(idx, nbytes, UINT64_MAX, what);
    if (!data) return unexpected(std::move(data).error());
    // The storage now points into a buffer owned by `mem`, which the Checkpoint keeps.
    s->data = reinterpret_cast<const unsigned char*>(data->data());
  }
  return dict;
}

// Reads the pickle at `pos` of a checkpoint in the older form (`pos` advanced
// past it) and hands it to take(unpickler, value), which checks it and may
// keep what it needs.
template <class Take>
Expected<void> readPickle(std::string_view bytes, std::size_t& pos, const Take& take) {
  Unpickler u(bytes, pos, bytes.size());
  auto value = u.run();
  if (!value) return unexpected(std::move(value).error());
  if (auto taken = take(u, *value); !taken) return taken;
  pos = u.pos();
  return {};
}

// The state dict of a checkpoint in the older form: a magic number, the
// protocol version, system information, the state dict, the storage keys,
// then each storage as an element count and its raw bytes.
Expected<StateDict> readLegacy(std::string_view bytes) {
  // Compared byte for byte with the text of the first pickle, which must also be a big integer.
  static const unsigned char kMagic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
  std::size_t pos = 0;
  auto header = readPickle(bytes, pos, [](const Unpickler& u, Val v) -> Expected<void> {
    if (v.kind() != Kind::BigInt || u.text(v) != std::string_view(reinterpret_cast<const char*>(kMagic), 10))
      return unexpected("not a PyTorch checkpoint (bad magic number)");
    return {};
  });
  if (header) {
    header = readPickle(bytes, pos, [](const Unpickler& u, Val v) -> Expected<void> {
      // The second pickle must be exactly the integer 1001.
      if (!u.isInt(v) || u.intOf(v) != 1001) return unexpected("unsupported checkpoint protocol version");
      return {};
    });
  }
  if (header) {
    header = readPickle(bytes, pos, [](const Unpickler& u, Val v) -> Expected<void> {
      bool little = false;
      // The system-information dict is scanned as alternating key and value entries. It passes
      // only if a "little_endian" key holds a true Bool. A missing key or a non-dict value fails
      // as big-endian.
      if (v.kind() == Kind::Dict) {
        const std::vector<Val>& entries = u.items(v);
        for (std::size_t k = 0; k < entries.size(); k += 2)
          if (entries[k].kind() == Kind::Str && u.text(entries[k]) == "little_endian")
            little = entries[k + 1].kind() == Kind::Bool && entries[k + 1].index();
      }
      if (!little) return unexpected("big-endian checkpoints are not supported");
      return {};
    });
  }
  if (!header) return unexpected(std::move(header).error());
  auto dict = readStateDict(bytes, pos, bytes.size());
  if (!dict) return dict;
  std::vector<std::string_view> keys;
  // Every element is checked to be a string before any key is kept, so a malformed list leaves
  // `keys` empty.
  auto listed = readPickle(bytes, pos, [&](const Unpickler& u, Val list) -> Expected<void> {
    if (list.kind() != Kind::List) return unexpected("checkpoint storage list is malformed");
    for (Val k : u.items(list))
      if (k.kind() != Kind::Str) return unexpected("checkpoint storage list is malformed");
    keys.reserve(u.items(list).size());
    for (Val k : u.items(list)) keys.push_back(u.text(k));
    return {};
  });
  if (!listed) return unexpected(std::move(listed).error());
  std::unordered_map<std::string_view, Storage*> byKey;
  for (auto& s : dict->storages) byKey[s->key] = s.get();
  for (std::string_view key : keys) {
    // Each listed key is followed by an 8-byte little-endian element count, then by that storage's
    // raw bytes.
    if (bytes.size() - pos < 8) return unexpected("checkpoint data ends early");
    std::uint64_t n = 0;
    for (int b = 0; b < 8; ++b) n |= std::uint64_t(static_cast<unsigned char>(bytes[pos + b])) << (8 * b);
    pos += 8;
    auto it = byKey.find(key);
    if (it == byKey.end()) return unexpected("checkpoint holds data for unknown storage " + quote(key));
    Storage& s = *it->second;
    std::uint64_t nbytes;
    // Refuses a count that differs from the pickle's numel, and a key whose data is already set,
    // as happens when the list names a storage twice.
    if (n != s.numel || s.data) return unexpected("checkpoint storage " + quote(key) + " does not match its reference");
    // The product must not overflow and must fit in the bytes left after `pos`, so the pointer
    // below never reaches past the input.
    if (!mulSize(n, dtypeSize(s.dtype), nbytes) || nbytes > bytes.size() - pos)
      return unexpected("checkpoint data ends early");
    // The storage points into the input itself, kept alive by mem->base.
    s.data = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    pos += nbytes;
  }
  // A storage referenced by the dict but never named in the list still has null data and fails
  // here.
  for (auto& s : dict->storages)
    if (!s->data) return unexpected("checkpoint lacks the data of storage " + quote(s->key));
  return dict;
}

// Widens an IEEE half to a float. An all-ones exponent maps to infinity or NaN with the mantissa
// kept. Normal values have their exponent rebiased by 127 - 15 = 112, and zero keeps only its
// sign.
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
    // Shifts until the implicit bit 0x400 appears. For mant = 1 that takes ten shifts, so e = 9
    // and the float exponent is 103, giving 2^-24, the smallest half subnormal.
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
  // `offset` is counted in elements, so it is scaled by the element size to get the starting byte.
  const unsigned char* base = t.storage->data + t.offset * elem;
  std::uint64_t n = t.numel();
  if (n == 0) return;
  // Row-major contiguous views copy in one run.
  bool contiguous = true;
  // Walks the dimensions from last to first, expecting each stride to equal the product of the
  // later shapes. Size-1 dimensions are skipped because their stride is never applied. Shape [2,3]
  // with strides [3,1] is contiguous; strides [1,2] (a transpose) are not.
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
  // Steps like an odometer: the last index advances by its stride, and on wrap-around its
  // (shape-1) strides are undone and the carry moves one dimension earlier. For shape [2,3] with
  // strides [1,2], the offsets run 0,2,4,1,3,5.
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

// The checkpoint in `bytes`, which `base` keeps alive.
Expected<Checkpoint> readFrom(std::string_view bytes, std::shared_ptr<const void> base) {
  auto mem = std::make_shared<Buffers>();
  mem->base = std::move(base);
  // "PK\x03\x04" is the zip local file header signature; any other input is parsed as the older
  // stream.
  auto dict = bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4) ? readZip(bytes, *mem)
                                                                                          : readLegacy(bytes);
  if (!dict) return unexpected(std::move(dict).error());
  Checkpoint cp;
  // Only the tensors are kept. Their storages survive through each tensor's shared_ptr, and the
  // storages' bytes through `memory`.
  cp.tensors = std::move(dict->tensors);
  cp.memory = std::move(mem);
  return cp;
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
    // Int8, UInt8 and Bool take one byte each.
    default: return 1;
  }
}

// The product of the shape; an empty shape (a scalar) gives 1.
std::uint64_t Tensor::numel() const {
  std::uint64_t n = 1;
  for (auto s : shape) n *= static_cast<std::uint64_t>(s);
  return n;
}

Expected<Checkpoint> readCheckpointBytes(std::string_view bytes) { return readFrom(bytes, nullptr); }

Expected<Checkpoint> readCheckpoint(const std::string& path) {
  auto file = file::mapFile(path);
  if (!file) return unexpected(std::move(file).error());
  // Allocation failing while the mapping is shared or the checkpoint is parsed is reported as
  // ENOMEM for this path.
  try {
    auto mapping = std::make_shared<const file::MappedFile>(std::move(*file));
    // Moving the shared_ptr below does not move the mapping, so this view stays valid.
    const std::string_view bytes = mapping->bytes();
    return readFrom(bytes, std::move(mapping));
  } catch (const std::bad_alloc&) {
    return unexpected(pathError("read", path, ENOMEM));
  }
}

Expected<void> copyAsFloat(const Tensor& t, float* dst) {
  switch (t.storage->dtype) {
    case DType::Float32:
      copyElements(t, 4, dst, [](const unsigned char* p) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
      });
      return {};
    case DType::Float16:
      // Elements are little-endian 16-bit values, assembled low byte first.
      copyElements(t, 2, dst, [](const unsigned char* p) { return halfToFloat(std::uint16_t(p[0] | (p[1] << 8))); });
      return {};
    case DType::BFloat16:
      copyElements(t, 2, dst, [](const unsigned char* p) {
        // A bfloat16 is the upper half of a float32, so its bits move to the top and the low
        // mantissa bits are zero.
        std::uint32_t bits = std::uint32_t(p[0] | (p[1] << 8)) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      });
      return {};
    default:
      return unexpected(std::string("tensor of type ") + dtypeName(t.storage->dtype) + " cannot be read as float32");
  }
}

}  // namespace ostrel::modelstore
