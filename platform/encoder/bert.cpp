#include "platform/encoder/bert.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/encoder/dense.h"
#include "platform/encoder/wordpiece.h"

namespace ostrel::encoder {
namespace {

constexpr float kNormEps = 1e-5f;
constexpr int kColumnGroup = 16;  // token columns are padded to a multiple of this

// Activations are [features][columns] row-major: one token per column, the
// columns padded with zeros up to a multiple of kColumnGroup so that the dense
// kernel works on whole vectors of tokens. Only the first `n` columns are real.
using Act = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstVec = Eigen::Map<const Eigen::VectorXf>;
using ConstRow = Eigen::Map<const Eigen::RowVectorXf>;

int paddedColumns(int n) {
  return n == 1 ? 1 : (n + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
}

// y = W x + b over all columns of x; W is [out][in] row-major.
void dense(const float* w, const float* b, int out, const Act& x, Act& y) {
  y.resize(out, x.cols());
  denseForward(w, b, out, static_cast<int>(x.rows()), x.data(), static_cast<int>(x.cols()), y.data());
}

// Normalises each of the first n columns of x over its features, then scales
// and shifts each feature.
void layerNorm(Act& x, int n, const float* weight, const float* bias) {
  const int h = static_cast<int>(x.rows());
  auto cols = x.leftCols(n);
  const Eigen::RowVectorXf mean = cols.colwise().sum() / static_cast<float>(h);
  cols.rowwise() -= mean;
  const Eigen::RowVectorXf inv =
      ((cols.array().square().colwise().sum() / static_cast<float>(h)) + kNormEps).rsqrt();
  for (int f = 0; f < h; ++f)
    cols.row(f) = (cols.row(f).array() * inv.array() * weight[f] + bias[f]).matrix();
}

void activate(Act& x, Activation act) {
  auto a = x.array();
  if (act == Activation::Relu) {
    a = a.max(0.0f);
  } else {
    const float k = 0.7978845608028654f;  // sqrt(2/pi)
    a = 0.5f * a * (1.0f + (k * (a + 0.044715f * a.cube())).tanh());
  }
}

// Multi-head self-attention of the first nq columns of q over the first n
// columns of k and v; the context goes to ctx (shaped like q).
void attend(const Act& q, int nq, const Act& k, const Act& v, int n, int heads, Act& ctx) {
  const int h = static_cast<int>(q.rows()), d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ctx.setZero(h, q.cols());
  Eigen::MatrixXf scores(n, nq);  // (key j, query i); softmax down each column
  for (int head = 0; head < heads; ++head) {
    const int r = head * d;
    scores.noalias() = k.block(r, 0, d, n).transpose() * q.block(r, 0, d, nq);
    for (int i = 0; i < nq; ++i) {
      auto col = scores.col(i).array();
      col = ((col - col.maxCoeff()) * scale).exp();
      col /= col.sum();
    }
    ctx.block(r, 0, d, nq).noalias() = v.block(r, 0, d, n) * scores;
  }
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

  const int h = c.hiddenSize;
  const BertWeights& w = weights_;
  Act x = Act::Zero(h, paddedColumns(n));
  for (int j = 0; j < n; ++j)
    x.col(j) = ConstVec(w.wordEmb + static_cast<std::ptrdiff_t>(ids[j]) * h, h) +
               ConstVec(w.posEmb + static_cast<std::ptrdiff_t>(j) * h, h) + ConstVec(w.typeEmb, h);
  layerNorm(x, n, w.embNormW, w.embNormB);

  Act first, q, k, v, ctx, a, mid;
  for (int l = 0; l < c.numLayers; ++l) {
    const BertLayer& L = w.layers[l];
    // Only the first token's state reaches the pooler, so the last layer
    // computes the queries and everything after attention for it alone.
    const bool last = l + 1 == c.numLayers;
    if (last) first = x.col(0);
    const Act& xq = last ? first : x;
    const int nq = last ? 1 : n;
    dense(L.queryW, L.queryB, h, xq, q);
    dense(L.keyW, L.keyB, h, x, k);
    dense(L.valueW, L.valueB, h, x, v);
    attend(q, nq, k, v, n, c.numHeads, ctx);
    dense(L.attnOutW, L.attnOutB, h, ctx, a);
    a += xq;
    layerNorm(a, nq, L.attnNormW, L.attnNormB);
    dense(L.interW, L.interB, c.intermediateSize, a, mid);
    activate(mid, c.activation);
    dense(L.outW, L.outB, h, mid, x);
    x += a;
    layerNorm(x, nq, L.outNormW, L.outNormB);
  }

  Act pooled;
  if (x.cols() != 1) first = x.col(0);
  dense(w.poolerW, w.poolerB, h, x.cols() == 1 ? x : first, pooled);
  embedding.assign(pooled.data(), pooled.data() + h);
  for (float& e : embedding) e = std::tanh(e);
  return true;
}

}  // namespace ostrel::encoder
