// Stands in for the forward pass until bert.cpp is part of the build.
#include "platform/encoder/bert.h"

namespace ostrel::encoder {

TextEncoder::TextEncoder(Vocab vocab, bool lowerCase, BertConfig config, BertWeights weights,
                         std::shared_ptr<const void> storage)
    : vocab_(std::move(vocab)),
      lowerCase_(lowerCase),
      config_(config),
      weights_(std::move(weights)),
      storage_(std::move(storage)) {}

bool TextEncoder::tokenize(std::string_view, std::vector<std::int32_t>&, std::string& error) const {
  error = "text encoding is not built in";
  return false;
}

bool TextEncoder::encode(std::string_view, std::vector<float>&, std::string& error) const {
  error = "text encoding is not built in";
  return false;
}

}  // namespace ostrel::encoder
