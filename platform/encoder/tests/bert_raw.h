// Test and benchmark helper: builds a TextEncoder from a model directory
// (config.json, vocab.txt, tokenizer_config.json) and a raw weight dump written
// by tests/fixtures/make_fixtures.py (STEM.bin: little-endian float32 tensors
// one after another; STEM.idx: one "name offset count" line per tensor).
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/encoder/bert.h"

namespace ostrel::encoder::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Vocab readVocab(const std::string& path) {
  Vocab vocab;
  std::istringstream in(slurp(path));
  std::string line;
  for (std::int32_t id = 0; std::getline(in, line); ++id) vocab.emplace(line, id);
  return vocab;
}

struct RawModel {
  BertConfig config;
  BertWeights weights;
  Vocab vocab;
  bool lowerCase = true;
  std::shared_ptr<std::vector<float>> data;

  TextEncoder encoder() const { return TextEncoder(vocab, lowerCase, config, weights, data); }
};

inline RawModel loadRaw(const std::string& modelDir, const std::string& weightStem) {
  RawModel m;
  const auto cfg = nlohmann::json::parse(slurp(modelDir + "/config.json"));
  m.config.vocabSize = cfg.at("vocab_size");
  m.config.hiddenSize = cfg.at("hidden_size");
  m.config.numLayers = cfg.at("num_hidden_layers");
  m.config.numHeads = cfg.at("num_attention_heads");
  m.config.intermediateSize = cfg.at("intermediate_size");
  m.config.maxPositions = cfg.at("max_position_embeddings");
  m.config.typeVocabSize = cfg.at("type_vocab_size");
  m.config.activation = cfg.at("hidden_act") == "relu" ? Activation::Relu : Activation::Gelu;
  m.vocab = readVocab(modelDir + "/vocab.txt");
  m.lowerCase = nlohmann::json::parse(slurp(modelDir + "/tokenizer_config.json")).at("do_lower_case");

  const std::string bytes = slurp(weightStem + ".bin");
  m.data = std::make_shared<std::vector<float>>(bytes.size() / sizeof(float));
  std::memcpy(m.data->data(), bytes.data(), m.data->size() * sizeof(float));
  std::map<std::string, const float*> t;
  std::istringstream idx(slurp(weightStem + ".idx"));
  std::string name;
  std::size_t offset, count;
  while (idx >> name >> offset >> count) {
    if (offset + count > m.data->size()) throw std::runtime_error("bad index entry " + name);
    t[name] = m.data->data() + offset;
  }
  const auto get = [&](const std::string& n) {
    auto it = t.find(n);
    if (it == t.end()) throw std::runtime_error("missing tensor " + n);
    return it->second;
  };
  BertWeights& w = m.weights;
  w.wordEmb = get("embeddings.word_embeddings.weight");
  w.posEmb = get("embeddings.position_embeddings.weight");
  w.typeEmb = get("embeddings.token_type_embeddings.weight");
  w.embNormW = get("embeddings.LayerNorm.weight");
  w.embNormB = get("embeddings.LayerNorm.bias");
  for (int l = 0; l < m.config.numLayers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    w.layers.push_back({get(p + "attention.self.query.weight"), get(p + "attention.self.query.bias"),
                        get(p + "attention.self.key.weight"), get(p + "attention.self.key.bias"),
                        get(p + "attention.self.value.weight"), get(p + "attention.self.value.bias"),
                        get(p + "attention.output.dense.weight"), get(p + "attention.output.dense.bias"),
                        get(p + "attention.output.LayerNorm.weight"),
                        get(p + "attention.output.LayerNorm.bias"),
                        get(p + "intermediate.dense.weight"), get(p + "intermediate.dense.bias"),
                        get(p + "output.dense.weight"), get(p + "output.dense.bias"),
                        get(p + "output.LayerNorm.weight"), get(p + "output.LayerNorm.bias")});
  }
  w.poolerW = get("pooler.dense.weight");
  w.poolerB = get("pooler.dense.bias");
  return m;
}

}  // namespace ostrel::encoder::testing
