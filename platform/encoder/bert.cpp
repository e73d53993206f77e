#include "platform/encoder/bert.h"

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/encoder/dense.h"
#include "platform/encoder/pool.h"
#include "platform/encoder/wordpiece.h"

namespace ostrel::encoder {
namespace {

constexpr float kNormEps = 1e-5f;  // every layer normalisation, whatever the configuration says
constexpr int kColumnGroup = 8;   // token columns are padded to a multiple of this

// Activations are [features][columns] row-major: one token per column, the
// columns padded with zeros up to a multiple of kColumnGroup so that the dense
// kernel works on whole vectors of tokens. Only the first `n` columns are real.
using Act = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ActMap = Eigen::Map<Act>;
using ConstVec = Eigen::Map<const Eigen::VectorXf>;

int paddedColumns(int n) {
  return n == 1 ? 1 : (n + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
}

// Scratch memory of one thread's encodings, kept from one call to the next
// so that a run of sentences does not allocate and fault in fresh pages for
// every one. Each buffer is a view of a vector that only grows.
class Scratch {
 public:
  ActMap get(int slot, int rows, int cols) {
    std::vector<float>& v = buffers_[slot];
    const std::size_t size = static_cast<std::size_t>(rows) * cols;
    if (v.size() < size) v.resize(size);
    return ActMap(v.data(), rows, cols);
  }

 private:
  std::vector<float> buffers_[9];
};

enum Slot { kX, kFirst, kQ, kK, kV, kCtx, kA, kMid, kPooled };

// Normalises each of the first n columns of x over its features, then scales
// and shifts each feature.
void layerNorm(ActMap& x, int n, const float* weight, const float* bias) {
  const int h = static_cast<int>(x.rows());
  auto cols = x.leftCols(n);
  const Eigen::RowVectorXf mean = cols.colwise().sum() / static_cast<float>(h);
  cols.rowwise() -= mean;
  const Eigen::RowVectorXf inv =
      ((cols.array().square().colwise().sum() / static_cast<float>(h)) + kNormEps).rsqrt();
  for (int f = 0; f < h; ++f)
    cols.row(f) = (cols.row(f).array() * inv.array() * weight[f] + bias[f]).matrix();
}

// Over the padding columns too: one contiguous run vectorises best.
void activate(ActMap& x, Activation act) {
  auto a = x.array();
  if (act == Activation::Relu) {
    a = a.max(0.0f);
  } else {
    const float k = 0.7978845608028654f;  // sqrt(2/pi)
    a = 0.5f * a * (1.0f + (k * (a + 0.044715f * a.cube())).tanh());
  }
}

// y = W x + b over all columns of x, W [out][in] row-major.
DenseProduct product(const float* w, const float* b, const ActMap& x, ActMap& y) {
  return {w, b, static_cast<int>(y.rows()), static_cast<int>(x.rows()), x.data(), static_cast<int>(x.cols()),
          y.data()};
}

// The products, their rows shared among the pool's threads; with `act`, each
// thread then activates its rows.
template <std::size_t N>
void dense(ThreadPool& pool, const std::array<DenseProduct, N>& products,
           std::optional<Activation> act = std::nullopt) {
  denseForward(pool, products, [&](std::size_t i, int first, int rows) {
    if (!act) return;
    const DenseProduct& p = products[i];
    ActMap part(p.y + static_cast<std::ptrdiff_t>(first) * p.cols, rows, p.cols);
    activate(part, *act);
  });
}

// Multi-head self-attention of the first nq columns of q over the first n
// columns of k and v; the context goes to ctx (shaped like q). The heads are
// shared among the pool's threads when there is enough work for it.
void attend(ThreadPool& pool, const ActMap& q, int nq, const ActMap& k, const ActMap& v, int n,
            int heads, ActMap& ctx) {
  const int h = static_cast<int>(q.rows()), d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ctx.setZero();
  // A task must not throw: memory running out in one (its scores, or the
  // products' workspace) is thrown here once all have returned.
  std::atomic<bool> outOfMemory{false};
  const auto attendHead = [&](int head) {
    try {
      const int r = head * d;
      Eigen::MatrixXf scores(n, nq);  // (key j, query i); softmax down each column
      scores.noalias() = k.block(r, 0, d, n).transpose() * q.block(r, 0, d, nq);
      for (int i = 0; i < nq; ++i) {
        auto col = scores.col(i).array();
        col = ((col - col.maxCoeff()) * scale).exp();
        col /= col.sum();
      }
      ctx.block(r, 0, d, nq).noalias() = v.block(r, 0, d, n) * scores;
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true, std::memory_order_relaxed);
    }
  };
  constexpr long long kMinSharedWork = 64 * 1024;  // multiply-adds of both products
  if (2LL * n * nq * h >= kMinSharedWork) {
    pool.run(heads, attendHead);
  } else {
    for (int head = 0; head < heads; ++head) attendHead(head);
  }
  if (outOfMemory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace

TextEncoder::TextEncoder(Vocab vocab, bool lowerCase, BertConfig config, BertWeights weights,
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

bool TextEncoder::tokenize(std::string_view text, std::vector<std::int32_t>& ids,
                           std::string& error) const {
  ids.clear();
  for (auto [tokenId, name] : {std::pair{unkId_, "[UNK]"}, {clsId_, "[CLS]"}, {sepId_, "[SEP]"}}) {
    if (tokenId < 0) {
      error = std::string("the vocabulary has no \"") + name + "\" token";
      return false;
    }
  }
  ids.push_back(clsId_);
  for (const std::string& word : splitWords(text, lowerCase_))
    appendPieces(vocab_, word, unkId_, maxPieceBytes_, ids);
  ids.push_back(sepId_);
  return true;
}

bool TextEncoder::encode(std::string_view text, std::vector<float>& embedding,
                         std::string& error) const {
  std::vector<std::int32_t> ids;
  if (!tokenize(text, ids, error)) return false;
  const BertConfig& c = config_;
  const int n = static_cast<int>(ids.size());
  if (n > c.maxPositions) {
    error = "input sequence too long: " + std::to_string(n) + " > " + std::to_string(c.maxPositions);
    return false;
  }
  if (c.hiddenSize <= 0 || c.numHeads <= 0 || c.hiddenSize % c.numHeads != 0 ||
      c.intermediateSize <= 0 || c.typeVocabSize <= 0 ||
      static_cast<int>(weights_.layers.size()) != c.numLayers) {
    error = "invalid model configuration";
    return false;
  }
  for (std::int32_t id : ids) {
    if (id < 0 || id >= c.vocabSize) {
      error = "token id " + std::to_string(id) + " is outside the model's vocabulary of " +
              std::to_string(c.vocabSize);
      return false;
    }
  }

  const int h = c.hiddenSize, inter = c.intermediateSize, cols = paddedColumns(n);
  const BertWeights& w = weights_;
  thread_local Scratch scratch;
  ThreadPool& pool = ThreadPool::shared();
  ActMap x = scratch.get(kX, h, cols);
  x.setZero();
  for (int j = 0; j < n; ++j)
    x.col(j) = ConstVec(w.wordEmb + static_cast<std::ptrdiff_t>(ids[j]) * h, h) +
               ConstVec(w.posEmb + static_cast<std::ptrdiff_t>(j) * h, h) + ConstVec(w.typeEmb, h);
  layerNorm(x, n, w.embNormW, w.embNormB);

  ActMap first = scratch.get(kFirst, h, 1);
  for (int l = 0; l < c.numLayers; ++l) {
    const BertLayer& L = w.layers[l];
    // Only the first token's state reaches the pooler, so the last layer
    // computes the queries and everything after attention for it alone.
    const bool last = l + 1 == c.numLayers;
    const int nq = last ? 1 : n, qcols = last ? 1 : cols;
    if (last) first = x.col(0);
    ActMap& xq = last ? first : x;
    ActMap q = scratch.get(kQ, h, qcols), k = scratch.get(kK, h, cols), v = scratch.get(kV, h, cols),
           ctx = scratch.get(kCtx, h, qcols), a = scratch.get(kA, h, qcols),
           mid = scratch.get(kMid, inter, qcols);
    dense(pool, std::array{product(L.queryW, L.queryB, xq, q), product(L.keyW, L.keyB, x, k),
                           product(L.valueW, L.valueB, x, v)});
    attend(pool, q, nq, k, v, n, c.numHeads, ctx);
    dense(pool, std::array{product(L.attnOutW, L.attnOutB, ctx, a)});
    a += xq;
    layerNorm(a, nq, L.attnNormW, L.attnNormB);
    dense(pool, std::array{product(L.interW, L.interB, a, mid)}, c.activation);
    dense(pool, std::array{product(L.outW, L.outB, mid, xq)});
    xq += a;
    layerNorm(xq, nq, L.outNormW, L.outNormB);
    // Keep the padding columns at zero, so that they stay small and finite.
    if (!last) x.rightCols(cols - n).setZero();
  }

  if (c.numLayers == 0) first = x.col(0);
  ActMap pooled = scratch.get(kPooled, h, 1);
  dense(pool, std::array{product(w.poolerW, w.poolerB, first, pooled)});
  embedding.assign(pooled.data(), pooled.data() + h);
  for (float& e : embedding) e = std::tanh(e);
  return true;
}

}  // namespace ostrel::encoder
