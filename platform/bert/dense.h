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
// (with fused multiply-adds in an optimised build for a processor that has
// them), then the activation, whatever the instruction set's width, the
// blocking or the threads: a row of Y depends on its own row of X only.
#pragma once

#include <cstddef>
#include <span>

#include "platform/bert/pool.h"

namespace ostrel::bert {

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

// What a dense layer applies to its sums. GELU is computed by its tanh
// approximation, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
enum class DenseActivation { None, Gelu, Relu };

// A dense layer: its weight in panel form, its bias (null: none) and its
// activation.
struct DenseLayer {
  const float* panels;
  const float* bias;
  int out, in;
  DenseActivation activation = DenseActivation::None;
};

// Y = f(X W^T + b) for `rows` rows: row r of X holds `in` floats at x + r ldx,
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

// The products, split among the threads of `pool` in one job (one wait for
// all of them).
void denseForward(ThreadPool& pool, std::span<const DenseProduct> products);

// The kernels there are. Generic is the build for every processor.
enum class DenseIsa { Generic, Avx2, Avx512 };

// Whether this processor runs `isa`.
bool denseSupported(DenseIsa isa);

// The kernel this process uses: the best the processor supports, unless
// denseUse chose another (benchmarks and tests compare them); false, and no
// change, when the processor lacks it. Not to be called while products run.
DenseIsa denseIsa();
bool denseUse(DenseIsa isa);

}  // namespace ostrel::bert
