// The BERT text encoder: WordPiece tokenising and the forward pass in float32,
// over weights that the model store maps from the converted model file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/expected.h"

namespace ostrel::bert {

// Token -> id, as read from vocab.txt.
using Vocab = std::unordered_map<std::string, std::int32_t>;

enum class Activation { Gelu, Relu };  // GELU by its tanh approximation

struct Config {
  std::int32_t vocabSize = 0;
  std::int32_t hiddenSize = 0;
  std::int32_t numLayers = 0;
  std::int32_t numHeads = 0;
  std::int32_t intermediateSize = 0;
  std::int32_t maxPositions = 0;  // "max_position_embeddings"
  std::int32_t typeVocabSize = 0;
  Activation activation = Activation::Gelu;
};

// Float32 arrays; each pointer stays valid while the encoder's storage lives.
// A dense layer's weight ([out][in] in the checkpoint) is in the panel form
// of dense.h; the embedding tables and the other vectors are row-major.
struct LayerWeights {
  const float *queryW, *queryB, *keyW, *keyB, *valueW, *valueB;
  const float *attnOutW, *attnOutB, *attnNormW, *attnNormB;
  const float *interW, *interB, *outW, *outB, *outNormW, *outNormB;
};

struct Weights {
  const float *wordEmb, *posEmb, *typeEmb, *embNormW, *embNormB;
  std::vector<LayerWeights> layers;
  const float *poolerW, *poolerB;
};

// One parameter of a model: its name in a PyTorch state dict of BertModel,
// its size, and the weight that it sets.
struct Parameter {
  std::string name;
  std::uint64_t numel = 0;  // float32 elements of the state dict's tensor
  int out = 0, in = 0;      // a dense weight [out][in], which the encoder reads in panel form; 0: as it is
  std::int32_t layer = -1;  // the encoder layer it belongs to; -1: the embeddings or the pooler
  const float* Weights::*weight = nullptr;           // when layer is -1
  const float* LayerWeights::*layerWeight = nullptr;  // otherwise

  // The floats it takes in the form the encoder reads.
  std::uint64_t floats() const;
};

// The parameters of a model of `config`, in a fixed order: the embeddings,
// the layers one after another, the pooler.
std::vector<Parameter> parameters(const Config& config);

// Points the weight that `p` sets at `data`; `weights.layers` must hold the
// model's layers.
void setWeight(Weights& weights, const Parameter& p, const float* data);

// One text's encoding: its pooler output (hiddenSize values), or why it has none.
using Encoding = Expected<std::vector<float>>;

class TextEncoder {
 public:
  // `storage` keeps the memory behind `weights` alive (the mapped file).
  TextEncoder(Vocab vocab, bool lowerCase, Config config, Weights weights,
              std::shared_ptr<const void> storage);

  // Token ids of `text` with [CLS] first and [SEP] last; fails when the
  // vocabulary lacks a special token.
  Expected<std::vector<std::int32_t>> tokenize(std::string_view text) const;

  // The pooler output for `text`, or the failure, e.g. "input sequence too
  // long: 513 > 512", or "cannot allocate memory".
  Encoding encode(std::string_view text) const;

  // The encodings of `texts`, in their order. Consecutive texts share each
  // pass over the weights; each text's values are the same as encode() gives
  // for it alone, and one that fails fails alone. Where memory runs out
  // even for that, std::bad_alloc is thrown, on the calling thread.
  std::vector<Encoding> encode(std::span<const std::string_view> texts) const;

  const Config& config() const { return config_; }

 private:
  struct Batch;
  // Encodes the batch's texts into their places in `out` (each fails with
  // "cannot allocate memory" when the memory runs out), then empties the batch.
  void run(Batch& batch, std::vector<Encoding>& out) const;
  void forward(const Batch& batch, std::vector<Encoding>& out) const;

  Vocab vocab_;
  bool lowerCase_;
  Config config_;
  Weights weights_;
  std::shared_ptr<const void> storage_;
  std::int32_t unkId_ = -1, clsId_ = -1, sepId_ = -1;  // -1: not in the vocabulary
  std::size_t maxPieceBytes_ = 0;                      // longest vocabulary entry
};

}  // namespace ostrel::bert
