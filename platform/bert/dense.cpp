#include "platform/bert/dense.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

// The kernel computes a tile of MR rows of Y by NV vectors of L columns (one
// or more whole panels) in registers: for each input k it loads the panel's
// NV weight vectors for k, broadcasts x[r][k] of each row and adds their
// products into the MR x NV accumulators, so every weight that it loads serves
// MR rows and every value of X serves NV vectors. Tiles run over a block of
// rows of X small enough to stay in the level 2 cache, panel group by panel
// group. Written with GCC vector extensions and compiled once per
// instruction set:
//   AVX-512: L 16, 8 rows x 3 vectors (24 of the 32 registers accumulate);
//   AVX2:    L 8,  6 rows x 2 vectors (12 of 16);
//   generic: L 4,  3 rows x 4 vectors (12 of 16).

// Vectors pass by value between these functions, which are all inlined into
// one function per instruction set: no call crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ostrel::bert {
namespace {

template <int L>
struct Types {
  typedef float Vec __attribute__((vector_size(L * sizeof(float))));
};
template <int L>
using Vec = typename Types<L>::Vec;

#define OSTREL_INLINE __attribute__((always_inline)) inline

template <int L>
OSTREL_INLINE void load(Vec<L>& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <int L>
OSTREL_INLINE void store(float* p, const Vec<L>& v) {
  std::memcpy(p, &v, sizeof v);
}

// Rows of X in one block: about 192 KiB of them, a whole number of tiles.
OSTREL_INLINE int rowBlock(int in, int mr) {
  const int rows = std::clamp(192 * 1024 / (4 * std::max(in, 1)), mr, 128);
  return rows / mr * mr;
}

// tanh(x) by the rational approximation that Eigen uses for float (its
// variant for processors with FMA), to within a few units in the last place.
template <int L>
OSTREL_INLINE Vec<L> tanhOf(Vec<L> a) {
  const Vec<L> bound = Vec<L>{} + 7.99881172180175781f;
  Vec<L> x = a > bound ? bound : a;
  x = x < -bound ? -bound : x;
  const Vec<L> x2 = x * x;
  Vec<L> p = x2 * -2.76076847742355e-16f + 2.00018790482477e-13f;
  p = x2 * p + -8.60467152213735e-11f;
  p = x2 * p + 5.12229709037114e-08f;
  p = x2 * p + 1.48572235717979e-05f;
  p = x2 * p + 6.37261928875436e-04f;
  p = x2 * p + 4.89352455891786e-03f;
  p = x * p;
  Vec<L> q = x2 * 1.19825839466702e-06f + 1.18534705686654e-04f;
  q = x2 * q + 2.26843463243900e-03f;
  q = x2 * q + 4.89352518554385e-03f;
  const Vec<L> magnitude = a < 0 ? -a : a;
  return magnitude < 0.0004f ? a : p / q;
}

template <int L>
OSTREL_INLINE Vec<L> activate(Vec<L> a, DenseActivation f) {
  if (f == DenseActivation::Relu) return a > 0 ? a : Vec<L>{};
  const float k = 0.7978845608028654f;  // sqrt(2/pi)
  return 0.5f * a * (1.0f + tanhOf<L>(k * (a + 0.044715f * (a * a * a))));
}

// y[r][0, NV L) = f(bias + x[r] . W) for r < MR, the NV vectors of W starting
// at w in panels `panelStride` floats apart. A null bias adds nothing.
template <int L, int MR, int NV>
OSTREL_INLINE void tile(const float* x, std::ptrdiff_t ldx, int in, const float* w, std::ptrdiff_t panelStride,
                        const float* bias, DenseActivation f, float* y, std::ptrdiff_t ldy) {
  constexpr int perPanel = kPanel / L;
  const float* col[NV];
  for (int j = 0; j < NV; ++j) col[j] = w + (j / perPanel) * panelStride + (j % perPanel) * L;
  Vec<L> acc[MR][NV];
  for (int j = 0; j < NV; ++j) {
    Vec<L> b{};
    if (bias) load<L>(b, bias + j * L);
    for (int r = 0; r < MR; ++r) acc[r][j] = b;
  }
  for (int k = 0; k < in; ++k) {
    Vec<L> wv[NV];
    for (int j = 0; j < NV; ++j) load<L>(wv[j], col[j] + static_cast<std::ptrdiff_t>(k) * kPanel);
    for (int r = 0; r < MR; ++r) {
      const float s = x[r * ldx + k];
      for (int j = 0; j < NV; ++j) acc[r][j] += s * wv[j];
    }
  }
  if (f != DenseActivation::None)
    for (int r = 0; r < MR; ++r)
      for (int j = 0; j < NV; ++j) acc[r][j] = activate<L>(acc[r][j], f);
  for (int r = 0; r < MR; ++r)
    for (int j = 0; j < NV; ++j) store<L>(y + r * ldy + j * L, acc[r][j]);
}

// The same for the first `mr` (1 to MR) rows.
template <int L, int MR, int NV>
OSTREL_INLINE void tileRows(int mr, const float* x, std::ptrdiff_t ldx, int in, const float* w,
                            std::ptrdiff_t panelStride, const float* bias, DenseActivation f, float* y,
                            std::ptrdiff_t ldy) {
  if constexpr (MR > 1) {
    if (mr < MR) return tileRows<L, MR - 1, NV>(mr, x, ldx, in, w, panelStride, bias, f, y, ldy);
  }
  tile<L, MR, NV>(x, ldx, in, w, panelStride, bias, f, y, ldy);
}

// Rows [t0, t1) of Y for the `np` panels from panel `pn` (up to NV L / kPanel).
template <int L, int MR, int NV>
OSTREL_INLINE void panelGroup(const DenseProduct& p, int t0, int t1, int pn, int np) {
  constexpr int perPanel = kPanel / L;
  if constexpr (NV > perPanel) {
    if (np * perPanel < NV) return panelGroup<L, MR, NV - perPanel>(p, t0, t1, pn, np);
  }
  const DenseLayer& d = p.layer;
  const std::ptrdiff_t panelStride = static_cast<std::ptrdiff_t>(kPanel) * d.in;
  const int col0 = pn * kPanel, cols = std::min(NV * L, d.out - col0);
  const float* w = d.panels + pn * panelStride;
  const float* x = p.x + t0 * p.ldx;
  float* y = p.y + t0 * p.ldy + col0;
  if (cols == NV * L) {
    const float* bias = d.bias ? d.bias + col0 : nullptr;
    for (int t = t0; t < t1; t += MR, x += MR * p.ldx, y += MR * p.ldy)
      tileRows<L, MR, NV>(std::min(MR, t1 - t), x, p.ldx, d.in, w, panelStride, bias, d.activation, y, p.ldy);
    return;
  }
  // The last panel holds fewer rows of W: through a tile in local memory.
  alignas(64) float bias[NV * L] = {};
  alignas(64) float out[MR * NV * L];
  if (d.bias) std::memcpy(bias, d.bias + col0, sizeof(float) * cols);
  for (int t = t0; t < t1; t += MR, x += MR * p.ldx, y += MR * p.ldy) {
    const int mr = std::min(MR, t1 - t);
    tileRows<L, MR, NV>(mr, x, p.ldx, d.in, w, panelStride, d.bias ? bias : nullptr, d.activation, out, NV * L);
    for (int r = 0; r < mr; ++r) std::memcpy(y + r * p.ldy, out + r * NV * L, sizeof(float) * cols);
  }
}

// Rows [row0, row1) and panels [panel0, panel1) of a product.
struct Part {
  const DenseProduct* p;
  int row0, row1, panel0, panel1;
};

template <int L, int MR, int NV>
OSTREL_INLINE void part(const Part& a) {
  constexpr int group = NV * L / kPanel;
  const DenseProduct& p = *a.p;
  const int mc = rowBlock(p.layer.in, MR);
  for (int t0 = a.row0; t0 < a.row1; t0 += mc) {
    const int t1 = std::min(t0 + mc, a.row1);
    for (int pn = a.panel0; pn < a.panel1; pn += group) {
      const int np = std::min(group, a.panel1 - pn);
      panelGroup<L, MR, NV>(p, t0, t1, pn, np);
    }
  }
}

struct Kernel {
  DenseIsa isa;
  int rows;   // MR
  int group;  // panels per tile
  void (*run)(const Part&);
};

void partGeneric(const Part& a) { part<4, 3, 4>(a); }

#if defined(__x86_64__)

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void partAvx512(const Part& a) {
  part<16, 8, 3>(a);
}

__attribute__((target("avx2,fma"))) void partAvx2(const Part& a) { part<8, 6, 2>(a); }

constexpr Kernel kKernels[] = {
    {DenseIsa::Generic, 3, 1, partGeneric},
    {DenseIsa::Avx2, 6, 1, partAvx2},
    {DenseIsa::Avx512, 8, 3, partAvx512},
};

#else

constexpr Kernel kKernels[] = {{DenseIsa::Generic, 3, 1, partGeneric}};

#endif

const Kernel* kernelFor(DenseIsa isa) {
  for (const Kernel& k : kKernels)
    if (k.isa == isa) return &k;
  return nullptr;
}

const Kernel* best() {
  for (DenseIsa isa : {DenseIsa::Avx512, DenseIsa::Avx2})
    if (denseSupported(isa)) return kernelFor(isa);
  return kernelFor(DenseIsa::Generic);
}

std::atomic<const Kernel*>& current() {
  static std::atomic<const Kernel*> k{best()};
  return k;
}

// Splitting a product among threads. A task should take well over the few
// microseconds that handing it to another thread costs; a few tasks per
// thread let the threads that are free take over from one that is held up.
constexpr long long kMinTaskWork = 256 * 1024;  // multiply-adds
constexpr int kTasksPerThread = 3;

struct Split {
  int rowParts, panelParts, groups;
};

Split split(const DenseProduct& p, const Kernel& k, int threads) {
  const int panels = panelCount(p.layer.out);
  const int groups = (panels + k.group - 1) / k.group;
  const long long work = static_cast<long long>(p.rows) * p.layer.out * p.layer.in;
  const long long parts =
      threads > 1 ? std::clamp(work / kMinTaskWork, 1LL, static_cast<long long>(kTasksPerThread) * threads) : 1;
  // Panels first: each task then reads weights that no other task reads.
  const int panelParts = static_cast<int>(std::min<long long>(parts, groups));
  const int tiles = (p.rows + k.rows - 1) / k.rows;
  const int rowParts = static_cast<int>(std::clamp<long long>((parts + panelParts - 1) / panelParts, 1, tiles));
  return {rowParts, panelParts, groups};
}

// Part `index` of `parts` of `n` units, in whole units.
int share(int n, int index, int parts) {
  return static_cast<int>(static_cast<long long>(n) * index / parts);
}

}  // namespace

void packPanels(const float* w, std::ptrdiff_t rowStride, std::ptrdiff_t colStride, int out, int in,
                float* panels) {
  for (int pn = 0; pn < panelCount(out); ++pn) {
    float* dst = panels + static_cast<std::ptrdiff_t>(pn) * kPanel * in;
    const int rows = std::min(kPanel, out - pn * kPanel);
    for (int k = 0; k < in; ++k, dst += kPanel) {
      const float* src = w + pn * kPanel * rowStride + k * colStride;
      for (int j = 0; j < rows; ++j) dst[j] = src[j * rowStride];
      for (int j = rows; j < kPanel; ++j) dst[j] = 0.0f;
    }
  }
}

void denseForward(const DenseProduct& p) {
  if (p.rows <= 0 || p.layer.out <= 0) return;
  current().load(std::memory_order_relaxed)->run({&p, 0, p.rows, 0, panelCount(p.layer.out)});
}

void denseForward(ThreadPool& pool, std::span<const DenseProduct> products) {
  const Kernel& k = *current().load(std::memory_order_relaxed);
  std::vector<Split> splits;
  std::vector<int> start{0};  // the first task of each product
  for (const DenseProduct& p : products) {
    splits.push_back(p.rows > 0 && p.layer.out > 0 ? split(p, k, pool.threads()) : Split{0, 0, 0});
    start.push_back(start.back() + splits.back().rowParts * splits.back().panelParts);
  }
  pool.run(start.back(), [&](int task) {
    std::size_t i = 0;
    while (task >= start[i + 1]) ++i;
    const DenseProduct& p = products[i];
    const Split& s = splits[i];
    const int n = task - start[i], rp = n / s.panelParts, pp = n % s.panelParts;
    const int tiles = (p.rows + k.rows - 1) / k.rows, panels = panelCount(p.layer.out);
    const int row0 = share(tiles, rp, s.rowParts) * k.rows;
    const int row1 = std::min(p.rows, share(tiles, rp + 1, s.rowParts) * k.rows);
    const int panel0 = share(s.groups, pp, s.panelParts) * k.group;
    const int panel1 = std::min(panels, share(s.groups, pp + 1, s.panelParts) * k.group);
    k.run({&p, row0, row1, panel0, panel1});
  });
}

bool denseSupported(DenseIsa isa) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (isa) {
    case DenseIsa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && denseSupported(DenseIsa::Avx2);
    case DenseIsa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case DenseIsa::Generic:
      return true;
  }
  return false;
#else
  return isa == DenseIsa::Generic;
#endif
}

DenseIsa denseIsa() { return current().load()->isa; }

bool denseUse(DenseIsa isa) {
  if (!denseSupported(isa)) return false;
  current().store(kernelFor(isa));
  return true;
}

}  // namespace ostrel::bert
