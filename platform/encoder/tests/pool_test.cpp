// The worker pool, and the products and encodings shared among its threads:
// every task runs exactly once, whatever the pool's size and however it is
// called, and a shared product or encoding equals the one-thread result bit
// for bit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/encoder/bert.h"
#include "platform/encoder/dense.h"
#include "platform/encoder/pool.h"

namespace ostrel::encoder {
namespace {

TEST(ThreadPool, RunsEveryTaskOnce) {
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    // Many jobs in a row from the same thread, of sizes below, at and above
    // the number of threads; each counts its calls per task.
    for (int round = 0; round < 200; ++round) {
      for (int tasks : {0, 1, 2, 3, 7, 8, 9, 64}) {
        std::vector<std::atomic<int>> calls(tasks);
        pool.run(tasks, [&](int i) { calls[i].fetch_add(1, std::memory_order_relaxed); });
        for (int i = 0; i < tasks; ++i)
          ASSERT_EQ(calls[i].load(), 1) << "threads " << threads << " tasks " << tasks << " task " << i;
      }
    }
  }
}

// Fails instead of hanging when the tasks never meet.
bool waitFor(const std::atomic<int>& count, int value) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < value) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();  // (there may be fewer processors than threads)
  }
  return true;
}

TEST(ThreadPool, RunsTasksAtTheSameTime) {
  // Each task waits for all the others to start: only possible when they
  // run on as many threads at once (processors or not).
  ThreadPool pool(3);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, met{0};
    pool.run(3, [&](int) {
      ++started;
      if (waitFor(started, 3)) ++met;
    });
    ASSERT_EQ(met.load(), 3) << "round " << round;
  }
  // And again after the workers have gone to sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<int> started{0}, met{0};
  pool.run(3, [&](int) {
    ++started;
    if (waitFor(started, 3)) ++met;
  });
  EXPECT_EQ(met.load(), 3);
}

TEST(ThreadPool, NestedAndConcurrentCallsRunOnTheCaller) {
  ThreadPool pool(4);
  // From inside a task: the inner job runs on the task's own thread.
  std::vector<std::atomic<int>> inner(8 * 5);
  pool.run(8, [&](int i) {
    const auto self = std::this_thread::get_id();
    pool.run(5, [&](int j) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      ++inner[i * 5 + j];
    });
  });
  for (auto& c : inner) EXPECT_EQ(c.load(), 1);

  // From several threads at once: each job still runs each task once.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        std::vector<std::atomic<int>> calls(13);
        pool.run(13, [&](int i) { ++calls[i]; });
        for (auto& c : calls) wrong += c.load() != 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, SplitsRowsIntoWholeBlocks) {
  for (int out : {1, 15, 16, 17, 100, 384, 1541}) {
    const int blocks = (out + kDenseRowBlock - 1) / kDenseRowBlock;
    for (int parts = 1; parts <= std::min(blocks, 9); ++parts) {
      EXPECT_EQ(densePartRow(0, parts, out), 0);
      EXPECT_EQ(densePartRow(parts, parts, out), out);
      for (int p = 0; p < parts; ++p) {
        const int first = densePartRow(p, parts, out), next = densePartRow(p + 1, parts, out);
        EXPECT_EQ(first % kDenseRowBlock, 0) << out << " " << parts << " " << p;
        EXPECT_GT(next, first) << out << " " << parts << " " << p;  // none empty
        // As even as whole blocks allow.
        EXPECT_LE(next - first, (blocks + parts - 1) / parts * kDenseRowBlock);
      }
    }
  }
  EXPECT_EQ(denseParts(8, 16, 16, 8), 1);       // too small to share
  EXPECT_EQ(denseParts(8, 384, 384, 24), 16);   // a layer's product for a sentence
  EXPECT_EQ(denseParts(2, 384, 384, 24), 4);
  EXPECT_EQ(denseParts(8, 40, 384, 24), 3);     // no more parts than row blocks
  EXPECT_EQ(denseParts(8, 384, 64, 8), 6);      // parts of at least 32K multiply-adds
  EXPECT_EQ(denseParts(1, 1536, 384, 24), 1);
}

TEST(ThreadPool, SharedProductEqualsOneThread) {
  struct Shape {
    int out, in, cols;
  };
  // Rows that split unevenly, a last block shorter than 16 rows, one token
  // and numbers of tokens that are not a multiple of a vector.
  const std::vector<Shape> shapes = {{37, 300, 24}, {1541, 384, 1}, {200, 129, 13},
                                     {384, 384, 24}, {100, 257, 40}, {1536, 96, 3}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int threads : {2, 3, 8}) {
    ThreadPool pool(threads);
    for (const Shape& s : shapes) {
      ASSERT_GT(denseParts(threads, s.out, s.in, s.cols), 1) << s.out << "x" << s.in << "x" << s.cols;
      std::vector<float> w(static_cast<std::size_t>(s.out) * s.in), b(s.out),
          x(static_cast<std::size_t>(s.in) * s.cols);
      for (auto* v : {&w, &b, &x})
        for (float& e : *v) e = dist(rng);
      std::vector<float> want(static_cast<std::size_t>(s.out) * s.cols), got(want.size(), NAN);
      denseForward(w.data(), b.data(), s.out, s.in, x.data(), s.cols, want.data());
      std::vector<std::atomic<int>> seen(s.out);
      for (int round = 0; round < 3; ++round) {
        denseForward(pool, std::array{DenseProduct{w.data(), b.data(), s.out, s.in, x.data(), s.cols, got.data()}},
                     [&](std::size_t i, int first, int rows) {
                       EXPECT_EQ(i, 0u);
                       for (int r = first; r < first + rows; ++r) ++seen[r];
                     });
        ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << "threads " << threads << " shape " << s.out << "x" << s.in << "x" << s.cols;
      }
      for (int r = 0; r < s.out; ++r) ASSERT_EQ(seen[r].load(), 3) << "row " << r;
    }
  }
}

