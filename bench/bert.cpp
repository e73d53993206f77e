// Benchmark driver:
//   ostrel_bert_bench MODEL_DIR WEIGHT_STEM SENTENCES [--isa NAME] [--ids|--vectors|--kernel|--repeat N]
// Reads a model directory and its raw weight dump (platform/bert/tests/fixtures/make_fixtures.py
// --real-size), then for the sentences (one per line):
//   --ids      prints each sentence's token ids, one line each;
//   --vectors  prints each sentence's embedding, one line each;
//   --kernel   times the dense kernel alone on the calling thread, over the
//              first layer's intermediate weights and 256 rows, the rate
//              that bounds the encoder's;
//   otherwise  encodes all sentences N times (default 10), in one call as the
//              embedding tool does, and prints the time of the fastest and
//              the median pass, with the arithmetic rate of the median.
// --isa avx512|avx2|generic runs the dense kernel of that instruction set
// instead of the best the processor has (exit status 2 when it lacks it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bert/bert.h"
#include "platform/bert/dense.h"
#include "platform/bert/tests/raw_model.h"

using namespace ostrel::bert;

namespace {

const char* isaName(DenseIsa isa) {
  return isa == DenseIsa::Avx512 ? "avx512" : isa == DenseIsa::Avx2 ? "avx2" : "generic";
}

// Floating-point operations of the encoder's products for a text of n
// tokens (multiply and add counted apart): the dense layers, attention's two
// products, and for the last layer only what the first token needs.
double flops(const Config& c, double n) {
  const double h = c.hiddenSize, i = c.intermediateSize, layer = 4 * h * h + 2 * h * i;
  double macs = h * h;  // pooler
  if (c.numLayers > 0) {
    macs += (c.numLayers - 1) * (n * layer + 2 * n * n * h);
    macs += 2 * n * h * h + layer - 3 * h * h + h * h + 2 * n * h;  // keys and values of all, the rest of one
  }
  return 2 * macs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "Usage: ostrel_bert_bench MODEL_DIR WEIGHT_STEM SENTENCES [--isa NAME] "
                 "[--ids|--vectors|--kernel|--repeat N]\n");
    return 1;
  }
  std::vector<std::string> args(argv + 4, argv + argc);
  if (args.size() >= 2 && args[0] == "--isa") {
    DenseIsa isa = args[1] == "avx512" ? DenseIsa::Avx512 : args[1] == "avx2" ? DenseIsa::Avx2 : DenseIsa::Generic;
    if (args[1] != isaName(isa) || !denseUse(isa)) {
      std::fprintf(stderr, "this processor does not run %s\n", args[1].c_str());
      return 2;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  const testing::RawModel model = testing::loadRaw(argv[1], argv[2]);
  const TextEncoder encoder = model.encoder();
  std::vector<std::string> sentences;
  std::istringstream in(testing::slurp(argv[3]));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sentences.push_back(line);
  const std::vector<std::string_view> texts(sentences.begin(), sentences.end());
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "--ids") {
    for (const std::string& s : sentences) {
      const auto ids = encoder.tokenize(s);
      if (!ids) {
        std::fprintf(stderr, "%s\n", ids.error().c_str());
        return 1;
      }
      std::string line;
      for (auto id : *ids) line += std::to_string(id) + " ";
      line.back() = '\n';
      std::fputs(line.c_str(), stdout);
    }
    return 0;
  }
  if (mode == "--vectors") {
    for (const Encoding& e : encoder.encode(texts)) {
      if (!e) {
        std::fprintf(stderr, "%s\n", e.error().c_str());
        return 1;
      }
      std::string line;
      char buf[32];
      for (float v : *e) line += (std::snprintf(buf, sizeof buf, "%.9g ", v), buf);
      line.back() = '\n';
      std::fputs(line.c_str(), stdout);
    }
    return 0;
  }
  if (mode == "--kernel") {
    const Config& c = model.config;
    const int rows = 256;
    std::vector<float> x(static_cast<std::size_t>(rows) * c.hiddenSize), y(static_cast<std::size_t>(rows) * c.intermediateSize);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    const DenseProduct p{{model.weights.layers.at(0).interW, model.weights.layers[0].interB, c.intermediateSize,
                          c.hiddenSize}, x.data(), c.hiddenSize, rows, y.data(), c.intermediateSize};
    const double work = 2.0 * rows * c.hiddenSize * c.intermediateSize;
    double best = 1e30;
    for (int r = 0; r < 50; ++r) {
      const auto start = std::chrono::steady_clock::now();
      denseForward(p);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("dense kernel (%s) alone, %d rows x %d -> %d: %.1f GFLOP/s\n", isaName(denseIsa()), rows,
                c.hiddenSize, c.intermediateSize, work / best / 1e9);
    return 0;
  }
  const int repeat = mode == "--repeat" && args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 10;
  std::size_t tokens = 0;
  double work = 0;
  for (const std::string& s : sentences) {
    const auto ids = encoder.tokenize(s);
    const std::size_t n = ids ? ids->size() : 0;
    tokens += n;
    work += flops(model.config, static_cast<double>(n));
  }
  std::vector<double> times, cpu;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t startCpu = std::clock();
    for (const Encoding& e : encoder.encode(texts)) {
      if (!e) {
        std::fprintf(stderr, "%s\n", e.error().c_str());
        return 1;
      }
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(1000.0 * static_cast<double>(std::clock() - startCpu) / CLOCKS_PER_SEC);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  const double median = times[times.size() / 2];
  std::printf("C++ encoder (%s): %zu sentences (%zu tokens, %.1f GFLOP), per pass: best %.1f ms, median %.1f ms "
              "(CPU %.1f ms), %.1f GFLOP/s\n",
              isaName(denseIsa()), sentences.size(), tokens, work / 1e9, times.front(), median, cpu[cpu.size() / 2],
              work / 1e6 / median);
  return 0;
}
