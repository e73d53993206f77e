// The dense-layer product of the encoder, y = W x + b, vectorised for the
// processor it runs on (AVX-512, AVX2 or SSE2).
#pragma once

namespace ostrel::encoder {

// y[out][cols] = W x + b, with x[in][cols] and y row-major, one token per
// column, and W [out][in] row-major as a PyTorch Linear stores it. Every
// column is computed, padding included, so padding columns must hold finite
// values. Fastest when cols is 1 or a multiple of 8.
void denseForward(const float* w, const float* b, int out, int in, const float* x, int cols, float* y);

// The same with a chosen instruction set (for tests); false when the
// processor lacks it. Sse2 is the generic build, there on every processor.
enum class DenseIsa { Sse2, Avx2, Avx512 };
bool denseForwardOn(DenseIsa isa, const float* w, const float* b, int out, int in, const float* x,
                    int cols, float* y);

}  // namespace ostrel::encoder
