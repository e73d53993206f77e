// The model store: keeps a BERT sentence-embedding model in a directory under
// the models directory, fetches missing model files from the model hub,
// converts the PyTorch checkpoint once into a file that loads by mapping, and
// builds the text encoder from it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/base/expected.h"
#include "platform/bert/bert.h"

namespace ostrel::modelstore {

// The public model hub.
inline constexpr const char* kDefaultHubUrl = "https://huggingface.co";

struct Settings {
  std::string modelsDir = "models";
  std::string model = "sentence-transformers/all-MiniLM-L6-v2";
  std::string accessToken;  // sent as "Authorization: Bearer ..." only when non-empty
  std::string hubUrl = kDefaultHubUrl;  // scheme and host; tests point it at 127.0.0.1
  bool downloadMissingOnly = true;  // false: fetch every model file again
  bool convertMissingOnly = true;   // false: rebuild the converted model file
  bool float32 = true;              // the only conversion precision there is
};

// Fetches, converts and loads the model: the download step, the conversion
// step and the loading step, each only after the one before succeeded. Log
// lines go to `log`, the conversion line to `out`. Running out of memory
// fails the step it happens in.
Expected<std::unique_ptr<bert::TextEncoder>> load(const Settings& settings, std::FILE* out = stdout,
                                                  std::FILE* log = stderr);

}  // namespace ostrel::modelstore