// A model with random weights, large enough for its products and attention
// to be shared among threads; `data` holds the weights.
struct RandomModel {
  BertConfig config;
  BertWeights weights;
  std::shared_ptr<std::vector<float>> data = std::make_shared<std::vector<float>>();

  RandomModel() {
    config = {.vocabSize = 8, .hiddenSize = 128, .numLayers = 2, .numHeads = 4, .intermediateSize = 512,
              .maxPositions = 128, .typeVocabSize = 2, .activation = Activation::Gelu};
    const int h = config.hiddenSize, inter = config.intermediateSize;
    std::vector<std::size_t> offsets;
    const auto add = [&](std::size_t n, float mean, float spread) {
      offsets.push_back(data->size());
      std::mt19937 rng(static_cast<unsigned>(offsets.size()));
      std::normal_distribution<float> dist(mean, spread);
      for (std::size_t i = 0; i < n; ++i) data->push_back(dist(rng));
    };
    const std::size_t hh = static_cast<std::size_t>(h) * h, hi = static_cast<std::size_t>(h) * inter;
    add(config.vocabSize * h, 0, 1), add(config.maxPositions * h, 0, 0.1f), add(2 * h, 0, 0.1f);
    add(h, 1, 0.1f), add(h, 0, 0.1f);
    for (int l = 0; l < config.numLayers; ++l) {
      for (int i = 0; i < 4; ++i) add(hh, 0, 0.1f), add(h, 0, 0.1f);  // query, key, value, output
      add(h, 1, 0.1f), add(h, 0, 0.1f);
      add(hi, 0, 0.1f), add(inter, 0, 0.1f), add(hi, 0, 0.05f), add(h, 0, 0.1f);
      add(h, 1, 0.1f), add(h, 0, 0.1f);
    }
    add(hh, 0, 0.1f), add(h, 0, 0.1f);
    std::size_t next = 0;
    const auto get = [&] { return data->data() + offsets[next++]; };
    BertWeights& w = weights;
    w.wordEmb = get(), w.posEmb = get(), w.typeEmb = get(), w.embNormW = get(), w.embNormB = get();
    for (int l = 0; l < config.numLayers; ++l) {
      BertLayer L;
      for (const float** p : {&L.queryW, &L.queryB, &L.keyW, &L.keyB, &L.valueW, &L.valueB, &L.attnOutW,
                              &L.attnOutB, &L.attnNormW, &L.attnNormB, &L.interW, &L.interB, &L.outW,
                              &L.outB, &L.outNormW, &L.outNormB})
        *p = get();
      w.layers.push_back(L);
    }
    w.poolerW = get(), w.poolerB = get();
  }

  TextEncoder encoder() const {
    Vocab vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3},
                   {"the", 4},   {"cat", 5},   {"sat", 6},   {".", 7}};
    return TextEncoder(vocab, true, config, weights, data);
  }
};

TEST(ThreadPool, SharedEncodingEqualsOneThread) {
  const RandomModel model;
  const TextEncoder encoder = model.encoder();
  const auto sentence = [](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += i % 5 == 4 ? ". " : i % 3 == 0 ? "the " : i % 3 == 1 ? "cat " : "sat ";
    return s;
  };
  std::string error;
  for (int words : {1, 5, 40, 126}) {
    const std::string text = sentence(words);
    // On this thread with the process's pool ...
    std::vector<float> shared;
    ASSERT_TRUE(encoder.encode(text, shared, error)) << error;
    // ... and with the pool held by another thread, so that this one computes alone.
    std::atomic<int> holding{0}, release{0};
    std::thread holder([&] {
      ThreadPool::shared().run(1 + (ThreadPool::shared().threads() > 1), [&](int) {
        ++holding;
        waitFor(release, 1);
      });
    });
    ASSERT_TRUE(waitFor(holding, 1));
    std::vector<float> alone;
    ASSERT_TRUE(encoder.encode(text, alone, error)) << error;
    ++release;
    holder.join();
    ASSERT_EQ(alone.size(), 128u);
    EXPECT_EQ(std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(float)), 0) << words << " words";
    for (float v : shared) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace ostrel::encoder
