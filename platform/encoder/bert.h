// The BERT text encoder: WordPiece tokenising and the forward pass in float32,
// over weights that the model store maps from the converted model file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Row-major float32 arrays. A dense layer's weight is [out][in], as in the
// checkpoint; each pointer stays valid while the encoder's storage lives.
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

class TextEncoder {
 public:
  // `storage` keeps the memory behind `weights` alive (the mapped file).
  TextEncoder(Vocab vocab, bool lowerCase, BertConfig config, BertWeights weights,
              std::shared_ptr<const void> storage);

  // Token ids of `text` with [CLS] first and [SEP] last; false with `error`
  // set when the vocabulary lacks a special token.
  bool tokenize(std::string_view text, std::vector<std::int32_t>& ids, std::string& error) const;

  // The pooler output for `text` (hiddenSize values); false with `error` set,
  // e.g. "input sequence too long: 513 > 512". Memory running out throws
  // std::bad_alloc, on the calling thread.
  bool encode(std::string_view text, std::vector<float>& embedding, std::string& error) const;

  const BertConfig& config() const { return config_; }

 private:
  Vocab vocab_;
  bool lowerCase_;
  BertConfig config_;
  BertWeights weights_;
  std::shared_ptr<const void> storage_;
  std::int32_t unkId_ = -1, clsId_ = -1, sepId_ = -1;  // -1: not in the vocabulary
  std::size_t maxPieceBytes_ = 0;                      // longest vocabulary entry
};

}  // namespace ostrel::encoder
