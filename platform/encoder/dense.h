// The dense products of the encoder, Y = X W^T + b, with a register-blocked
// kernel for the processor it runs on (AVX-512, AVX2 or the generic build).
//
// X and Y are row-major, one token per row. W is a layer's weight [out][in]
// (PyTorch's Linear layout) in panel form: the output rows in panels of
// kPanel; a panel holds, input by input, the kPanel weights of its rows for
// that input (zero past the last row), so that the kernel reads each panel
// front to back. The converted model file stores the weights in this form.
//
// Every value of Y is b, then x[0] w[0], x[1] w[1], ... added in this order
// with fused multiply-adds, whatever the instruction set's width, the blocking
// or the threads: a row of Y depends on its own row of X only.
#pragma once

#include <array>
#include <cstddef>

#include "platform/encoder/pool.h"

namespace ostrel::encoder {

inline constexpr int kPanel = 16;

// Panels that `out` rows take.
constexpr int panelCount(int out) { return (out + kPanel - 1) / kPanel; }

// Floats that an [out][in] weight takes in panel form.
constexpr std::size_t panelFloats(int out, int in) {
  return static_cast<std::size_t>(panelCount(out)) * kPanel * static_cast<std::size_t>(in);
}

// Writes an [out][in] weight in panel form (panelFloats floats), reading
// w[o][k] at w + o rowStride + k colStride (row-major: in and 1).
void packPanels(const float* w, std::ptrdiff_t rowStride, std::ptrdiff_t colStride, int out, int in,
                float* panels);

// A dense layer: its weight in panel form and its bias (null: none).
struct DenseLayer {
  const float* panels;
  const float* bias;
  int out, in;
};

// Y = X W^T + b for `rows` rows: row r of X holds `in` floats at x + r ldx,
// row r of Y receives `out` floats at y + r ldy.
struct DenseProduct {
  DenseLayer layer;
  const float* x;
  std::ptrdiff_t ldx;
  int rows;
  float* y;
  std::ptrdiff_t ldy;
};

// One product on the calling thread.
void denseForward(const DenseProduct& p);

// A block of one product's result that one task computed: rows [row0, row1),
// columns [col0, col1).
struct DenseBlock {
  std::size_t product;
  int row0, row1, col0, col1;
};

// The products, split among the threads of `pool` in one job (one wait for
// all of them). After each block, then(block) runs on the thread that
// computed it, while the block is still in its cache.
template <std::size_t N, class Then>
void denseForward(ThreadPool& pool, const std::array<DenseProduct, N>& products, const Then& then);

// The kernels there are. Generic is the build for every processor.
enum class DenseIsa { Generic, Avx2, Avx512 };

// Whether this processor runs `isa`.
bool denseSupported(DenseIsa isa);

// The kernel this process uses: the best the processor supports, unless
// denseUse chose another (benchmarks and tests compare them); false, and no
// change, when the processor lacks it. Not to be called while products run.
DenseIsa denseIsa();
bool denseUse(DenseIsa isa);

// ---------------------------------------------------------------------------

namespace detail {
using DenseThen = void (*)(const void* then, const DenseBlock& block);
void denseShared(ThreadPool& pool, const DenseProduct* products, std::size_t count, DenseThen call,
                 const void* then);
}  // namespace detail

template <std::size_t N, class Then>
void denseForward(ThreadPool& pool, const std::array<DenseProduct, N>& products, const Then& then) {
  static_assert(N >= 1 && N <= 4, "one job takes up to four products");
  detail::denseShared(
      pool, products.data(), N,
      [](const void* f, const DenseBlock& block) { (*static_cast<const Then*>(f))(block); }, &then);
}

}  // namespace ostrel::encoder
