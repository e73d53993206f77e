// The whole road: the tiny BERT model directory of the forward-pass fixtures
// converted by the store from either checkpoint form, loaded, and encoded
// within 1e-5 of torch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "platform/modelstore/tests/test_util.h"

namespace ostrel::modelstore {
namespace {

using namespace testing;

// For each activation and each checkpoint form, a fresh model directory is built from the
// fixtures, with the chosen checkpoint copied in as pytorch_model.bin. The store then converts it
// without any download.
TEST(StoreEndToEnd, EncodesLikeTorch) {
  const fs::path src = kBertFixtures / "tiny-bert";
  auto expected = nlohmann::json::parse(readAll(kBertFixtures / "tiny-bert-expected.json"));
  for (const char* act : {"gelu", "relu"}) {
    for (const char* checkpoint : {"pytorch_model.bin", "pytorch_model_legacy.bin"}) {
      SCOPED_TRACE(std::string(act) + " " + checkpoint);
      TempDir root("e2e");
      fs::path dir = root.path / "models/org/tiny";
      fs::create_directories(dir);
      for (const char* f : {"config.json", "vocab.txt", "tokenizer_config.json"}) fs::copy_file(src / f, dir / f);
      fs::copy_file(src / checkpoint, dir / "pytorch_model.bin");
      std::string config = readAll(dir / "config.json");
      std::size_t at = config.find("\"gelu\"");
      ASSERT_NE(at, std::string::npos);
      // Replaces the first quoted "gelu" (6 characters including quotes) with the chosen
      // activation; for gelu this writes the same text back.
      config.replace(at, 6, "\"" + std::string(act) + "\"");
      writeAll(dir / "config.json", config);

      Settings s;
      s.modelsDir = (root.path / "models").string();
      s.model = "org/tiny";
      s.hubUrl = "http://127.0.0.1:9";  // every file is present: never asked
      LoadRun r = runLoad(s);
      ASSERT_TRUE(r.encoder) << r.error;
      for (const auto& c : expected["cases"]) {
        std::string text = c["text"];
        const bert::Encoding encoding = r.encoder->encode(text);
        // A case with no values for this activation expects encoding to fail. Otherwise every
        // output element must lie within 1e-5 of the expected value.
        if (!c.contains(act)) {
          EXPECT_FALSE(encoding) << text;
          continue;
        }
        ASSERT_TRUE(encoding) << text << ": " << encoding.error();
        const std::vector<float>& v = *encoding;
        ASSERT_EQ(v.size(), c[act].size()) << text;
        for (std::size_t k = 0; k < v.size(); ++k)
          EXPECT_NEAR(v[k], c[act][k].get<double>(), 1e-5) << text << " [" << k << "]";
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::modelstore
