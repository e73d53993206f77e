#include "platform/bert/bert.h"

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "platform/bert/dense.h"
#include "platform/bert/pool.h"
#include "platform/bert/wordpiece.h"

// The forward pass runs over a batch of texts at once: their tokens are the
// rows of one matrix (one token per row, the texts one after another), so
// that each dense product reads a layer's weights once for all of them.
// Attention stays within each text. Every row starts on a cache line, so a
// row's values do not depend on where in a batch it stands.

namespace ostrel::bert {
namespace {

constexpr float kNormEps = 1e-5f;  // every layer normalisation, whatever the configuration says
// Tokens of consecutive texts that share one pass over the weights: enough
// that the weights are read a few times per pass at most, few enough that
// the activations stay small (a text longer than this goes alone).
constexpr int kBatchTokens = 256;
// The failure of a text whose pass ran out of memory.
constexpr const char* kNoMemory = "cannot allocate memory";

constexpr int kRowAlign = 16;  // floats: rows start on 64-byte lines

std::ptrdiff_t rowStride(int cols) { return (cols + kRowAlign - 1) / kRowAlign * kRowAlign; }

using Array = Eigen::Map<Eigen::ArrayXf, Eigen::Aligned64>;
using ConstArray = Eigen::Map<const Eigen::ArrayXf>;

// A float buffer on 64-byte lines that only grows.
class Buffer {
 public:
  float* get(std::size_t n) {
    if (n > size_) {
      data_.reset(static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t(64))));
      size_ = n;
    }
    return data_.get();
  }

 private:
  struct Free {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t size_ = 0;
};

// Rows of `cols` floats, `ld` apart.
struct Rows {
  float* data;
  int rows, cols;
  std::ptrdiff_t ld;
  float* row(int r) const { return data + r * ld; }
};

enum Slot { kX, kQ, kK, kV, kCtx, kA, kMid, kFirst, kFirstQ, kFirstCtx, kFirstA, kFirstMid, kPooled, kSlots };

// Scratch memory of one thread's encodings, kept from one call to the next
// so that a run of batches does not allocate and fault in fresh pages for
// every one.
class Scratch {
 public:
  Rows get(int slot, int rows, int cols) {
    const std::ptrdiff_t ld = rowStride(cols);
    // Room for a whole batch at once: a buffer that grew batch by batch
    // would fault in fresh pages each time.
    return {buffers_[slot].get(static_cast<std::size_t>(std::max(rows, kBatchTokens)) * ld), rows, cols, ld};
  }

 private:
  Buffer buffers_[kSlots];
};

// Normalises row x over its h features, then scales and shifts each feature.
void layerNorm(float* x, int h, const float* weight, const float* bias) {
  Array v(x, h);
  const float mean = v.sum() / static_cast<float>(h);
  v -= mean;
  const float inv = 1.0f / std::sqrt(v.square().sum() / static_cast<float>(h) + kNormEps);
  v = v * inv * ConstArray(weight, h) + ConstArray(bias, h);
}

// Calls f(r) for every row r < rows, runs of rows shared among the pool's
// threads.
template <class F>
void eachRow(ThreadPool& pool, int rows, const F& f) {
  constexpr int kRun = 32;
  pool.run((rows + kRun - 1) / kRun, [&](int run) {
    for (int r = run * kRun; r < std::min(rows, (run + 1) * kRun); ++r) f(r);
  });
}

// x = layerNorm(x + a) for every row.
void addNorm(ThreadPool& pool, const Rows& x, const Rows& a, const float* weight, const float* bias) {
  eachRow(pool, x.rows, [&](int r) {
    Array(x.row(r), x.cols) += Array(a.row(r), a.cols);
    layerNorm(x.row(r), x.cols, weight, bias);
  });
}

DenseProduct product(const float* w, const float* b, const Rows& x, const Rows& y,
                     DenseActivation f = DenseActivation::None) {
  return {{w, b, y.cols, x.cols, f}, x.data, x.ld, x.rows, y.data, y.ld};
}

}  // namespace

// Texts of one pass: the token ids of each, one after another.
struct TextEncoder::Batch {
  std::vector<std::size_t> text;  // index into the caller's texts
  std::vector<int> start{0};      // first row of each text; start.back() is the row count
  std::vector<std::int32_t> ids;

  int texts() const { return static_cast<int>(text.size()); }
  int length(int s) const { return start[s + 1] - start[s]; }
  void add(std::size_t index, const std::vector<std::int32_t>& tokens) {
    text.push_back(index);
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    start.push_back(static_cast<int>(ids.size()));
  }
  void clear() {
    text.clear();
    start.assign(1, 0);
    ids.clear();
  }
};

