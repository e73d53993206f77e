#include "platform/encoder/dense.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

// For a sentence of a few dozen tokens the product is bound by reading the
// weights, each used once per token. Two kernels:
// - several tokens: the tokens lie along the vector lanes; each weight is
//   broadcast and multiplied into R rows x C vectors of accumulators, so every
//   weight is read once, in row order, while the next block of rows is
//   prefetched (the reads run ahead of the hardware's own prefetching);
// - one token (the last layer and the pooler only need the first token): dot
//   products of L weight rows with the token, their lanes summed at the end.
// Written with GCC vector extensions and compiled once per instruction set;
// the best one that the processor supports is picked at the first call.

namespace ostrel::encoder {
namespace {

// (A vector_size attribute needs a non-dependent typedef, hence the traits.)
template <int L>
struct Types {
  typedef float Vec __attribute__((vector_size(L * sizeof(float))));
  typedef int Mask __attribute__((vector_size(L * sizeof(int))));
};
template <int L>
using Vec = typename Types<L>::Vec;
template <int L>
using Mask = typename Types<L>::Mask;

#define OSTREL_INLINE __attribute__((always_inline)) inline

template <int L>
OSTREL_INLINE void load(Vec<L>& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <int L>
OSTREL_INLINE void store(float* p, const Vec<L>& v) {
  std::memcpy(p, &v, sizeof v);
}

// y[r][..] for R rows and C vectors of L columns, then H (0 or 1) half
// vectors of L/2 columns.
template <int L, int R, int C, int H>
OSTREL_INLINE void broadcastBlock(const float* w, const float* b, int in, const float* x, int cols,
                                  float* y) {
  constexpr int L2 = L / 2;
  Vec<L> acc[R][C + 1];  // (+1: no zero-length array when C is 0)
  Vec<L2> half[R][H + 1];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) acc[r][c] = Vec<L>{} + b[r];
    for (int c = 0; c < H; ++c) half[r][c] = Vec<L2>{} + b[r];
  }
  for (int k = 0; k < in; ++k) {
    if ((k & 15) == 0)  // once per cache line: the next block of rows, into L2
      for (int r = R; r < 2 * R; ++r) __builtin_prefetch(w + static_cast<std::ptrdiff_t>(r) * in + k, 0, 2);
    const float* xk = x + static_cast<std::ptrdiff_t>(k) * cols;
    Vec<L> xv[C + 1];
    Vec<L2> xh[H + 1];
    for (int c = 0; c < C; ++c) load<L>(xv[c], xk + c * L);
    for (int c = 0; c < H; ++c) load<L2>(xh[c], xk + C * L);
    for (int r = 0; r < R; ++r) {
      const float s = w[static_cast<std::ptrdiff_t>(r) * in + k];
      for (int c = 0; c < C; ++c) acc[r][c] += s * xv[c];
      for (int c = 0; c < H; ++c) half[r][c] += s * xh[c];
    }
  }
  for (int r = 0; r < R; ++r) {
    float* yr = y + static_cast<std::ptrdiff_t>(r) * cols;
    for (int c = 0; c < C; ++c) store<L>(yr + c * L, acc[r][c]);
    for (int c = 0; c < H; ++c) store<L2>(yr + C * L, half[r][c]);
  }
}

// All columns of R rows: groups of up to three vectors (or two and a half)
// of columns, one pass over the rows' weights per group.
template <int L, int R>
OSTREL_INLINE void broadcastRows(const float* w, const float* b, int in, const float* x, int cols,
                                 float* y) {
  constexpr int L2 = L / 2;
  int c = 0;
  for (; c + 3 * L <= cols; c += 3 * L) broadcastBlock<L, R, 3, 0>(w, b, in, x + c, cols, y + c);
  switch ((cols - c) / L2) {
    case 5: broadcastBlock<L, R, 2, 1>(w, b, in, x + c, cols, y + c); break;
    case 4: broadcastBlock<L, R, 2, 0>(w, b, in, x + c, cols, y + c); break;
    case 3: broadcastBlock<L, R, 1, 1>(w, b, in, x + c, cols, y + c); break;
    case 2: broadcastBlock<L, R, 1, 0>(w, b, in, x + c, cols, y + c); break;
    case 1: broadcastBlock<L, R, 0, 1>(w, b, in, x + c, cols, y + c); break;
    default: break;
  }
  c += (cols - c) / L2 * L2;
  for (; c < cols; ++c) {  // columns past the last whole half vector
    for (int r = 0; r < R; ++r) {
      float s = b[r];
      for (int k = 0; k < in; ++k) s += w[static_cast<std::ptrdiff_t>(r) * in + k] * x[static_cast<std::ptrdiff_t>(k) * cols + c];
      y[static_cast<std::ptrdiff_t>(r) * cols + c] = s;
    }
  }
}

// One step of the lane sum: two vectors whose lanes hold blocks of width w
// (one block per accumulator) become one vector of blocks of width w/2, the
// first vector's blocks first. `upper` picks the upper halves of the blocks.
template <int L>
constexpr std::array<int, L> halving(int w, bool upper) {
  std::array<int, L> m{};
  for (int i = 0; i < L; ++i) {
    const int k = i % (L / 2);
    m[i] = (i < L / 2 ? 0 : L) + k / (w / 2) * w + k % (w / 2) + (upper ? w / 2 : 0);
  }
  return m;
}

// out[i] = the sum of the lanes of acc[i], for L accumulators.
template <int L>
OSTREL_INLINE void laneSums(Vec<L>* acc, float* out) {
  int m = L;
  for (int w = L; w > 1; w /= 2, m /= 2) {
    Mask<L> lo, hi;
    std::memcpy(&lo, halving<L>(w, false).data(), sizeof lo);
    std::memcpy(&hi, halving<L>(w, true).data(), sizeof hi);
    for (int p = 0; p < m / 2; ++p)
      acc[p] = __builtin_shuffle(acc[2 * p], acc[2 * p + 1], lo) +
               __builtin_shuffle(acc[2 * p], acc[2 * p + 1], hi);
  }
  store<L>(out, acc[0]);
}

// y[r] = b[r] + w[r] . x for R <= L rows.
template <int L, int R>
OSTREL_INLINE void dotRows(const float* w, const float* b, int in, const float* x, float* y) {
  Vec<L> acc[L] = {};
  int k = 0;
  for (; k + L <= in; k += L) {
    Vec<L> xv;
    load<L>(xv, x + k);
    for (int r = 0; r < R; ++r) {
      const float* row = w + static_cast<std::ptrdiff_t>(r) * in;
      __builtin_prefetch(row + static_cast<std::ptrdiff_t>(R) * in + k, 0, 2);
      Vec<L> wv;
      load<L>(wv, row + k);
      acc[r] += wv * xv;
    }
  }
  float s[L];
  laneSums<L>(acc, s);
  for (int r = 0; r < R; ++r) {
    for (int j = k; j < in; ++j) s[r] += w[static_cast<std::ptrdiff_t>(r) * in + j] * x[j];
    y[r] = b[r] + s[r];
  }
}

template <int L, int R>
OSTREL_INLINE void dense(const float* w, const float* b, int out, int in, const float* x, int cols,
                         float* y) {
  const auto row = [&](int o) { return w + static_cast<std::ptrdiff_t>(o) * in; };
  int o = 0;
  if (cols == 1) {
    for (; o + L <= out; o += L) dotRows<L, L>(row(o), b + o, in, x, y + o);
    for (; o < out; ++o) dotRows<L, 1>(row(o), b + o, in, x, y + o);
    return;
  }
  for (; o + R <= out; o += R)
    broadcastRows<L, R>(row(o), b + o, in, x, cols, y + static_cast<std::ptrdiff_t>(o) * cols);
  for (; o < out; ++o)
    broadcastRows<L, 1>(row(o), b + o, in, x, cols, y + static_cast<std::ptrdiff_t>(o) * cols);
}

void denseGeneric(const float* w, const float* b, int out, int in, const float* x, int cols, float* y) {
  dense<4, 4>(w, b, out, in, x, cols, y);
}

using DenseFn = void (*)(const float*, const float*, int, int, const float*, int, float*);

#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
void denseAvx512(const float* w, const float* b, int out, int in, const float* x, int cols, float* y) {
  dense<16, 8>(w, b, out, in, x, cols, y);
}

__attribute__((target("avx2,fma")))
void denseAvx2(const float* w, const float* b, int out, int in, const float* x, int cols, float* y) {
  dense<8, 4>(w, b, out, in, x, cols, y);
}

bool supported(DenseIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case DenseIsa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && supported(DenseIsa::Avx2);
    case DenseIsa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case DenseIsa::Sse2:
      return true;
  }
  return false;
}

