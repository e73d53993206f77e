// The forward pass against torch on the tiny fixture model (see
// tests/fixtures/make_fixtures.py): token ids, pooler outputs within 1e-5 per
// value with GELU and with relu, the length check, and many texts at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/bert/bert.h"
#include "platform/bert/dense.h"
#include "platform/bert/tests/raw_model.h"

namespace ostrel::bert {
namespace {

const std::string kFixtures = OSTREL_SOURCE_DIR "/platform/bert/tests/fixtures";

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
  const Config& c = tiny().config;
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
      const auto ids = encoder.tokenize(text);
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, c.at("ids").get<std::vector<std::int32_t>>()) << text;
      const Encoding embedding = encoder.encode(text);
      if (c.contains("error")) {
        ASSERT_FALSE(embedding) << text;
        EXPECT_EQ(embedding.error(), c.at("error").get<std::string>());
        continue;
      }
      ASSERT_TRUE(embedding) << text << ": " << embedding.error();
      expectNear(*embedding, c.at(key).get<std::vector<float>>(), std::string(key) + " " + text);
    }
  }
}

// Many texts in one call: they share passes (more tokens than one pass
// takes), and each gets, in its place, what it gets alone: the same values
// bit for bit, or the same failure, which leaves the others alone.
TEST(BertEncoder, EncodesManyTextsInOrder) {
  const TextEncoder encoder = tiny().encoder();
  std::vector<std::string> texts;
  for (int round = 0; round < 6; ++round)
    for (const auto& c : expected()) texts.push_back(c.at("text"));
  ASSERT_GT(texts.size(), 60u);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<Encoding> all = encoder.encode(views);
  ASSERT_EQ(all.size(), texts.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& c = expected()[i % expected().size()];
    const Encoding alone = encoder.encode(texts[i]);
    ASSERT_EQ(all[i].has_value(), alone.has_value()) << i << " " << texts[i];
    if (!alone) {
      EXPECT_EQ(all[i].error(), alone.error());
      EXPECT_EQ(all[i].error(), c.at("error").get<std::string>());
      ++failed;
      continue;
    }
    ASSERT_EQ(all[i]->size(), alone->size());
    EXPECT_EQ(std::memcmp(all[i]->data(), alone->data(), alone->size() * sizeof(float)), 0) << texts[i];
    expectNear(*all[i], c.at("gelu").get<std::vector<float>>(), texts[i]);
  }
  EXPECT_EQ(failed, 6u);
  EXPECT_TRUE(encoder.encode(std::span<const std::string_view>()).empty());
}

TEST(BertEncoder, RepeatedEncodingIsStable) {
  const TextEncoder encoder = tiny().encoder();
  const Encoding first = encoder.encode("The cat sat on the mat.");
  const Encoding other = encoder.encode("Hello, world!");
  const Encoding second = encoder.encode("The cat sat on the mat.");
  ASSERT_TRUE(first && other && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
}

// The parameters of a BertModel state dict: every weight of the encoder set
// by exactly one of them, dense weights with their shapes.
TEST(BertParameters, EachSetsOneWeight) {
  Config c = tiny().config;
  c.numLayers = 3;
  const std::vector<Parameter> params = parameters(c);
  ASSERT_EQ(params.size(), 5u + 16u * 3 + 2);
  EXPECT_EQ(params.front().name, "embeddings.word_embeddings.weight");
  EXPECT_EQ(params.front().numel, std::uint64_t(c.vocabSize) * c.hiddenSize);
  EXPECT_EQ(params[21].name, "encoder.layer.1.attention.self.query.weight");
  EXPECT_EQ(params.back().name, "pooler.dense.bias");
  Weights w;
  w.layers.assign(3, LayerWeights{});
  std::vector<float> slots(params.size());
  for (std::size_t k = 0; k < params.size(); ++k) {
    const Parameter& p = params[k];
    if (p.out > 0) {
      EXPECT_EQ(p.numel, std::uint64_t(p.out) * p.in) << p.name;
      EXPECT_EQ(p.floats(), panelFloats(p.out, p.in)) << p.name;
    } else {
      EXPECT_EQ(p.floats(), p.numel) << p.name;
    }
    setWeight(w, p, &slots[k]);
  }
  EXPECT_EQ(params[7].name, "encoder.layer.0.attention.self.key.weight");
  EXPECT_EQ(params[7].out, c.hiddenSize);
  EXPECT_EQ(params[15].name, "encoder.layer.0.intermediate.dense.weight");
  EXPECT_EQ(params[15].out, c.intermediateSize);
  EXPECT_EQ(params[15].in, c.hiddenSize);
  // Every pointer of the weights is one of the slots, each slot taken once.
  std::vector<const float*> set = {w.wordEmb, w.posEmb, w.typeEmb, w.embNormW, w.embNormB, w.poolerW, w.poolerB};
  for (const LayerWeights& l : w.layers)
    set.insert(set.end(), {l.queryW, l.queryB, l.keyW, l.keyB, l.valueW, l.valueB, l.attnOutW, l.attnOutB,
                           l.attnNormW, l.attnNormB, l.interW, l.interB, l.outW, l.outB, l.outNormW, l.outNormB});
  std::sort(set.begin(), set.end());
  std::vector<const float*> all;
  for (const float& slot : slots) all.push_back(&slot);
  EXPECT_EQ(set, all);
}

TEST(BertEncoder, BadModelsFailCleanly) {
  {
    // vocab.txt longer than the embedding table
    testing::RawModel model = tiny();
    model.vocab["zebra"] = model.config.vocabSize;
    const Encoding embedding = model.encoder().encode("a zebra");
    ASSERT_FALSE(embedding);
    const std::string n = std::to_string(model.config.vocabSize);
    EXPECT_EQ(embedding.error(), "token id " + n + " is outside the model's vocabulary of " + n);
  }
  {
    testing::RawModel model = tiny();
    model.config.numHeads = 5;  // does not divide the hidden size
    const Encoding embedding = model.encoder().encode("a");
    ASSERT_FALSE(embedding);
    EXPECT_EQ(embedding.error(), "invalid model configuration");
  }
}

}  // namespace
}  // namespace ostrel::bert
