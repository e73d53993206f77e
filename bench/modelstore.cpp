// Loads the model in DIR/models/<model> for scripts/bench.d/encoder-store:
//   ostrel_modelstore_bench DIR convert   rebuilds the converted model file, then loads
//   ostrel_modelstore_bench DIR load      loads from the converted model file
// Every model file must be present: no request is made.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/modelstore/store.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "convert") != 0 && std::strcmp(argv[2], "load") != 0)) {
    std::fprintf(stderr, "Usage: ostrel_modelstore_bench <dir> convert|load\n");
    return 1;
  }
  ostrel::modelstore::Settings s;
  s.modelsDir = std::string(argv[1]) + "/models";
  s.model = "bench/bert";
  s.hubUrl = "http://127.0.0.1:9";
  s.convertMissingOnly = std::strcmp(argv[2], "load") == 0;
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto encoder = ostrel::modelstore::load(s, sink, sink);
  if (!encoder) {
    std::fprintf(stderr, "Failed to load model: %s\n", encoder.error().c_str());
    return 1;
  }
  return 0;
}
