// The converted model file: a 64-byte little-endian header, then every
// parameter as float32 in the order of bert::parameters(), each starting on a
// 64-byte boundary, so that loading maps the file and points into it. The
// dense weights are in the panel form that the dense kernel reads
// (bert/dense.h), the other parameters as the checkpoint holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"
#include "platform/bert/bert.h"

namespace ostrel::modelstore {

// The converted model file's name inside the model directory.
inline constexpr std::string_view kModelFileName = "ostrel_model.bin";

// A parameter and where it lies in the file.
struct Placement {
  bert::Parameter parameter;
  std::uint64_t offset;  // bytes from the start of the file, a multiple of 64
};

struct ModelLayout {
  std::vector<Placement> placements;  // in file order
  std::uint64_t fileSize = 0;
};

// Where each parameter of a model of `config` lies, and the file's size.
ModelLayout modelLayout(const bert::Config& config);

// Writes the header of the file of a model of `config` to its first 64 bytes.
void writeModelHeader(const bert::Config& config, std::uint64_t fileSize, unsigned char* header);

// Puts the dense weights of a file image, copied in row-major as the
// checkpoint holds them, into the panel form that the file stores.
void packWeights(const ModelLayout& layout, unsigned char* image);

// A model read from a converted model file: its configuration and its
// weights, which point into the file's bytes.
struct Model {
  bert::Config config;
  bert::Weights weights;
  std::shared_ptr<const void> storage;  // keeps the bytes alive (empty from parseModel)
};

// Checks a model file's bytes and points the weights into them.
Expected<Model> parseModel(const unsigned char* data, std::size_t size);

// The model file at `path`, mapped read-only.
Expected<Model> mapModel(const std::string& path);

}  // namespace ostrel::modelstore
