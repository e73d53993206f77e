// Benchmark driver: ostrel_encoder_bench MODEL_DIR WEIGHT_STEM SENTENCES [--ids|--vectors|--repeat N]
// Reads a model directory and its raw weight dump (tests/fixtures/make_fixtures.py
// --real-size), then for the sentences (one per line):
//   --ids      prints each sentence's token ids, one line each;
//   --vectors  prints each sentence's embedding, one line each;
//   otherwise  encodes all sentences N times (default 10) and prints the time
//              of the fastest and the median pass.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/encoder/bert.h"
#include "platform/encoder/tests/bert_raw.h"

using namespace ostrel::encoder;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: ostrel_encoder_bench MODEL_DIR WEIGHT_STEM SENTENCES [--ids|--vectors|--repeat N]\n");
    return 1;
  }
  const testing::RawModel model = testing::loadRaw(argv[1], argv[2]);
  const TextEncoder encoder = model.encoder();
  std::vector<std::string> sentences;
  std::istringstream in(testing::slurp(argv[3]));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sentences.push_back(line);
  const std::string mode = argc > 4 ? argv[4] : "";
  std::string error;
  if (mode == "--ids" || mode == "--vectors") {
    for (const std::string& s : sentences) {
      std::vector<std::int32_t> ids;
      std::vector<float> vec;
      bool ok = mode == "--ids" ? encoder.tokenize(s, ids, error) : encoder.encode(s, vec, error);
      if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      std::string line;
      for (auto id : ids) line += std::to_string(id) + " ";
      char buf[32];
      for (float v : vec) line += (std::snprintf(buf, sizeof buf, "%.9g ", v), buf);
      line.back() = '\n';
      std::fputs(line.c_str(), stdout);
    }
    return 0;
  }
  const int repeat = mode == "--repeat" && argc > 5 ? std::atoi(argv[5]) : 10;
  std::vector<double> times, cpu;
  std::vector<float> vec;
  std::size_t tokens = 0;
  for (const std::string& s : sentences) {
    std::vector<std::int32_t> ids;
    encoder.tokenize(s, ids, error);
    tokens += ids.size();
  }
  for (int r = 0; r < std::max(repeat, 1); ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t startCpu = std::clock();
    for (const std::string& s : sentences) {
      if (!encoder.encode(s, vec, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(1000.0 * static_cast<double>(std::clock() - startCpu) / CLOCKS_PER_SEC);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("C++ encoder: %zu sentences (%zu tokens), per pass: best %.1f ms, median %.1f ms (CPU %.1f ms)\n",
              sentences.size(), tokens, times.front(), times[times.size() / 2], cpu[cpu.size() / 2]);
  return 0;
}
