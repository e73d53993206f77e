// The forward pass against torch on the tiny fixture model (see
// tests/fixtures/make_fixtures.py): token ids, pooler outputs within 1e-5 per
// value with GELU and with relu, and the length check.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/encoder/bert.h"
#include "platform/encoder/tests/bert_raw.h"

namespace ostrel::encoder {
namespace {

const std::string kFixtures = OSTREL_SOURCE_DIR "/platform/encoder/tests/fixtures";

const testing::RawModel& tiny() {
  static const testing::RawModel model =
      testing::loadRaw(kFixtures + "/tiny-bert", kFixtures + "/tiny-bert-weights");
  return model;
}

const nlohmann::json& expected() {
  static const nlohmann::json cases =
      nlohmann::json::parse(testing::slurp(kFixtures + "/tiny-bert-expected.json")).at("cases");
  return cases;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

TEST(BertEncoder, FixtureShape) {
  const BertConfig& c = tiny().config;
  EXPECT_EQ(c.numLayers, 2);
  EXPECT_EQ(c.hiddenSize, 32);
  EXPECT_EQ(c.numHeads, 4);
  EXPECT_EQ(c.intermediateSize, 64);
  EXPECT_EQ(c.maxPositions, 16);
  EXPECT_EQ(c.activation, Activation::Gelu);
  EXPECT_GE(expected().size(), 10u);
}

TEST(BertEncoder, MatchesTorch) {
  for (Activation act : {Activation::Gelu, Activation::Relu}) {
    testing::RawModel model = tiny();
    model.config.activation = act;
    const TextEncoder encoder = model.encoder();
    const char* key = act == Activation::Gelu ? "gelu" : "relu";
    for (const auto& c : expected()) {
      const std::string text = c.at("text");
      std::vector<std::int32_t> ids;
      std::string error;
      ASSERT_TRUE(encoder.tokenize(text, ids, error)) << error;
      EXPECT_EQ(ids, c.at("ids").get<std::vector<std::int32_t>>()) << text;
      std::vector<float> embedding;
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

TEST(BertEncoder, RepeatedEncodingIsStable) {
  const TextEncoder encoder = tiny().encoder();
  std::vector<float> first, second, other;
  std::string error;
  ASSERT_TRUE(encoder.encode("The cat sat on the mat.", first, error));
  ASSERT_TRUE(encoder.encode("Hello, world!", other, error));
  ASSERT_TRUE(encoder.encode("The cat sat on the mat.", second, error));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
}

TEST(BertEncoder, BadModelsFailCleanly) {
  {
    // vocab.txt longer than the embedding table
    testing::RawModel model = tiny();
    model.vocab["zebra"] = model.config.vocabSize;
    std::vector<float> embedding;
    std::string error;
    EXPECT_FALSE(model.encoder().encode("a zebra", embedding, error));
    const std::string n = std::to_string(model.config.vocabSize);
    EXPECT_EQ(error, "token id " + n + " is outside the model's vocabulary of " + n);
  }
  {
    testing::RawModel model = tiny();
    model.config.numHeads = 5;  // does not divide the hidden size
    std::vector<float> embedding;
    std::string error;
    EXPECT_FALSE(model.encoder().encode("a", embedding, error));
    EXPECT_EQ(error, "invalid model configuration");
  }
}

}  // namespace
}  // namespace ostrel::encoder
