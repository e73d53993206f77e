// The dense-layer product of the encoder, y = W x + b, vectorised for the
// processor it runs on (AVX-512, AVX2 or SSE2).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/encoder/pool.h"

namespace ostrel::encoder {

// y[out][cols] = W x + b, with x[in][cols] and y row-major, one token per
// column, and W [out][in] row-major as a PyTorch Linear stores it. Every
// column is computed, padding included, so padding columns must hold finite
// values. Fastest when cols is 1 or a multiple of 8.
void denseForward(const float* w, const float* b, int out, int in, const float* x, int cols, float* y);

// Splitting the rows of y among threads: each row's sums are the same however
// the rows are split, and parts that start on a multiple of 16 rows keep the
// kernel on its whole blocks of rows.
constexpr int kDenseRowBlock = 16;

// How many parts of whole row blocks the rows of y are best split into on
// `threads` threads: 1 when the product is too small to gain from it.
int denseParts(int threads, int out, int in, int cols);

// The first row of part `part` of `parts` (part == parts gives `out`).
inline int densePartRow(int part, int parts, int out) {
  const int blocks = (out + kDenseRowBlock - 1) / kDenseRowBlock;
  const int row = (blocks / parts * part + std::min(part, blocks % parts)) * kDenseRowBlock;
  return row < out ? row : out;
}

// One product y = W x + b, as denseForward takes it.
struct DenseProduct {
  const float* w;
  const float* b;
  int out, in;
  const float* x;
  int cols;
  float* y;
};

// The products, each computed as denseForward computes it, with their rows
// split among the threads of `pool` in one job (one wait for all of them).
// Each part then calls then(product, firstRow, rows) on the thread that
// computed it (e.g. to apply an activation while the rows are in its cache).
template <std::size_t N, class Then>
void denseForward(ThreadPool& pool, const std::array<DenseProduct, N>& products, const Then& then) {
  std::array<int, N + 1> start{};  // the first task of each product
  for (std::size_t i = 0; i < N; ++i) {
    const DenseProduct& p = products[i];
    start[i + 1] = start[i] + denseParts(pool.threads(), p.out, p.in, p.cols);
  }
  pool.run(start[N], [&](int task) {
    std::size_t i = 0;
    while (task >= start[i + 1]) ++i;
    const DenseProduct& p = products[i];
    const int parts = start[i + 1] - start[i], part = task - start[i];
    const int first = densePartRow(part, parts, p.out), rows = densePartRow(part + 1, parts, p.out) - first;
    denseForward(p.w + static_cast<std::ptrdiff_t>(first) * p.in, p.b + first, rows, p.in, p.x, p.cols,
                 p.y + static_cast<std::ptrdiff_t>(first) * p.cols);
    then(i, first, rows);
  });
}

// The same with a chosen instruction set (for tests); false when the
// processor lacks it. Sse2 is the generic build, there on every processor.
enum class DenseIsa { Sse2, Avx2, Avx512 };
bool denseForwardOn(DenseIsa isa, const float* w, const float* b, int out, int in, const float* x,
                    int cols, float* y);

}  // namespace ostrel::encoder
