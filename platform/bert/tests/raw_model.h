// Test and benchmark helper: builds a TextEncoder from a model directory
// (config.json, vocab.txt, tokenizer_config.json) and a raw weight dump
// written by tests/fixtures/make_fixtures.py (STEM.bin: little-endian float32
// tensors one after another; STEM.idx: one "name offset count" line per
// tensor).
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

#include "platform/bert/bert.h"
#include "platform/bert/dense.h"
#include "platform/bert/wordpiece.h"

namespace ostrel::bert::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The weights of a model: the tensors as the checkpoint holds them, and the
// dense weights in the panel form that the encoder reads.
struct RawWeights {
  std::vector<float> tensors, panels;
};

struct RawModel {
  Config config;
  Weights weights;
  Vocab vocab;
  bool lowerCase = true;
  std::shared_ptr<RawWeights> data = std::make_shared<RawWeights>();

  TextEncoder encoder() const { return TextEncoder(vocab, lowerCase, config, weights, data); }

  // Points the weights at data->tensors, where tensor(name, count) tells the
  // offset of each parameter; the dense weights go into data->panels in
  // panel form.
  template <class Offset>
  void place(const Offset& tensor) {
    const std::vector<Parameter> params = parameters(config);
    weights.layers.assign(static_cast<std::size_t>(config.numLayers), LayerWeights{});
    std::size_t panels = 0;
    for (const Parameter& p : params)
      if (p.out) panels += p.floats();
    std::vector<std::size_t> offsets;  // (tensor() may add to data->tensors)
    for (const Parameter& p : params) offsets.push_back(tensor(p.name, p.numel));
    data->panels.assign(panels, 0.0f);
    float* next = data->panels.data();
    for (std::size_t k = 0; k < params.size(); ++k) {
      const Parameter& p = params[k];
      const float* t = data->tensors.data() + offsets[k];
      if (p.out == 0) {
        setWeight(weights, p, t);
        continue;
      }
      packPanels(t, p.in, 1, p.out, p.in, next);
      setWeight(weights, p, next);
      next += p.floats();
    }
  }
};

// vocab.txt.
inline Vocab readVocab(const std::string& path) { return parseVocab(slurp(path)); }

// The sizes and the activation of config.json.
inline Config readConfig(const std::string& path) {
  const nlohmann::json j = nlohmann::json::parse(slurp(path));
  Config c;
  c.vocabSize = j.at("vocab_size");
  c.hiddenSize = j.at("hidden_size");
  c.numLayers = j.at("num_hidden_layers");
  c.numHeads = j.at("num_attention_heads");
  c.intermediateSize = j.at("intermediate_size");
  c.maxPositions = j.at("max_position_embeddings");
  c.typeVocabSize = j.at("type_vocab_size");
  c.activation = j.at("hidden_act") == "relu" ? Activation::Relu : Activation::Gelu;
  return c;
}

inline RawModel loadRaw(const std::string& modelDir, const std::string& weightStem) {
  RawModel m;
  m.config = readConfig(modelDir + "/config.json");
  m.vocab = readVocab(modelDir + "/vocab.txt");
  m.lowerCase = nlohmann::json::parse(slurp(modelDir + "/tokenizer_config.json")).at("do_lower_case");
  const std::string bytes = slurp(weightStem + ".bin");
  std::vector<float>& tensors = m.data->tensors;
  tensors.resize(bytes.size() / sizeof(float));
  std::memcpy(tensors.data(), bytes.data(), tensors.size() * sizeof(float));
  std::map<std::string, std::pair<std::size_t, std::size_t>> index;  // name -> offset, count
  std::istringstream idx(slurp(weightStem + ".idx"));
  std::string name;
  std::size_t offset, count;
  while (idx >> name >> offset >> count) {
    if (offset + count > tensors.size()) throw std::runtime_error("bad index entry " + name);
    index[name] = {offset, count};
  }
  // The same parameters, by the same names, as the converted model file holds.
  m.place([&](const std::string& param, std::uint64_t numel) {
    auto it = index.find(param);
    if (it == index.end() || it->second.second != numel) throw std::runtime_error("missing tensor " + param);
    return it->second.first;
  });
  return m;
}

}  // namespace ostrel::bert::testing
