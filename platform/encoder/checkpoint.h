// Reading PyTorch checkpoints (a state dict saved by torch.save, in the zip
// form or the older pickle stream) without running any of their code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::encoder::store {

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

// Reads the checkpoint at `path`. False with `error` set for anything that is
// not a plain state dict of tensors.
bool readCheckpoint(const std::string& path, Checkpoint& checkpoint, std::string& error);
// The same over bytes in memory, which must outlive the checkpoint.
bool readCheckpointBytes(std::string_view bytes, Checkpoint& checkpoint, std::string& error);

// Writes the tensor's elements in row-major order as float32 to `dst`.
// Only float32, float16 and bfloat16 tensors convert.
bool copyAsFloat(const Tensor& t, float* dst, std::string& error);

// The restricted unpickler, exposed for tests: reads one pickle at `pos`
// (advanced past its STOP) whose result must be a state dict.
bool unpickleStateDict(std::string_view data, std::size_t& pos, std::vector<Tensor>& tensors,
                       std::vector<std::shared_ptr<Storage>>& storages, std::string& error);

}  // namespace ostrel::encoder::store