namespace {

// Multi-head self-attention of each text of the batch: for text s, queries
// q.row(query(s, i)) for i < queries(s) over the keys and values of its rows
// of k and v; the context of query row r goes to ctx.row(r). Each task takes
// one head of a run of queries of one text, through the dense kernel: the
// text's keys and values of the head are put in panel form, then
// scores = Q K^T, softmax, and context = P V.
template <class Query, class Queries>
void attend(ThreadPool& pool, const std::vector<int>& start, const Rows& q, const Rows& k, const Rows& v,
            int heads, const Query& query, const Queries& queries, const Rows& ctx) {
  const int texts = static_cast<int>(start.size()) - 1, h = q.cols, d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Runs of queries whose scores take up to 64K floats.
  const auto chunk = [&](int s) { return std::max(1, std::min(64, 65536 / (start[s + 1] - start[s]))); };
  std::vector<int> first{0};  // the first task of each text
  for (int s = 0; s < texts; ++s)
    first.push_back(first.back() + heads * ((queries(s) + chunk(s) - 1) / chunk(s)));
  const auto attendTask = [&](int task) {
    const int s = static_cast<int>(std::upper_bound(first.begin(), first.end(), task) - first.begin()) - 1;
    const int head = (task - first[s]) % heads, run = (task - first[s]) / heads;
    const int n = start[s + 1] - start[s], i0 = run * chunk(s), i1 = std::min(queries(s), i0 + chunk(s));
    const int col = head * d;
    thread_local Buffer keyBuf, valueBuf, scoreBuf;
    float* keys = keyBuf.get(panelFloats(n, d));
    float* values = valueBuf.get(panelFloats(d, n));
    const std::ptrdiff_t lds = rowStride(n);
    float* scores = scoreBuf.get(static_cast<std::size_t>(i1 - i0) * lds);
    packPanels(k.row(start[s]) + col, k.ld, 1, n, d, keys);    // [key][dim]
    packPanels(v.row(start[s]) + col, 1, v.ld, d, n, values);  // [dim][key]
    // (The queries of one run are consecutive rows of q and ctx.)
    denseForward({{keys, nullptr, n, d}, q.row(query(s, i0)) + col, q.ld, i1 - i0, scores, lds});
    for (int i = 0; i < i1 - i0; ++i) {
      Array p(scores + i * lds, n);
      p = ((p - p.maxCoeff()) * scale).exp();
      p /= p.sum();
    }
    denseForward({{values, nullptr, d, n}, scores, lds, i1 - i0, ctx.row(query(s, i0)) + col, ctx.ld});
  };
  std::atomic<bool> outOfMemory{false};  // (a task must not throw: the caller throws for it)
  pool.run(first.back(), [&](int task) {
    try {
      attendTask(task);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  });
  if (outOfMemory) throw std::bad_alloc();
}


}  // namespace

std::uint64_t Parameter::floats() const {
  return out > 0 ? panelFloats(out, in) : numel;
}

std::vector<Parameter> parameters(const Config& c) {
  const std::uint64_t vocab = c.vocabSize, hidden = c.hiddenSize, inter = c.intermediateSize,
                      positions = c.maxPositions, types = c.typeVocabSize;
  std::vector<Parameter> params;
  const auto add = [&](std::string name, std::uint64_t numel, const float* Weights::*weight) {
    params.push_back({std::move(name), numel, 0, 0, -1, weight, nullptr});
  };
  const auto addToLayer = [&](std::int32_t layer, std::string name, std::uint64_t numel,
                              const float* LayerWeights::*weight, int out = 0, int in = 0) {
    params.push_back({std::move(name), numel, out, in, layer, nullptr, weight});
  };
  add("embeddings.word_embeddings.weight", vocab * hidden, &Weights::wordEmb);
  add("embeddings.position_embeddings.weight", positions * hidden, &Weights::posEmb);
  add("embeddings.token_type_embeddings.weight", types * hidden, &Weights::typeEmb);
  add("embeddings.LayerNorm.weight", hidden, &Weights::embNormW);
  add("embeddings.LayerNorm.bias", hidden, &Weights::embNormB);
  const std::int32_t h = c.hiddenSize, i = c.intermediateSize;
  for (std::int32_t n = 0; n < c.numLayers; ++n) {
    const std::string p = "encoder.layer." + std::to_string(n) + ".";
    const auto dense = [&](const char* name, const float* LayerWeights::*weight, int out, int in) {
      addToLayer(n, p + name, std::uint64_t(out) * std::uint64_t(in), weight, out, in);
    };
    const auto vector = [&](const char* name, const float* LayerWeights::*weight, std::uint64_t numel) {
      addToLayer(n, p + name, numel, weight);
    };
    dense("attention.self.query.weight", &LayerWeights::queryW, h, h);
    vector("attention.self.query.bias", &LayerWeights::queryB, hidden);
    dense("attention.self.key.weight", &LayerWeights::keyW, h, h);
    vector("attention.self.key.bias", &LayerWeights::keyB, hidden);
    dense("attention.self.value.weight", &LayerWeights::valueW, h, h);
    vector("attention.self.value.bias", &LayerWeights::valueB, hidden);
    dense("attention.output.dense.weight", &LayerWeights::attnOutW, h, h);
    vector("attention.output.dense.bias", &LayerWeights::attnOutB, hidden);
    vector("attention.output.LayerNorm.weight", &LayerWeights::attnNormW, hidden);
    vector("attention.output.LayerNorm.bias", &LayerWeights::attnNormB, hidden);
    dense("intermediate.dense.weight", &LayerWeights::interW, i, h);
    vector("intermediate.dense.bias", &LayerWeights::interB, inter);
    dense("output.dense.weight", &LayerWeights::outW, h, i);
    vector("output.dense.bias", &LayerWeights::outB, hidden);
    vector("output.LayerNorm.weight", &LayerWeights::outNormW, hidden);
    vector("output.LayerNorm.bias", &LayerWeights::outNormB, hidden);
  }
  params.push_back({"pooler.dense.weight", std::uint64_t(h) * std::uint64_t(h), h, h, -1, &Weights::poolerW, nullptr});
  add("pooler.dense.bias", hidden, &Weights::poolerB);
  return params;
}

void setWeight(Weights& weights, const Parameter& p, const float* data) {
  if (p.layer < 0)
    weights.*p.weight = data;
  else
    weights.layers[static_cast<std::size_t>(p.layer)].*p.layerWeight = data;
}

TextEncoder::TextEncoder(Vocab vocab, bool lowerCase, Config config, Weights weights,
                         std::shared_ptr<const void> storage)
    : vocab_(std::move(vocab)),
      lowerCase_(lowerCase),
      config_(config),
      weights_(std::move(weights)),
      storage_(std::move(storage)) {
  const auto id = [&](const char* token) {
    auto it = vocab_.find(token);
    return it == vocab_.end() ? -1 : it->second;
  };
  unkId_ = id("[UNK]");
  clsId_ = id("[CLS]");
  sepId_ = id("[SEP]");
  for (const auto& [token, _] : vocab_) maxPieceBytes_ = std::max(maxPieceBytes_, token.size());
}

Expected<std::vector<std::int32_t>> TextEncoder::tokenize(std::string_view text) const {
  for (auto [tokenId, name] : {std::pair{unkId_, "[UNK]"}, {clsId_, "[CLS]"}, {sepId_, "[SEP]"}})
    if (tokenId < 0) return unexpected(std::string("the vocabulary has no \"") + name + "\" token");
  std::vector<std::int32_t> ids{clsId_};
  for (const std::string& word : splitWords(text, lowerCase_))
    appendPieces(vocab_, word, unkId_, maxPieceBytes_, ids);
  ids.push_back(sepId_);
  return ids;
}

Encoding TextEncoder::encode(std::string_view text) const {
  return std::move(encode(std::span(&text, 1))[0]);
}

std::vector<Encoding> TextEncoder::encode(std::span<const std::string_view> texts) const {
  const Config& c = config_;
  const bool valid = c.hiddenSize > 0 && c.numHeads > 0 && c.hiddenSize % c.numHeads == 0 &&
                     c.intermediateSize > 0 && c.typeVocabSize > 0 &&
                     static_cast<int>(weights_.layers.size()) == c.numLayers;
  // Each text's place holds its failure until its pass puts its encoding there.
  std::vector<Encoding> out(texts.size(), unexpected(std::string()));
  Batch batch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ids = tokenize(texts[i]);
    if (!ids) {
      out[i] = unexpected(std::move(ids).error());
      continue;
    }
    const int n = static_cast<int>(ids->size());
    if (n > c.maxPositions) {
      out[i] = unexpected("input sequence too long: " + std::to_string(n) + " > " + std::to_string(c.maxPositions));
      continue;
    }
    if (!valid) {
      out[i] = unexpected("invalid model configuration");
      continue;
    }
    const auto bad =
        std::find_if(ids->begin(), ids->end(), [&](std::int32_t id) { return id < 0 || id >= c.vocabSize; });
    if (bad != ids->end()) {
      out[i] = unexpected("token id " + std::to_string(*bad) + " is outside the model's vocabulary of " +
                          std::to_string(c.vocabSize));
      continue;
    }
    if (batch.texts() > 0 && batch.start.back() + n > kBatchTokens) run(batch, out);
    batch.add(i, *ids);
  }
  run(batch, out);
  return out;
}

