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
#include "platform/encoder/store_internal.h"

namespace ostrel::encoder::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RawModel {
  BertConfig config;
  BertWeights weights;
  Vocab vocab;
  bool lowerCase = true;
  std::shared_ptr<std::vector<float>> data;

  TextEncoder encoder() const { return TextEncoder(vocab, lowerCase, config, weights, data); }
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
  m.data = std::make_shared<std::vector<float>>(bytes.size() / sizeof(float));
  std::memcpy(m.data->data(), bytes.data(), m.data->size() * sizeof(float));
  std::map<std::string, std::pair<std::size_t, std::size_t>> index;  // name -> offset, count
  std::istringstream idx(slurp(weightStem + ".idx"));
  std::string name;
  std::size_t offset, count;
  while (idx >> name >> offset >> count) {
    if (offset + count > m.data->size()) throw std::runtime_error("bad index entry " + name);
    index[name] = {offset, count};
  }
  // The same parameters, by the same names, as the converted model file holds.
  std::uint64_t fileSize = 0;
  for (const store::Param& p : store::modelLayout(m.config, &m.weights, fileSize)) {
    auto it = index.find(p.name);
    if (it == index.end() || it->second.second != p.numel) throw std::runtime_error("missing tensor " + p.name);
    *p.target = m.data->data() + it->second.first;
  }
  return m;
}

}  // namespace ostrel::encoder::testing
