#include "platform/encoder/bert.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#ifdef OSTREL_ENCODER_OPENBLAS
#include <cblas.h>
#endif

#include "platform/encoder/wordpiece.h"

namespace ostrel::encoder {
namespace {

constexpr float kNormEps = 1e-5f;

// Activations are column-major [features][tokens]: one token per column.
using Mat = Eigen::MatrixXf;
using MatMap = Eigen::Map<Mat>;
using ConstMatMap = Eigen::Map<const Mat>;
using ConstVec = Eigen::Map<const Eigen::VectorXf>;
using ConstDense = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// y[out][n] = W x + b over the first n columns of x; W is [out][in] row-major.
void dense(const float* w, const float* b, int out, int in, const float* x, int n, float* y) {
  MatMap Y(y, out, n);
  Y.colwise() = ConstVec(b, out);
#ifdef OSTREL_ENCODER_OPENBLAS
  if (n == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w, in, x, 1, 1.0f, y, 1);
  else
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, out, n, in, 1.0f, w, in, x, in, 1.0f, y, out);
#else
  Y.noalias() += ConstDense(w, out, in) * ConstMatMap(x, in, n);
#endif
}

// Normalises each of the first n columns of x in place, then scales and shifts.
void layerNorm(float* x, int h, int n, const float* weight, const float* bias) {
  const ConstVec w(weight, h), b(bias, h);
  for (int j = 0; j < n; ++j) {
    Eigen::Map<Eigen::VectorXf> col(x + static_cast<std::ptrdiff_t>(j) * h, h);
    const float mean = col.mean();
    col.array() -= mean;
    const float inv = 1.0f / std::sqrt(col.squaredNorm() / static_cast<float>(h) + kNormEps);
    col = (col.array() * inv * w.array() + b.array()).matrix();
  }
}

void activate(float* x, std::ptrdiff_t size, Activation act) {
  Eigen::Map<Eigen::ArrayXf> a(x, size);
  if (act == Activation::Relu) {
    a = a.max(0.0f);
  } else {
    const float k = 0.7978845608028654f;  // sqrt(2/pi)
    a = 0.5f * a * (1.0f + (k * (a + 0.044715f * a.cube())).tanh());
  }
}

// Multi-head self-attention of the first `nq` query columns over all `n`
// key/value columns; the context goes to ctx[h][nq].
void attend(const Mat& q, const Mat& k, const Mat& v, int heads, int nq, Mat& ctx, Mat& scores) {
  const int h = static_cast<int>(q.rows()), n = static_cast<int>(k.cols()), d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (int head = 0; head < heads; ++head) {
    const int r = head * d;
    // scores(j, i): key j against query i; softmax down each column.
    scores.noalias() = k.middleRows(r, d).transpose() * q.block(r, 0, d, nq);
    for (int i = 0; i < nq; ++i) {
      auto col = scores.col(i).array();
      col = ((col - col.maxCoeff()) * scale).exp();
      col /= col.sum();
    }
    ctx.block(r, 0, d, nq).noalias() = v.middleRows(r, d) * scores;
  }
  (void)n;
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
#ifdef OSTREL_ENCODER_OPENBLAS
  openblas_set_num_threads(1);
#endif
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

  const int h = c.hiddenSize, inter = c.intermediateSize;
  const BertWeights& w = weights_;
  Mat x(h, n), q(h, n), k(h, n), v(h, n), ctx(h, n), a(h, n), mid(inter, n), scores(n, n);

  for (int j = 0; j < n; ++j)
    x.col(j) = ConstVec(w.wordEmb + static_cast<std::ptrdiff_t>(ids[j]) * h, h) +
               ConstVec(w.posEmb + static_cast<std::ptrdiff_t>(j) * h, h) + ConstVec(w.typeEmb, h);
  layerNorm(x.data(), h, n, w.embNormW, w.embNormB);

  for (int l = 0; l < c.numLayers; ++l) {
    const BertLayer& L = w.layers[l];
    // Only the first token's state reaches the pooler, so the last layer
    // computes queries and everything after attention for that token alone.
    const int m = l + 1 == c.numLayers ? 1 : n;
    dense(L.queryW, L.queryB, h, h, x.data(), m, q.data());
    dense(L.keyW, L.keyB, h, h, x.data(), n, k.data());
    dense(L.valueW, L.valueB, h, h, x.data(), n, v.data());
    if (m != n) scores.resize(n, m);
    attend(q, k, v, c.numHeads, m, ctx, scores);
    dense(L.attnOutW, L.attnOutB, h, h, ctx.data(), m, a.data());
    a.leftCols(m) += x.leftCols(m);
    layerNorm(a.data(), h, m, L.attnNormW, L.attnNormB);
    dense(L.interW, L.interB, inter, h, a.data(), m, mid.data());
    activate(mid.data(), static_cast<std::ptrdiff_t>(inter) * m, c.activation);
    dense(L.outW, L.outB, h, inter, mid.data(), m, x.data());
    x.leftCols(m) += a.leftCols(m);
    layerNorm(x.data(), h, m, L.outNormW, L.outNormB);
  }

  embedding.resize(h);
  dense(w.poolerW, w.poolerB, h, h, x.data(), 1, embedding.data());
  for (float& e : embedding) e = std::tanh(e);
  return true;
}

}  // namespace ostrel::encoder