void TextEncoder::run(Batch& batch, std::vector<Encoding>& out) const {
  if (batch.texts() == 0) return;
  try {
    forward(batch, out);
  } catch (const std::bad_alloc&) {
    // Every text of a pass takes the same scratch memory as the pass (it
    // is sized for a whole one), so none of them would fit alone either.
    for (std::size_t index : batch.text) out[index] = unexpected(kNoMemory);
  }
  batch.clear();
}

void TextEncoder::forward(const Batch& batch, std::vector<Encoding>& out) const {
  const Config& c = config_;
  const Weights& w = weights_;
  const int h = c.hiddenSize, inter = c.intermediateSize, rows = batch.start.back(), texts = batch.texts();
  const DenseActivation activation = c.activation == Activation::Relu ? DenseActivation::Relu : DenseActivation::Gelu;
  thread_local Scratch scratch;
  ThreadPool& pool = ThreadPool::shared();

  const Rows x = scratch.get(kX, rows, h);
  eachRow(pool, rows, [&](int r) {
    const int j = r - *(std::upper_bound(batch.start.begin(), batch.start.end(), r) - 1);  // position in its text
    Array(x.row(r), h) = ConstArray(w.wordEmb + static_cast<std::ptrdiff_t>(batch.ids[r]) * h, h) +
                         ConstArray(w.posEmb + static_cast<std::ptrdiff_t>(j) * h, h) + ConstArray(w.typeEmb, h);
    layerNorm(x.row(r), h, w.embNormW, w.embNormB);
  });

  // Only the first token's state reaches the pooler, so the last layer
  // computes the queries and everything after attention for the first
  // token of each text alone: `first` holds those rows.
  const Rows first = scratch.get(kFirst, texts, h);
  const Rows k = scratch.get(kK, rows, h), v = scratch.get(kV, rows, h);
  const auto everyQuery = [&](int s, int i) { return batch.start[s] + i; };
  const auto everyLength = [&](int s) { return batch.length(s); };
  const auto firstQuery = [](int s, int) { return s; };
  const auto oneQuery = [](int) { return 1; };
  for (int l = 0; l < c.numLayers; ++l) {
    const LayerWeights& L = w.layers[l];
    const bool last = l + 1 == c.numLayers;
    if (last)
      for (int s = 0; s < texts; ++s) std::copy_n(x.row(batch.start[s]), h, first.row(s));
    const Rows& xq = last ? first : x;
    const int nq = xq.rows;
    const Rows q = scratch.get(last ? kFirstQ : kQ, nq, h), ctx = scratch.get(last ? kFirstCtx : kCtx, nq, h),
               a = scratch.get(last ? kFirstA : kA, nq, h), mid = scratch.get(last ? kFirstMid : kMid, nq, inter);
    denseForward(pool, std::array{product(L.queryW, L.queryB, xq, q), product(L.keyW, L.keyB, x, k),
                                  product(L.valueW, L.valueB, x, v)});
    if (last)
      attend(pool, batch.start, q, k, v, c.numHeads, firstQuery, oneQuery, ctx);
    else
      attend(pool, batch.start, q, k, v, c.numHeads, everyQuery, everyLength, ctx);
    denseForward(pool, std::array{product(L.attnOutW, L.attnOutB, ctx, a)});
    addNorm(pool, a, xq, L.attnNormW, L.attnNormB);
    denseForward(pool, std::array{product(L.interW, L.interB, a, mid, activation)});
    denseForward(pool, std::array{product(L.outW, L.outB, mid, xq)});
    addNorm(pool, xq, a, L.outNormW, L.outNormB);
  }
  if (c.numLayers == 0)
    for (int s = 0; s < texts; ++s) std::copy_n(x.row(batch.start[s]), h, first.row(s));

  const Rows pooled = scratch.get(kPooled, texts, h);
  denseForward(pool, std::array{product(w.poolerW, w.poolerB, first, pooled)});
  for (int s = 0; s < texts; ++s) {
    std::vector<float> embedding(pooled.row(s), pooled.row(s) + h);
    for (float& value : embedding) value = std::tanh(value);
    out[batch.text[s]] = std::move(embedding);
  }
}

}  // namespace ostrel::bert
