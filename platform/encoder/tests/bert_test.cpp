// The forward pass against torch on the tiny fixture model (see
// tests/fixtures/make_fixtures.py): token ids, pooler outputs within 1e-5 per
// value with GELU and with relu, the length check, and many texts at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/encoder/bert.h"
#include "platform/encoder/tests/bert_raw.h"

namespace ostrel::encoder {
namespace {

// OSTREL_SOURCE_DIR must expand to a string literal, because it is joined to the path by
// adjacent-literal concatenation at compile time.
const std::string kFixtures = OSTREL_SOURCE_DIR "/platform/encoder/tests/fixtures";

// The function-local static loads the fixture once per process. Tests that change the config or
// vocab take a copy, so every other test still sees the unmodified model.
const testing::RawModel& tiny() {
  static const testing::RawModel model =
      testing::loadRaw(kFixtures + "/tiny-bert", kFixtures + "/tiny-bert-weights");
  return model;
}

// Parsed once. `.at("cases")` throws if the key is absent, which fails the first test that calls
// this. Each case holds "text" and "ids", plus either "error" or expected vectors under "gelu" and
// "relu".
const nlohmann::json& expected() {
  static const nlohmann::json cases =
      nlohmann::json::parse(testing::slurp(kFixtures + "/tiny-bert-expected.json")).at("cases");
  return cases;
}

// ASSERT_EQ inside a void helper returns only from the helper. On a size mismatch the per-value
// loop is skipped, and the calling test goes on to its next case.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

// Pinning the dimensions makes a regenerated fixture with other sizes fail here rather than as a
// value mismatch. For example, hidden size 32 over 4 heads gives heads of 8.
TEST(BertEncoder, FixtureShape) {
  const BertConfig& c = tiny().config;
  EXPECT_EQ(c.numLayers, 2);
  EXPECT_EQ(c.hiddenSize, 32);
  EXPECT_EQ(c.numHeads, 4);
  EXPECT_EQ(c.intermediateSize, 64);
  EXPECT_EQ(c.maxPositions, 16);
  EXPECT_EQ(c.activation, Activation::Gelu);
  // EncodesManyTextsInOrder repeats these cases six times and needs more than 60 texts, so at
  // least 10 cases are required.
  EXPECT_GE(expected().size(), 10u);
}

TEST(BertEncoder, MatchesTorch) {
  for (Activation act : {Activation::Gelu, Activation::Relu}) {
    // A fresh copy for each activation, so the cached tiny() model keeps Gelu for the other tests.
    testing::RawModel model = tiny();
    model.config.activation = act;
    const TextEncoder encoder = model.encoder();
    const char* key = act == Activation::Gelu ? "gelu" : "relu";
    for (const auto& c : expected()) {
      const std::string text = c.at("text");
      std::vector<std::int32_t> ids;
      std::string error;
      // Tokenizing has to succeed even for cases whose encode fails. That way the expected error
      // comes from encode's own checks, not from the tokenizer.
      ASSERT_TRUE(encoder.tokenize(text, ids, error)) << error;
      EXPECT_EQ(ids, c.at("ids").get<std::vector<std::int32_t>>()) << text;
      std::vector<float> embedding;
      // For error cases only the message is compared; there is no embedding to check.
      if (c.contains("error")) {
        EXPECT_FALSE(encoder.encode(text, embedding, error)) << text;
        EXPECT_EQ(error, c.at("error").get<std::string>());
        continue;
      }
      ASSERT_TRUE(encoder.encode(text, embedding, error)) << text << ": " << error;
      expectNear(embedding, c.at(key).get<std::vector<float>>(), std::string(key) + " " + text);
    }
  }
}

// Many texts in one call: they share passes (more tokens than one pass
// takes), and each gets, in its place, what it gets alone: the same values
// bit for bit, or the same failure, which leaves the others alone.
TEST(BertEncoder, EncodesManyTextsInOrder) {
  const TextEncoder encoder = tiny().encoder();
  std::vector<std::string> texts;
  // Cases are pushed in fixture order each round, so text i belongs to case i % expected().size().
  for (int round = 0; round < 6; ++round)
    for (const auto& c : expected()) texts.push_back(c.at("text"));
  ASSERT_GT(texts.size(), 60u);
  // The views point into `texts`, which must outlive the batched call.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<Encoding> all = encoder.encode(views);
  ASSERT_EQ(all.size(), texts.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& c = expected()[i % expected().size()];
    std::vector<float> alone;
    std::string error;
    const bool ok = encoder.encode(texts[i], alone, error);
    ASSERT_EQ(all[i].ok, ok) << i << " " << texts[i];
    if (!ok) {
      EXPECT_EQ(all[i].error, error);
      EXPECT_EQ(all[i].error, c.at("error").get<std::string>());
      EXPECT_TRUE(all[i].embedding.empty());
      ++failed;
      continue;
    }
    EXPECT_EQ(all[i].error, "");
    ASSERT_EQ(all[i].embedding.size(), alone.size());
    // memcmp demands identical bytes, not just closeness, so sharing passes must not change a
    // single bit of any result.
    EXPECT_EQ(std::memcmp(all[i].embedding.data(), alone.data(), alone.size() * sizeof(float)), 0) << texts[i];
    expectNear(all[i].embedding, c.at("gelu").get<std::vector<float>>(), texts[i]);
  }
  // Six rounds and six failures means exactly one failing case in the fixture.
  EXPECT_EQ(failed, 6u);
  // An empty batch yields an empty result, not an error.
  EXPECT_TRUE(encoder.encode(std::span<const std::string_view>()).empty());
}

TEST(BertEncoder, RepeatedEncodingIsStable) {
  const TextEncoder encoder = tiny().encoder();
  std::vector<float> first, second, other;
  std::string error;
  ASSERT_TRUE(encoder.encode("The cat sat on the mat.", first, error));
  ASSERT_TRUE(encoder.encode("Hello, world!", other, error));
  // The same text encoded again after another one must give the same vector, so no state carries
  // over between calls.
  ASSERT_TRUE(encoder.encode("The cat sat on the mat.", second, error));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
}

TEST(BertEncoder, BadModelsFailCleanly) {
  {
    // vocab.txt longer than the embedding table
    testing::RawModel model = tiny();
    // Mapping a word to id vocabSize, one past the last embedding row, means the id check must
    // reject it before any row is read. The message names the id and the vocabulary size, which
    // here are the same number.
    model.vocab["zebra"] = model.config.vocabSize;
    std::vector<float> embedding;
    std::string error;
    EXPECT_FALSE(model.encoder().encode("a zebra", embedding, error));
    const std::string n = std::to_string(model.config.vocabSize);
    EXPECT_EQ(error, "token id " + n + " is outside the model's vocabulary of " + n);
  }
  {
    testing::RawModel model = tiny();
    // 32 % 5 != 0, so encoding fails on configuration even for a one-word text.
    model.config.numHeads = 5;  // does not divide the hidden size
    std::vector<float> embedding;
    std::string error;
    EXPECT_FALSE(model.encoder().encode("a", embedding, error));
    EXPECT_EQ(error, "invalid model configuration");
  }
}

}  // namespace
}  // namespace ostrel::encoder
