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

namespace ostrel::encoder {

// Token -> id, as read from vocab.txt.
using Vocab = std::unordered_map<std::string, std::int32_t>;

enum class Activation { Gelu, Relu };  // GELU by its tanh approximation

struct BertConfig {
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
struct BertLayer {
  const float *queryW, *queryB, *keyW, *keyB, *valueW, *valueB;
  const float *attnOutW, *attnOutB, *attnNormW, *attnNormB;
  const float *interW, *interB, *outW, *outB, *outNormW, *outNormB;
};

struct BertWeights {
  const float *wordEmb, *posEmb, *typeEmb, *embNormW, *embNormB;
  std::vector<BertLayer> layers;
  const float *poolerW, *poolerB;
};

// One text's encoding: its pooler output, or why it has none.
struct Encoding {
  bool ok = false;
  std::vector<float> embedding;  // hiddenSize values when ok
  std::string error;             // otherwise
};

class TextEncoder {
 public:
  // `storage` keeps the memory behind `weights` alive (the mapped file).
  TextEncoder(Vocab vocab, bool lowerCase, BertConfig config, BertWeights weights,
              std::shared_ptr<const void> storage);

  // Token ids of `text` with [CLS] first and [SEP] last; false with `error`
  // set when the vocabulary lacks a special token.
  bool tokenize(std::string_view text, std::vector<std::int32_t>& ids, std::string& error) const;

  // The pooler output for `text` (hiddenSize values); false with `error` set,
  // e.g. "input sequence too long: 513 > 512", or "cannot allocate memory".
  bool encode(std::string_view text, std::vector<float>& embedding, std::string& error) const;

  // The encodings of `texts`, in their order. Consecutive texts share each
  // pass over the weights; each text's values are the same as encode() gives
  // for it alone, and one that fails fails alone. Where memory runs out
  // even for that, std::bad_alloc is thrown, on the calling thread.
  std::vector<Encoding> encode(std::span<const std::string_view> texts) const;

  const BertConfig& config() const { return config_; }

 private:
  struct Batch;
  // Encodes the batch's texts into their places in `out` (each fails with
  // "cannot allocate memory" when the memory runs out), then empties the batch.
  void run(Batch& batch, std::vector<Encoding>& out) const;
  void forward(const Batch& batch, std::vector<Encoding>& out) const;

  Vocab vocab_;
  bool lowerCase_;
  BertConfig config_;
  BertWeights weights_;
  std::shared_ptr<const void> storage_;
  std::int32_t unkId_ = -1, clsId_ = -1, sepId_ = -1;  // -1: not in the vocabulary
  std::size_t maxPieceBytes_ = 0;                      // longest vocabulary entry
};

}  // namespace ostrel::encoder