DenseFn kernel(DenseIsa isa) {
  return isa == DenseIsa::Avx512 ? denseAvx512 : isa == DenseIsa::Avx2 ? denseAvx2 : denseGeneric;
}

#else  // other processors: the generic build of the kernel only

bool supported(DenseIsa isa) { return isa == DenseIsa::Sse2; }
DenseFn kernel(DenseIsa) { return denseGeneric; }

#endif

DenseFn pick() {
  for (DenseIsa isa : {DenseIsa::Avx512, DenseIsa::Avx2})
    if (supported(isa)) return kernel(isa);
  return denseGeneric;
}

}  // namespace

void denseForward(const float* w, const float* b, int out, int in, const float* x, int cols, float* y) {
  static const DenseFn fn = pick();
  fn(w, b, out, in, x, cols, y);
}

int denseParts(int threads, int out, int in, int cols) {
  // Two parts per thread: the threads take parts as they come free, so one
  // that starts late (or loses its processor) holds up the others less. A
  // part should take well over the microsecond or so that handing it to
  // another thread costs. With few columns the product is bound by reading
  // the weights rather than by arithmetic, hence the floor on cols.
  constexpr long long kMinPartWork = 32 * 1024;  // multiply-adds
  const long long work = static_cast<long long>(out) * in * std::max(cols, 4);
  const long long blocks = (out + kDenseRowBlock - 1) / kDenseRowBlock;
  const long long parts = threads > 1 ? 2LL * threads : 1;
  return static_cast<int>(std::max(1LL, std::min({parts, blocks, work / kMinPartWork})));
}

bool denseForwardOn(DenseIsa isa, const float* w, const float* b, int out, int in, const float* x,
                    int cols, float* y) {
  if (!supported(isa)) return false;
  kernel(isa)(w, b, out, in, x, cols, y);
  return true;
}

}  // namespace ostrel::encoder
