// The model's JSON configuration files and its vocabulary, as the store reads
// them. Failures read "error opening config file %#v: cause" or "error
// parsing JSON config file %#v: cause" (the file's path).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/expected.h"
#include "platform/bert/bert.h"

namespace ostrel::modelstore {

// "model_type" of the JSON config file at `path` ("" when absent or null).
Expected<std::string> readModelType(const std::string& path);

// The BERT keys of config.json; fails for another architecture or activation
// and for sizes out of range.
Expected<bert::Config> readBertConfig(const std::string& path);

// The model's head: the first entry of "architectures" in config.json when
// it is a text ("" otherwise).
Expected<std::string> readArchitecture(const std::string& path);

// Text encoding needs the plain encoder with its pooler, "BertModel"; fails
// with "architecture %#v cannot serve text encoding, which needs
// \"BertModel\"" for any other head.
Expected<void> servesTextEncoding(std::string_view architecture);

// "do_lower_case" of tokenizer_config.json; false when absent or null.
Expected<bool> readLowerCase(const std::string& path);

// vocab.txt (bert::parseVocab); running out of memory fails as "read PATH:
// cannot allocate memory".
Expected<bert::Vocab> readVocab(const std::string& path);

// Whether the sizes are ones the encoder and the model file take: each from 1
// up to a limit, the hidden size a multiple of the heads.
Expected<void> validConfig(const bert::Config& config);

}  // namespace ostrel::modelstore
