// The dense kernel on every instruction set this processor has, against a
// plain double-precision product, over shapes that hit each remainder path.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/encoder/dense.h"

namespace ostrel::encoder {
namespace {

TEST(BertDense, MatchesPlainProduct) {
  struct Shape {
    int out, in, cols;
  };
  // cols: one token, whole and partial vectors of tokens; out: whole and
  // partial row blocks; in: whole and partial vectors.
  const std::vector<Shape> shapes = {{1, 1, 1},   {16, 32, 1},  {37, 45, 1},  {384, 384, 1},
                                     {8, 16, 16}, {9, 17, 16},  {35, 33, 32}, {64, 32, 48},
                                     {13, 7, 3},  {21, 19, 20}, {5, 64, 37},  {1536, 384, 32},
                                     {17, 40, 8}, {11, 24, 24}, {9, 16, 40},  {19, 33, 56},
                                     {24, 48, 104}, {7, 9, 2}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    std::vector<float> w(static_cast<std::size_t>(s.out) * s.in), b(s.out),
        x(static_cast<std::size_t>(s.in) * s.cols);
    for (auto* v : {&w, &b, &x})
      for (float& e : *v) e = dist(rng);
    for (DenseIsa isa : {DenseIsa::Sse2, DenseIsa::Avx2, DenseIsa::Avx512}) {
      std::vector<float> y(static_cast<std::size_t>(s.out) * s.cols, NAN);
      if (!denseForwardOn(isa, w.data(), b.data(), s.out, s.in, x.data(), s.cols, y.data())) continue;
      for (int o = 0; o < s.out; ++o) {
        for (int c = 0; c < s.cols; ++c) {
          double want = b[o];
          for (int k = 0; k < s.in; ++k) want += double(w[o * s.in + k]) * x[k * s.cols + c];
          ASSERT_NEAR(y[o * s.cols + c], want, 1e-4)
              << "isa " << int(isa) << " shape " << s.out << "x" << s.in << "x" << s.cols << " at " << o << "," << c;
        }
      }
    }
  }
  std::vector<float> y(1);
  EXPECT_TRUE(denseForwardOn(DenseIsa::Sse2, y.data(), y.data(), 0, 0, y.data(), 1, y.data()));
}

}  // namespace
}  // namespace ostrel::encoder
