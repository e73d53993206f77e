// Test and benchmark helper: builds a TextEncoder from a model directory
// (config.json, vocab.txt, tokenizer_config.json, read as the store reads
// them) and a raw weight dump written by tests/fixtures/make_fixtures.py
// (STEM.bin: little-endian float32 tensors one after another; STEM.idx: one
// "name offset count" line per tensor).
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
#include "platform/encoder/dense.h"
#include "platform/encoder/store_internal.h"

namespace ostrel::encoder::testing {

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
  BertConfig config;
  BertWeights weights;
  Vocab vocab;
  bool lowerCase = true;
  std::shared_ptr<RawWeights> data = std::make_shared<RawWeights>();

  TextEncoder encoder() const { return TextEncoder(vocab, lowerCase, config, weights, data); }

  // Points the weights at data->tensors, where tensor(name, count) tells the
  // offset of each parameter of the converted model file, as the store lays
  // it out; the dense weights go into data->panels in panel form.
  template <class Offset>
  void place(const Offset& tensor) {
    std::uint64_t fileSize = 0;
    const std::vector<store::Param> params = store::modelLayout(config, &weights, fileSize);
    std::size_t panels = 0;
    for (const store::Param& p : params)
      if (p.out) panels += panelFloats(p.out, p.in);
    std::vector<std::size_t> offsets;  // (tensor() may add to data->tensors)
    for (const store::Param& p : params) offsets.push_back(tensor(p.name, p.numel));
    data->panels.assign(panels, 0.0f);
    float* next = data->panels.data();
    for (std::size_t k = 0; k < params.size(); ++k) {
      const store::Param& p = params[k];
      const float* t = data->tensors.data() + offsets[k];
      if (p.out == 0) {
        *p.target = t;
        continue;
      }
      packPanels(t, p.in, 1, p.out, p.in, next);
      *p.target = next;
      next += panelFloats(p.out, p.in);
    }
  }
};

// Throws with the store's message when `ok` is false.
inline void check(bool ok, const std::string& error) {
  if (!ok) throw std::runtime_error(error);
}

// vocab.txt as the store reads it.
inline Vocab readVocab(const std::string& path) {
  Vocab vocab;
  std::string error;
  check(store::readVocab(path, vocab, error), error);
  return vocab;
}

inline RawModel loadRaw(const std::string& modelDir, const std::string& weightStem) {
  RawModel m;
  std::string error;
  check(store::readBertConfig(modelDir + "/config.json", m.config, error), error);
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

}  // namespace ostrel::encoder::testing
