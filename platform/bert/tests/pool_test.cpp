// The worker pool, and the products and encodings shared among its threads:
// every task runs exactly once, whatever the pool's size and however it is
// called, and a shared product or encoding equals the one-thread result bit
// for bit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "platform/bert/bert.h"
#include "platform/bert/dense.h"
#include "platform/bert/pool.h"
#include "platform/bert/tests/raw_model.h"

// The encoder's scratch memory comes from the aligned operator new[]: this
// one fails for blocks above `failAlignedAbove` (0: never), as when the
// memory runs out.
namespace {
std::atomic<std::size_t> failAlignedAbove{0};
}  // namespace

void* operator new[](std::size_t size, std::align_val_t align) {
  const std::size_t limit = failAlignedAbove.load();
  const std::size_t a = static_cast<std::size_t>(align);
  void* p = limit != 0 && size > limit ? nullptr : std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace ostrel::bert {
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

// Idle workers sleep: between jobs that come 10 ms apart they poll for a
// moment only, so the process takes little processor time while it waits
// (waking the workers for each job takes some). A pool whose workers poll
// for a millisecond after each job takes well over the bound below, on two
// processors or more.
TEST(ThreadPool, IdleWorkersSleep) {
  ThreadPool pool(8);
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
  };
  std::atomic<int> calls{0};
  pool.run(8, [&](int) { ++calls; });  // all workers started
  const double cpu0 = cpu();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 25; ++round) {
    pool.run(8, [&](int) { ++calls; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_EQ(calls.load(), 26 * 8);
  EXPECT_LT(cpu() - cpu0, 0.4 * wall) << "wall " << wall << " s";
}

// Products shared among threads, several in one job: each writes all of
// its rows and nothing beside them, and the values equal the one-thread
// result bit for bit, whatever the number of threads.
TEST(ThreadPool, SharedProductEqualsOneThread) {
  struct Shape {
    int rows, out, in;
  };
  // Rows that split unevenly, a last panel shorter than 16 rows, one row,
  // products too small to share, and the sizes of a layer of the real model.
  const std::vector<Shape> shapes = {{24, 37, 300}, {1, 1541, 384}, {13, 200, 129}, {256, 384, 384},
                                     {40, 100, 257}, {3, 1536, 96},  {5, 16, 16},    {97, 1536, 384}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    for (const Shape& s : shapes) {
      std::vector<float> w(static_cast<std::size_t>(s.out) * s.in), b(s.out),
          x(static_cast<std::size_t>(s.rows) * s.in), panels(panelFloats(s.out, s.in));
      for (auto* v : {&w, &b, &x})
        for (float& e : *v) e = dist(rng);
      packPanels(w.data(), s.in, 1, s.out, s.in, panels.data());
      const int ldy = s.out + 3;
      const std::size_t size = static_cast<std::size_t>(s.rows) * ldy;
      std::vector<float> want(size, 0.0f), got(size, NAN), other(size, NAN);
      const DenseLayer layer{panels.data(), b.data(), s.out, s.in, DenseActivation::Gelu};
      denseForward({layer, x.data(), s.in, s.rows, want.data(), ldy});
      denseForward(pool, std::array{DenseProduct{layer, x.data(), s.in, s.rows, got.data(), ldy},
                                    DenseProduct{layer, x.data(), s.in, s.rows, other.data(), ldy}});
      const std::string what = "threads " + std::to_string(threads) + " shape " + std::to_string(s.rows) + "x" +
                               std::to_string(s.out) + "x" + std::to_string(s.in);
      for (int r = 0; r < s.rows; ++r) {
        ASSERT_EQ(std::memcmp(&got[r * ldy], &want[r * ldy], s.out * sizeof(float)), 0) << what << " row " << r;
        ASSERT_EQ(std::memcmp(&other[r * ldy], &want[r * ldy], s.out * sizeof(float)), 0) << what << " row " << r;
        for (int c = s.out; c < ldy; ++c) ASSERT_TRUE(std::isnan(got[r * ldy + c]) && std::isnan(other[r * ldy + c]));
      }
    }
  }
}

// A model with random weights, large enough for its products and attention
// to be shared among threads.
testing::RawModel randomModel(int maxPositions = 128) {
  testing::RawModel m;
  m.config = {.vocabSize = 8, .hiddenSize = 128, .numLayers = 2, .numHeads = 4, .intermediateSize = 512,
              .maxPositions = maxPositions, .typeVocabSize = 2, .activation = Activation::Gelu};
  m.vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"the", 4}, {"cat", 5}, {"sat", 6}, {".", 7}};
  std::mt19937 rng(5);
  m.place([&](const std::string& name, std::uint64_t numel) {
    const bool norm = name.ends_with("LayerNorm.weight"), embedding = name.ends_with("embeddings.weight");
    std::normal_distribution<float> dist(norm ? 1.0f : 0.0f, embedding && name.find("word") != std::string::npos ? 1.0f : 0.1f);
    const std::size_t offset = m.data->tensors.size();
    for (std::uint64_t i = 0; i < numel; ++i) m.data->tensors.push_back(dist(rng));
    return offset;
  });
  return m;
}

TEST(ThreadPool, SharedEncodingEqualsOneThread) {
  const testing::RawModel model = randomModel();
  const TextEncoder encoder = model.encoder();
  const auto sentence = [](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += i % 5 == 4 ? ". " : i % 3 == 0 ? "the " : i % 3 == 1 ? "cat " : "sat ";
    return s;
  };
  std::vector<std::string> texts;
  std::vector<std::vector<float>> each;
  for (int words : {1, 5, 40, 126}) {
    const std::string text = sentence(words);
    // On this thread with the process's pool ...
    const Encoding sharedEncoding = encoder.encode(text);
    ASSERT_TRUE(sharedEncoding) << sharedEncoding.error();
    const std::vector<float>& shared = *sharedEncoding;
    // ... and with the pool held by another thread, so that this one computes alone.
    std::atomic<int> holding{0}, release{0};
    std::thread holder([&] {
      ThreadPool::shared().run(1 + (ThreadPool::shared().threads() > 1), [&](int) {
        ++holding;
        waitFor(release, 1);
      });
    });
    ASSERT_TRUE(waitFor(holding, 1));
    const Encoding aloneEncoding = encoder.encode(text);
    ++release;
    holder.join();
    ASSERT_TRUE(aloneEncoding) << aloneEncoding.error();
    const std::vector<float>& alone = *aloneEncoding;
    ASSERT_EQ(alone.size(), 128u);
    EXPECT_EQ(std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(float)), 0) << words << " words";
    for (float v : shared) ASSERT_TRUE(std::isfinite(v));
    texts.push_back(text);
    each.push_back(shared);
  }
  // All in one call: several share a pass (126 words make more tokens than
  // one pass takes), and each gets the values that it gets alone.
  for (int round = 0; round < 3; ++round) {
    texts.push_back(texts[round]);
    each.push_back(each[round]);
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<Encoding> all = encoder.encode(views);
  ASSERT_EQ(all.size(), texts.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(all[i]) << all[i].error();
    EXPECT_EQ(std::memcmp(all[i]->data(), each[i].data(), each[i].size() * sizeof(float)), 0) << i;
  }
}

// Running out of memory fails the texts of the pass that needed it, each
// with its own error, and the texts before and after it are encoded.
TEST(BertMemory, RunningOutFailsTheTextsOfOnePass) {
  const testing::RawModel model = randomModel(8192);
  const TextEncoder encoder = model.encoder();
  std::string longText;
  for (int i = 0; i < 4000; ++i) longText += "the ";
  const std::vector<std::string_view> texts = {"the cat sat.", longText, "the cat.", "sat"};
  // The long text's activations take blocks of 2 MiB, a short text's less
  // (and no text as long came before in this process).
  failAlignedAbove = 1 << 20;
  const std::vector<Encoding> got = encoder.encode(texts);
  failAlignedAbove = 0;
  const std::vector<Encoding> want = encoder.encode(texts);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error(), "cannot allocate memory");
  for (std::size_t i : {0, 2, 3}) {
    ASSERT_TRUE(got[i]) << got[i].error();
    ASSERT_TRUE(want[i]) << want[i].error();
    EXPECT_EQ(*got[i], *want[i]) << i;
  }
  ASSERT_TRUE(want[1]) << want[1].error();  // with the memory there, the long text encodes
}

}  // namespace
}  // namespace ostrel::bert
