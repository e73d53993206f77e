// The dense kernel on every instruction set this processor has, over shapes
// that reach each remainder path: against the same sums in plain code (in
// the same order, fused as the kernel fuses them, bit for bit), with each
// activation, and the columns beside the result untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/bert/dense.h"

namespace ostrel::bert {
namespace {

// Restores the process's kernel at the end of a test.
struct KernelGuard {
  DenseIsa saved = denseIsa();
  ~KernelGuard() { denseUse(saved); }
};

TEST(BertDense, PacksPanels) {
  // 3 rows of 2 inputs, row-major, into one panel of 16 rows.
  const float w[] = {1, 2, 3, 4, 5, 6};
  std::vector<float> panels(panelFloats(3, 2), -1.0f);
  ASSERT_EQ(panels.size(), 32u);
  packPanels(w, 2, 1, 3, 2, panels.data());
  std::vector<float> want(32, 0.0f);
  want[0] = 1, want[1] = 3, want[2] = 5;     // input 0 of rows 0, 1, 2
  want[16] = 2, want[17] = 4, want[18] = 6;  // input 1
  EXPECT_EQ(panels, want);
  // The same from the transposed matrix, read with the strides swapped.
  const float t[] = {1, 3, 5, 2, 4, 6};
  std::vector<float> again(32, -1.0f);
  packPanels(t, 1, 3, 3, 2, again.data());
  EXPECT_EQ(again, want);
  EXPECT_EQ(panelFloats(16, 5), 80u);
  EXPECT_EQ(panelFloats(17, 5), 160u);
}

TEST(BertDense, MatchesPlainProduct) {
  KernelGuard guard;
  struct Shape {
    int rows, out, in;
  };
  // rows: one, fewer than a tile, whole tiles and a remainder; out: part of
  // a panel, whole panels, panel groups and their remainders; in: 1 up.
  const std::vector<Shape> shapes = {{1, 1, 1},    {1, 16, 32},    {2, 37, 45},    {5, 384, 384}, {6, 48, 16},
                                     {7, 17, 16},  {8, 35, 33},    {9, 64, 32},    {13, 7, 3},    {16, 96, 19},
                                     {17, 80, 40}, {23, 112, 24},  {25, 33, 9},    {49, 40, 61},  {3, 1536, 384},
                                     {130, 32, 8}, {200, 100, 600}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    std::vector<float> w(static_cast<std::size_t>(s.out) * s.in), b(s.out), panels(panelFloats(s.out, s.in));
    const int ldx = s.in + 3, ldy = s.out + 5;  // rows apart by more than their length
    std::vector<float> x(static_cast<std::size_t>(s.rows) * ldx);
    for (auto* v : {&w, &b, &x})
      for (float& e : *v) e = dist(rng);
    packPanels(w.data(), s.in, 1, s.out, s.in, panels.data());
    for (DenseIsa isa : {DenseIsa::Generic, DenseIsa::Avx2, DenseIsa::Avx512}) {
      if (!denseUse(isa)) continue;
      for (auto [bias, f] : {std::pair{true, DenseActivation::None}, {false, DenseActivation::None},
                             {true, DenseActivation::Gelu}, {true, DenseActivation::Relu}}) {
        std::vector<float> y(static_cast<std::size_t>(s.rows) * ldy, 1234.5f);
        denseForward({{panels.data(), bias ? b.data() : nullptr, s.out, s.in, f}, x.data(), ldx, s.rows, y.data(), ldy});
        for (int r = 0; r < s.rows; ++r) {
          for (int o = 0; o < s.out; ++o) {
            // The kernels of processors with FMA fuse each multiply-add when
            // the compiler optimises (it contracts them), not otherwise.
            float fused = bias ? b[o] : 0.0f;
            double exact = fused;
            for (int k = 0; k < s.in; ++k) {
              const float xv = x[r * ldx + k], wv = w[o * s.in + k];
#ifdef __OPTIMIZE__
              fused = std::fma(xv, wv, fused);
#else
              const volatile float product = xv * wv;
              fused = fused + product;
#endif
              exact += double(xv) * wv;
            }
            if (f == DenseActivation::Relu) {
              fused = std::max(fused, 0.0f);
              exact = std::max(exact, 0.0);
            } else if (f == DenseActivation::Gelu) {
              const auto gelu = [](double v) {
                return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
              };
              exact = gelu(isa == DenseIsa::Generic ? exact : fused);
            }
            const float got = y[r * ldy + o];
            const auto where = [&] {
              return "isa " + std::to_string(int(isa)) + " shape " + std::to_string(s.rows) + "x" +
                     std::to_string(s.out) + "x" + std::to_string(s.in) + " at " + std::to_string(r) + "," +
                     std::to_string(o);
            };
            // The generic build multiplies and adds apart; GELU's tanh is an
            // approximation good to a few units in the last place.
            if (isa == DenseIsa::Generic)
              ASSERT_NEAR(got, exact, 1e-4) << where();
            else if (f == DenseActivation::Gelu)
              ASSERT_NEAR(got, exact, 1e-5 * std::max(1.0, std::abs(exact))) << where();
            else
              ASSERT_EQ(got, fused) << where();
          }
          for (int o = s.out; o < ldy; ++o) ASSERT_EQ(y[r * ldy + o], 1234.5f) << "column " << o << " written";
        }
      }
    }
  }
}

TEST(BertDense, ChoosesKernel) {
  KernelGuard guard;
  EXPECT_TRUE(denseSupported(DenseIsa::Generic));
  EXPECT_TRUE(denseUse(DenseIsa::Generic));
  EXPECT_EQ(denseIsa(), DenseIsa::Generic);
  for (DenseIsa isa : {DenseIsa::Avx2, DenseIsa::Avx512}) {
    EXPECT_EQ(denseUse(isa), denseSupported(isa));
    EXPECT_EQ(denseIsa(), denseSupported(isa) ? isa : DenseIsa::Generic);
    denseUse(DenseIsa::Generic);
  }
  // An empty product writes nothing.
  float y = 7.0f;
  denseForward({{&y, &y, 0, 4}, &y, 4, 1, &y, 1});
  denseForward({{&y, &y, 4, 4}, &y, 4, 0, &y, 1});
  EXPECT_EQ(y, 7.0f);
}

}  // namespace
}  // namespace ostrel::bert
