// The converted model file's header:
//
//   0  magic "OSTRBERT"       8  u32 version (2)      12 u32 activation (0 gelu, 1 relu)
//   16 i32 vocab size, hidden size, layers, heads, intermediate size,
//      max positions, token types                      44 u32 zero
//   48 u64 file size          56 u64 zero
//
// Version 1 stored the dense weights row-major; such a file is refused with
// a message that tells the user to delete it, so that the next run converts
// the model again.
#include "platform/modelstore/modelfile.h"

#include <cstring>

#include "platform/bert/dense.h"
#include "platform/file/file.h"
#include "platform/modelstore/config.h"
#include "platform/modelstore/quote.h"

namespace ostrel::modelstore {
namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'B', 'E', 'R', 'T'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kAlign = 64;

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

ModelLayout modelLayout(const bert::Config& config) {
  ModelLayout layout;
  std::uint64_t at = kHeaderSize;
  for (bert::Parameter& p : bert::parameters(config)) {
    const std::uint64_t bytes = p.floats() * 4;
    layout.placements.push_back({std::move(p), at});
    at = (at + bytes + kAlign - 1) / kAlign * kAlign;
  }
  layout.fileSize = at;
  return layout;
}

void packWeights(const ModelLayout& layout, unsigned char* image) {
  std::vector<float> rows;
  for (const auto& [p, offset] : layout.placements) {
    if (p.out == 0) continue;
    float* slot = reinterpret_cast<float*>(image + offset);
    rows.assign(slot, slot + p.numel);
    bert::packPanels(rows.data(), p.in, 1, p.out, p.in, slot);
  }
}

void writeModelHeader(const bert::Config& c, std::uint64_t fileSize, unsigned char* h) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, 8);
  put32(h + 8, kVersion);
  put32(h + 12, c.activation == bert::Activation::Relu ? 1 : 0);
  const std::int32_t values[] = {c.vocabSize,        c.hiddenSize,   c.numLayers,    c.numHeads,
                                 c.intermediateSize, c.maxPositions, c.typeVocabSize};
  for (int k = 0; k < 7; ++k) put32(h + 16 + 4 * k, static_cast<std::uint32_t>(values[k]));
  put64(h + 48, fileSize);
}

Expected<Model> parseModel(const unsigned char* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, kMagic, 8) != 0) return unexpected("not a converted model file");
  if (size < kHeaderSize) return unexpected("model file is truncated");
  if (const std::uint32_t version = get32(data + 8); version != kVersion)
    return unexpected("the converted model file is of version " + std::to_string(version) +
                      ", this program reads version " + std::to_string(kVersion));
  std::uint32_t act = get32(data + 12);
  if (act > 1) return unexpected("invalid activation in model file");
  Model model;
  bert::Config& c = model.config;
  c.activation = act == 1 ? bert::Activation::Relu : bert::Activation::Gelu;
  std::int32_t* fields[] = {&c.vocabSize,        &c.hiddenSize,   &c.numLayers,    &c.numHeads,
                            &c.intermediateSize, &c.maxPositions, &c.typeVocabSize};
  for (int k = 0; k < 7; ++k) *fields[k] = static_cast<std::int32_t>(get32(data + 16 + 4 * k));
  if (auto valid = validConfig(c); !valid) return unexpected("model file header: " + valid.error());
  const ModelLayout layout = modelLayout(c);
  if (get64(data + 48) != layout.fileSize) return unexpected("model file header: inconsistent file size");
  if (size != layout.fileSize)
    return unexpected(size < layout.fileSize ? "model file is truncated" : "model file has trailing data");
  model.weights.layers.assign(static_cast<std::size_t>(c.numLayers), bert::LayerWeights{});
  for (const auto& [p, offset] : layout.placements)
    bert::setWeight(model.weights, p, reinterpret_cast<const float*>(data + offset));
  return model;
}

Expected<Model> mapModel(const std::string& path) {
  auto file = file::mapFile(path);
  if (!file) return unexpected(std::move(file).error());
  file->willNeed();  // start reading ahead; the first encoding touches it all
  auto mapping = std::make_shared<const file::MappedFile>(std::move(*file));
  const auto* data = reinterpret_cast<const unsigned char*>(mapping->bytes().data());
  const std::size_t size = mapping->bytes().size();
  auto model = parseModel(data, size);
  if (!model) {
    // A file of another version is a valid file of another build: the way
    // out is to convert the model again.
    if (size >= 12 && std::memcmp(data, kMagic, 8) == 0 && get32(data + 8) != kVersion)
      return unexpected(std::move(model).error() + ": delete " + quote(path) +
                        ", and the next run converts the model again");
    return model;
  }
  model->storage = std::shared_ptr<const void>(std::move(mapping), data);  // (points at the bytes)
  return model;
}

}  // namespace ostrel::modelstore
