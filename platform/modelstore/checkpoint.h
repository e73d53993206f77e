// Reading PyTorch checkpoints (a state dict saved by torch.save, in the zip
// form or the older pickle stream) without running any of their code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"

namespace ostrel::modelstore {

enum class DType { Float32, Float16, BFloat16, Float64, Int64, Int32, Int16, Int8, UInt8, Bool };

const char* dtypeName(DType t);
std::size_t dtypeSize(DType t);

// One storage of the checkpoint: `numel` elements of `dtype` at `data` (null
// until the storage's bytes have been located and checked).
struct Storage {
  std::string key;
  DType dtype = DType::Float32;
  std::uint64_t numel = 0;
  const unsigned char* data = nullptr;
};

// A view into a storage. Shape and strides are in elements; the reader checks
// that every element the view reaches lies inside the storage.
struct Tensor {
  std::string name;
  std::shared_ptr<Storage> storage;
  std::uint64_t offset = 0;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
  std::uint64_t numel() const;
};

struct Checkpoint {
  std::vector<Tensor> tensors;  // in the order of the state dict
  std::shared_ptr<const void> memory;  // keeps the storages' bytes alive
};

// Reads the checkpoint at `path`. Fails for anything that is not a plain
// state dict of tensors.
Expected<Checkpoint> readCheckpoint(const std::string& path);
// The same over bytes in memory, which must outlive the checkpoint.
Expected<Checkpoint> readCheckpointBytes(std::string_view bytes);

// Writes the tensor's elements in row-major order as float32 to `dst`.
// Only float32, float16 and bfloat16 tensors convert.
Expected<void> copyAsFloat(const Tensor& t, float* dst);

}  // namespace ostrel::modelstore
