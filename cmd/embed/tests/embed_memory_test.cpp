// ostrel_embed when memory runs out: allocations of a run, in turn, are made
// to fail (one alone, or it and all after it), and each time the run ends
// with its own failure lines and status, never with an exception.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/embed/embed.h"
#include "platform/modelstore/modelfile.h"
#include "platform/punkt/punkt.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

// Allocation counting and failing, for the whole test program. Off unless a
// test arms it.
std::atomic<bool> armed{false};
std::atomic<long> counted{0};
long failAt = -1;        // this allocation fails...
bool failAfter = false;  // ...and so does every later one

void* allocate(std::size_t n) {
  if (armed.load(std::memory_order_relaxed)) {
    long k = counted.fetch_add(1, std::memory_order_relaxed);
    if (k == failAt || (failAfter && failAt >= 0 && k > failAt)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// Under AddressSanitizer a run takes some twenty times longer: every fourth
// of the allocations swept here is tried there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSampling = 4;
#else
constexpr long kSampling = 1;
#endif

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program on `args` with allocation `at` failing (-1: none) and
// returns what it did; `allocations` gets the number it made.
Outcome runFailing(const std::vector<std::string>& args, const ostrel::modelstore::Settings& settings, long at,
                   bool after, long* allocations = nullptr) {
  char *outBuf = nullptr, *errBuf = nullptr;
  std::size_t outLen = 0, errLen = 0;
  std::FILE* out = open_memstream(&outBuf, &outLen);
  std::FILE* err = open_memstream(&errBuf, &errLen);
  Outcome r;
  failAt = at;
  failAfter = after;
  counted = 0;
  armed = true;
  try {
    r.status = ostrel::embed::run(args, settings, out, err);
  } catch (...) {
    r.status = -2;  // escaped: in the program, an abort
  }
  armed = false;
  if (allocations) *allocations = counted;
  std::fclose(out);
  std::fclose(err);
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Standard output without the conversion line, whole or cut after its first
// half; false when what comes first is neither.
bool withoutConversionLine(std::string& out) {
  if (!startsWith(out, "Serializing model to \"")) return true;
  std::size_t dots = out.find("... ");
  if (dots == std::string::npos) return false;
  out.erase(0, dots + 4);
  if (startsWith(out, "Done.\n")) out.erase(0, 6);
  return true;
}

class EmbedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path fixture = fs::path(OSTREL_SOURCE_DIR) / "platform/bert/tests/fixtures/tiny-bert";
    fs::create_directories(modelDir());
    for (const char* f : {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
      fs::copy_file(fixture / f, modelDir() / f);
    settings_ = ostrel::embed::modelSettings("http://127.0.0.1:9");  // every file is present: never asked
    settings_.modelsDir = (root_ / "models").string();
  }
  fs::path modelDir() const { return root_ / "models/sentence-transformers/all-MiniLM-L6-v2"; }

  // Allocations made before the load: the splitter's, thousands of one kind.
  long splitterAllocations(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    counted = 0;
    armed = true;
    auto splitter = ostrel::punkt::SentenceSplitter::create();
    auto sentences = splitter->split(text);
    armed = false;
    return counted;
  }

  // Fails allocation k of the run on `args`, and then also every later one:
  // each k past the splitter's share (of which every 500th), and k alone for
  // every `aloneStride`-th of them. Each time the run must end as the program
  // would, with its own lines, never with an exception.
  void sweep(const std::vector<std::string>& args, bool convert, long afterStride, long aloneStride) {
    auto reset = [&] {
      if (convert) fs::remove(modelDir() / "ostrel_model.bin");
    };
    reset();
    long total = 0;
    Outcome clean = runFailing(args, settings_, -1, false, &total);
    ASSERT_EQ(clean.status, 0) << clean.err;
    std::string json = clean.out;
    ASSERT_TRUE(withoutConversionLine(json));
    ASSERT_EQ(json[0], '[');
    const long splitter = splitterAllocations(args);
    ASSERT_GT(total, splitter + 100);
    for (bool after : {true, false}) {
      const long stride = (after ? afterStride : aloneStride) * kSampling;
      for (long at = 0; at < total; at += at < splitter ? 500 : stride) {
        reset();
        Outcome r = runFailing(args, settings_, at, after);
        SCOPED_TRACE("allocation " + std::to_string(at) + (after ? " and later" : " alone") + ": " + r.err);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
        // Standard error: log lines, then the failure lines.
        std::vector<std::string> failures;
        for (const auto& l : lines(r.err))
          if (!startsWith(l, "{\"level\":")) failures.push_back(l);
        std::string out = r.out;
        ASSERT_TRUE(withoutConversionLine(out)) << out;
        if (r.status == 1) {
          ASSERT_EQ(failures.size(), 1u);
          EXPECT_TRUE(startsWith(failures[0], "Failed to load model: ") ||
                      failures[0] == "Error creating tokenizer: cannot allocate memory")
              << failures[0];
          EXPECT_EQ(out, "");
          continue;
        }
        // Status 0: the sentences that failed are missing from the output.
        for (const auto& f : failures) EXPECT_EQ(f, "Failed to encode sentence: cannot allocate memory");
        if (failures.size() == args.size()) {
          EXPECT_EQ(out, "null\n");
          continue;
        }
        auto doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_array()) << out;
        EXPECT_EQ(doc.size() + failures.size(), args.size());
        if (failures.empty()) {
          EXPECT_EQ(out, json);
        }
      }
    }
  }

  ostrel::testing::TempDir temp_{"embed_memory"};
  const fs::path& root_ = temp_.path;
  ostrel::modelstore::Settings settings_;
};

// The first run: the model files are present, the converted model is built.
TEST_F(EmbedMemory, ConvertingRun) { sweep({"The cat sat on the mat.", "A dog ran fast!"}, true, 1, 3); }

// A later run: the converted model is only loaded.
TEST_F(EmbedMemory, LoadingRun) {
  sweep({"The cat sat on the mat.", "A dog ran fast!", "Birds sing."}, false, 5, 7);
}

}  // namespace

namespace {

// Memory running out in the attention, inside the thread pool's tasks,
// reaches the caller of encode() as the text's failure, "cannot allocate
// memory" (which the program prints as the sentence's failure line), once
// every task has returned: no worker aborts, and the pool serves the next
// sentence. A model of 8,192 positions
// whose eight heads each need 256 MiB of scores for a sentence of that length,
// in a child that may map 192 MiB more than this process (the pool's threads
// included). An address-space limit cannot work under AddressSanitizer, which
// reserves terabytes up front: skipped there.
TEST(EncodeMemory, AttentionOutOfMemoryReachesTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  using namespace ostrel;
  bert::Config config;
  config.vocabSize = 4;
  config.hiddenSize = 16;
  config.numLayers = 2;  // the last layer attends for the first token alone
  config.numHeads = 8;
  config.intermediateSize = 8;
  config.maxPositions = 8192;
  config.typeVocabSize = 1;
  const std::uint64_t size = modelstore::modelLayout(config).fileSize;
  std::vector<unsigned char> image(size);  // zero weights
  modelstore::writeModelHeader(config, size, image.data());
  auto model = modelstore::parseModel(image.data(), image.size());
  ASSERT_TRUE(model) << model.error();
  bert::TextEncoder encoder({{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"a", 3}}, false, model->config,
                            model->weights, nullptr);
  std::string text;
  for (int k = 0; k < 8190; ++k) text += "a ";

  const ostrel::testing::Finished child = ostrel::testing::runInChild(
      [&] {
        try {
          const bert::Encoding embedding = encoder.encode(text);
          if (embedding) return 1;  // it fitted after all
          if (embedding.error() != "cannot allocate memory") return 4;
        } catch (const std::bad_alloc&) {
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) return 3;
        limit.rlim_cur = limit.rlim_max;  // the memory is there again
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        const bert::Encoding small = encoder.encode("a a a a a a a a");
        return small && small->size() == 16 ? 0 : 2;
      },
      192 << 20);
  EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
