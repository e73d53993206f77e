// Conversion into the model file and loading it back, from a model directory
// that already holds the four model files (so no request is made).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/modelstore/checkpoint.h"
#include "platform/modelstore/files.h"
#include "platform/modelstore/modelfile.h"
#include "platform/modelstore/tests/test_util.h"

namespace ostrel::modelstore {
namespace {

using namespace testing;

// Builds a model directory holding the four store_tiny fixtures, so runLoad skips download and
// goes straight to conversion or loading.
struct Prepared {
  TempDir root{"model"};
  Settings settings;
  fs::path dir;
  Prepared() {
    settings.modelsDir = (root.path / "models").string();
    settings.model = "org/tiny";
    settings.hubUrl = "http://127.0.0.1:9";  // never asked: every file is present
    dir = root.path / "models/org/tiny";
    fs::create_directories(dir);
    for (const char* f : {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
      fs::copy_file(kFixtures / "store_tiny" / f, dir / f);
  }
  std::string model() const { return (dir / "ostrel_model.bin").string(); }
  std::string file(const char* name) const { return (dir / name).string(); }
  // Replaces only the first occurrence of from. The assertion makes a fixture that lacks the text
  // fail the test rather than change nothing.
  void replaceInConfig(const std::string& from, const std::string& to) {
    std::string s = readAll(dir / "config.json");
    ASSERT_NE(s.find(from), std::string::npos);
    s.replace(s.find(from), from.size(), to);
    writeAll(dir / "config.json", s);
  }
};

// The skip lines in the same file order the download step logs them.
std::vector<std::string> skipLines(const Prepared& p) {
  std::vector<std::string> lines;
  for (const char* f : {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
    lines.push_back(logLine("debug", {{"file", p.file(f)}}, "model file already exists, skipping download"));
  return lines;
}

// The weights that the loaded model points at equal the checkpoint's tensors.
void expectWeightsMatch(const std::string& modelPath, const std::string& checkpointPath) {
  const auto model = mapModel(modelPath);
  ASSERT_TRUE(model) << model.error();
  const auto cp = readCheckpoint(checkpointPath);
  ASSERT_TRUE(cp) << cp.error();
  // Placements give each parameter's byte offset in the mapped model file.
  const std::vector<Placement> placements = modelLayout(model->config).placements;
  const auto* bytes = static_cast<const unsigned char*>(model->storage.get());
  std::size_t checked = 0;
  // Each checkpoint tensor is compared against every placement of the same name. Tensors with no
  // placement, such as embeddings.position_ids, match nothing and are skipped.
  for (const auto& t : cp->tensors) {
    for (const auto& [param, offset] : placements) {
      if (param.name != t.name) continue;
      std::vector<float> want(t.numel());
      ASSERT_TRUE(copyAsFloat(t, want.data()));
      // Dense weights in panel form: 16 rows, input by input, zero past the last row.
      if (param.out) {
        const int out = param.out, in = param.in;
        ASSERT_EQ(want.size(), static_cast<std::size_t>(out) * in) << t.name;
        // Example: out=4, in=8 gives (4+15)/16*16 = 16 rows, so 128 floats with rows 4 to 15 zero.
        // Element o=1, i=2 lands at (0*8+2)*16+1 = 33.
        std::vector<float> panels((out + 15) / 16 * 16 * in, 0.0f);
        for (int o = 0; o < out; ++o)
          for (int i = 0; i < in; ++i) panels[(o / 16 * in + i) * 16 + o % 16] = want[o * in + i];
        want = panels;
      }
      const float* got = reinterpret_cast<const float*>(bytes + offset);
      EXPECT_EQ(std::vector<float>(got, got + want.size()), want) << t.name;
      // Every placement must start on a 64-byte boundary of the mapping.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got) % 64, 0u);
      ++checked;
    }
  }
  // The number of matches must equal the number of placements, so no placement is left without a
  // tensor.
  EXPECT_EQ(checked, placements.size());
  // The weights handed to the encoder are these addresses.
  const bert::Weights& weights = model->weights;
  // The encoder reads weights in place: the word embeddings start 64 bytes into the mapping, and
  // the pooler bias sits at the last placement.
  EXPECT_EQ(static_cast<const void*>(weights.wordEmb), static_cast<const void*>(bytes + 64));
  ASSERT_EQ(weights.layers.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(weights.poolerB) - bytes,
            static_cast<std::ptrdiff_t>(placements.back().offset));
}

TEST(StoreModelFile, ConvertsThenLoads) {
  // Runs once with the zip checkpoint and once with the legacy form copied over it.
  for (const char* form : {"zip", "legacy"}) {
    SCOPED_TRACE(form);
    Prepared p;
    if (std::string(form) == "legacy")
      fs::copy_file(kFixtures / "store_tiny_legacy.bin", p.dir / "pytorch_model.bin",
                    fs::copy_options::overwrite_existing);
    LoadRun r = runLoad(p.settings);
    ASSERT_TRUE(r.encoder) << r.error;
    EXPECT_EQ(r.out, "Serializing model to \"" + p.model() + "\"... Done.\n");
    std::vector<std::string> want = skipLines(p);
    want.push_back(logLine("debug", {}, "Reporting possible conversion mapping anomalies"));
    want.push_back(logLine("debug", {{"parameter", "embeddings.position_ids"}}, "parameter not mapped"));
    EXPECT_EQ(r.lines, want);
    const bert::Config& c = r.encoder->config();
    EXPECT_EQ(c.vocabSize, 12);
    EXPECT_EQ(c.hiddenSize, 4);
    EXPECT_EQ(c.numLayers, 2);
    EXPECT_EQ(c.numHeads, 2);
    EXPECT_EQ(c.intermediateSize, 8);
    EXPECT_EQ(c.maxPositions, 8);
    EXPECT_EQ(c.typeVocabSize, 2);
    EXPECT_EQ(c.activation, bert::Activation::Gelu);
    expectWeightsMatch(p.model(), p.file("pytorch_model.bin"));
    // No temporary file is left beside the model.
    std::size_t entries = std::distance(fs::directory_iterator(p.dir), fs::directory_iterator());
    EXPECT_EQ(entries, 5u);

    // Second run: five lines, nothing on the output.
    LoadRun again = runLoad(p.settings);
    ASSERT_TRUE(again.encoder) << again.error;
    EXPECT_EQ(again.out, "");
    want = skipLines(p);
    want.push_back(logLine("info", {{"model", p.model()}}, "model file already exists, skipping conversion"));
    EXPECT_EQ(again.lines, want);
  }
}

TEST(StoreModelFile, ParametersNotInitialized) {
  Prepared p;
  // Raising the layer count to 3 against a two-layer checkpoint leaves layer 2's 16 parameters
  // without weights. Conversion logs each of them and still succeeds, taking relu from the edited
  // config.
  p.replaceInConfig("\"num_hidden_layers\": 2", "\"num_hidden_layers\": 3");
  p.replaceInConfig("\"hidden_act\": \"gelu\"", "\"hidden_act\": \"relu\"");
  LoadRun r = runLoad(p.settings);
  ASSERT_TRUE(r.encoder) << r.error;
  EXPECT_EQ(r.encoder->config().activation, bert::Activation::Relu);
  // Four skip lines, the anomaly header, 16 not-initialized lines, then the unmapped position_ids
  // line.
  ASSERT_EQ(r.lines.size(), 4u + 1 + 16 + 1);
  for (int k = 0; k < 16; ++k) {
    EXPECT_NE(r.lines[5 + k].find("\"parameter\":\"encoder.layer.2."), std::string::npos) << r.lines[5 + k];
    EXPECT_NE(r.lines[5 + k].find("\"message\":\"parameter not initialized\"}"), std::string::npos);
  }
  EXPECT_EQ(r.lines.back(), logLine("debug", {{"parameter", "embeddings.position_ids"}}, "parameter not mapped"));
}

TEST(StoreModelFile, ConversionFailures) {
  struct Case {
    std::string from, to, error;
  };
  // Each case edits config.json; conversion must fail with exactly that message, print nothing and
  // leave no model file.
  const Case cases[] = {
      {"\"vocab_size\": 12", "\"vocab_size\": 13",
       "failed to convert model: error setting embeddings.word_embeddings.weight: dim mismatch"},
      {"\"hidden_act\": \"gelu\"", "\"hidden_act\": \"gelu_new\"",
       "failed to convert model: unsupported activation \"gelu_new\" in \"hidden_act\""},
      {"\"BertModel\"", "\"BertForMaskedLM\"",
       "failed to convert model: architecture \"BertForMaskedLM\" cannot serve text encoding, which needs "
       "\"BertModel\""},
  };
  for (const auto& c : cases) {
    Prepared p;
    p.replaceInConfig(c.from, c.to);
    LoadRun r = runLoad(p.settings);
    EXPECT_FALSE(r.encoder);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(p.model()));
  }
  {
    Prepared p;
    fs::remove(p.dir / "pytorch_model.bin");
    // A directory at the checkpoint's name does not count as a present file, so the store tries to
    // create the file there and fails on open.
    fs::create_directory(p.dir / "pytorch_model.bin");  // not a present file, and in the way
    LoadRun r = runLoad(p.settings);
    EXPECT_EQ(r.error, "error creating file \"" + p.file("pytorch_model.bin") + "\": open " +
                           p.file("pytorch_model.bin") + ": is a directory");
  }
  {
    Prepared p;
    std::string bin = readAll(p.dir / "pytorch_model.bin");
    // A checkpoint cut in half: only the message prefix is fixed.
    writeAll(p.dir / "pytorch_model.bin", bin.substr(0, bin.size() / 2));
    LoadRun r = runLoad(p.settings);
    EXPECT_EQ(r.error.rfind("failed to convert model: ", 0), 0u) << r.error;
    EXPECT_FALSE(fs::exists(p.model()));
  }
  {
    Prepared p;
    // model_type is checked even when every file is already present.
    p.replaceInConfig("\"model_type\": \"bert\"", "\"model_type\": \"gpt2\"");
    LoadRun r = runLoad(p.settings);
    EXPECT_EQ(r.error, "unsupported model type for download: \"gpt2\"");
  }
}

TEST(StoreModelFile, LoadingFailures) {
  struct Case {
    std::string name;
    std::function<void(Prepared&)> change;
    std::string error;
  };
  // Reads the model file converted by the case's first run.
  auto modelBytes = [](Prepared& p) { return readAll(p.model()); };
  // Each case converts once, then damages the model file or a source file, and expects the second
  // run to fail at load. In "huge vocab", setting byte 19 to 0x7f over the stored 12 gives
  // 0x7F00000C = 2130706444, which matches a little-endian field with 12 in its low byte.
  const Case cases[] = {
      {"foreign", [](Prepared& p) { writeAll(p.model(), "{\"not\": \"a model\"}\n"); },
       "failed to load bert model: not a converted model file"},
      {"empty", [](Prepared& p) { writeAll(p.model(), ""); }, "failed to load bert model: not a converted model file"},
      {"header cut", [&](Prepared& p) { writeAll(p.model(), modelBytes(p).substr(0, 40)); },
       "failed to load bert model: model file is truncated"},
      {"weights cut", [&](Prepared& p) { auto b = modelBytes(p); writeAll(p.model(), b.substr(0, b.size() - 1)); },
       "failed to load bert model: model file is truncated"},
      {"trailing", [&](Prepared& p) { writeAll(p.model(), modelBytes(p) + "x"); },
       "failed to load bert model: model file has trailing data"},
      // A file that an earlier build converted: the message says what to do.
      {"version", [&](Prepared& p) { auto b = modelBytes(p); b[8] = 1; writeAll(p.model(), b); },
       "failed to load bert model: the converted model file is of version 1, this program reads version 2: "
       "delete \"%DIR%/ostrel_model.bin\", and the next run converts the model again"},
      {"version 3", [&](Prepared& p) { auto b = modelBytes(p); b[8] = 3; writeAll(p.model(), b); },
       "failed to load bert model: the converted model file is of version 3, this program reads version 2: "
       "delete \"%DIR%/ostrel_model.bin\", and the next run converts the model again"},
      {"hidden 0", [&](Prepared& p) { auto b = modelBytes(p); b[20] = 0; writeAll(p.model(), b); },
       "failed to load bert model: model file header: invalid \"hidden_size\": 0"},
      {"huge vocab", [&](Prepared& p) { auto b = modelBytes(p); b[19] = 0x7f; writeAll(p.model(), b); },
       "failed to load bert model: model file header: invalid \"vocab_size\": 2130706444"},
      {"layers", [&](Prepared& p) { auto b = modelBytes(p); b[24] = 3; writeAll(p.model(), b); },
       "failed to load bert model: model file header: inconsistent file size"},
      {"activation", [&](Prepared& p) { auto b = modelBytes(p); b[12] = 7; writeAll(p.model(), b); },
       "failed to load bert model: invalid activation in model file"},
      {"vocab too large", [](Prepared& p) { writeAll(p.dir / "vocab.txt", readAll(p.dir / "vocab.txt") + "extra\n"); },
       "failed to load bert model: the vocabulary has 13 tokens, the model only 12"},
      {"architecture", [](Prepared& p) { p.replaceInConfig("\"BertModel\"", "\"BertForMaskedLM\""); },
       "failed to load bert model: architecture \"BertForMaskedLM\" cannot serve text encoding, which needs "
       "\"BertModel\""},
      {"tokenizer config", [](Prepared& p) { writeAll(p.dir / "tokenizer_config.json", "{\"do_lower_case\": 1}"); },
       "failed to load tokenizer config for text encoding: error parsing JSON config file \"%DIR%/"
       "tokenizer_config.json\": \"do_lower_case\" is not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p;
    LoadRun first = runLoad(p.settings);
    ASSERT_TRUE(first.encoder) << first.error;
    c.change(p);
    LoadRun r = runLoad(p.settings);
    EXPECT_FALSE(r.encoder);
    std::string want = c.error;
    // Only the first %DIR% is replaced; no expected message holds more than one.
    if (want.find("%DIR%") != std::string::npos) want.replace(want.find("%DIR%"), 5, p.dir.string());
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(r.out, "");
  }
}

// A FIFO in place of the checkpoint or of the model file counts as present,
// and reading it fails at once instead of waiting for a writer.
TEST(StoreModelFile, FifosAreRefusedWithoutWaiting) {
  {
    Prepared p;
    fs::remove(p.dir / "pytorch_model.bin");
    // A FIFO at the checkpoint's name counts as present, so no download is attempted. Reading it
    // must fail at once with "no such device" rather than block.
    ASSERT_EQ(::mkfifo(p.file("pytorch_model.bin").c_str(), 0600), 0);
    LoadRun r = runLoad(p.settings);
    EXPECT_FALSE(r.encoder);
    EXPECT_EQ(r.error, "failed to convert model: read " + p.file("pytorch_model.bin") + ": no such device");
  }
  {
    Prepared p;
    // A FIFO at the model file's name skips conversion, so it is loading that must fail without
    // waiting.
    ASSERT_EQ(::mkfifo(p.model().c_str(), 0600), 0);
    LoadRun r = runLoad(p.settings);
    EXPECT_FALSE(r.encoder);
    EXPECT_EQ(r.error, "failed to load bert model: read " + p.model() + ": no such device");
  }
}

// An absent "do_lower_case" means false and loads.
TEST(StoreModelFile, TokenizerConfigWithoutLowerCase) {
  Prepared p;
  // An empty JSON object, without "do_lower_case".
  writeAll(p.dir / "tokenizer_config.json", "{}");
  LoadRun r = runLoad(p.settings);
  EXPECT_TRUE(r.encoder) << r.error;
}

// A symlink planted at any name that the conversion's temporary file could be
// guessed to take (the process id, a counter) is left alone: its target keeps
// its bytes, and the model file becomes a regular file. A dangling symlink at
// the model file's own name counts as absent and is replaced, not followed.
TEST(StoreModelFile, PlantedSymlinksAreNeverFollowed) {
  Prepared p;
  const fs::path victim = p.root.path / "victim", absent = p.root.path / "absent";
  writeAll(victim, "precious");
  // The pid-based name and 100 counter-based hidden names are each made a symlink to victim.
  std::vector<fs::path> planted{p.dir / ("ostrel_model.bin." + std::to_string(::getpid()) + ".part")};
  for (int k = 0; k < 100; ++k)
    planted.push_back(p.dir / (".ostrel_model.bin." + std::to_string(::getpid()) + "-" + std::to_string(k) + ".part"));
  for (const auto& link : planted) fs::create_symlink(victim, link);
  // A dangling symlink at the model file's own name, pointing at a path that does not exist.
  fs::create_symlink(absent, p.dir / "ostrel_model.bin");

  LoadRun r = runLoad(p.settings);
  ASSERT_TRUE(r.encoder) << r.error;
  EXPECT_EQ(r.out, "Serializing model to \"" + p.model() + "\"... Done.\n");
  EXPECT_EQ(readAll(victim), "precious");
  // The link target was never created, so the dangling link was replaced rather than followed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.model())));
  // Every planted link is still there, still pointing at victim.
  for (const auto& link : planted) EXPECT_EQ(fs::read_symlink(link), victim) << link;
  expectWeightsMatch(p.model(), p.file("pytorch_model.bin"));
  // Nothing else was left behind: the four model files, the model, the links.
  std::size_t entries = std::distance(fs::directory_iterator(p.dir), fs::directory_iterator());
  // Four model files, the model file, and the 101 planted links.
  EXPECT_EQ(entries, 5u + planted.size());
}

// The temporary name comes from the nonce; a name where anything stands, a
// symlink above all, is skipped and never opened.
TEST(StoreTempFile, TakenNamesAreSkippedNeverFollowed) {
  TempDir root("temp");
  const fs::path target = root.path / "model.bin", victim = root.path / "victim", absent = root.path / "absent";
  writeAll(victim, "precious");
  // Formats the nonce as 16 zero-padded lowercase hex digits (17 bytes with the terminating NUL).
  // For example, 0xa4 gives ".model.bin.00000000000000a4.part".
  auto nameFor = [&](std::uint64_t n) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(n));
    return root.path / (".model.bin." + std::string(digits) + ".part");
  };
  fs::create_symlink(victim, nameFor(0xa1));
  fs::create_symlink(absent, nameFor(0xa2));  // dangling: O_CREAT alone would create its target
  writeAll(nameFor(0xa3), "another writer's");
  // Nonces are handed out in order: 0xa1 and 0xa2 are symlinks and 0xa3 is a regular file, so
  // create must skip all three and settle on 0xa4.
  std::vector<std::uint64_t> nonces{0xa1, 0xa2, 0xa3, 0xa4};
  std::size_t next = 0;
  {
    TempFile file;
    ASSERT_TRUE(file.create(target.string(), [&] { return nonces[next++]; }));
    EXPECT_EQ(file.name(), nameFor(0xa4).string());
    ASSERT_TRUE(file.write("new model"));
    // Commit moves the temporary file onto target, after which its own name no longer exists.
    const auto committed = file.commit();
    ASSERT_TRUE(committed) << committed.error();
  }
  EXPECT_EQ(readAll(target), "new model");
  EXPECT_FALSE(fs::exists(nameFor(0xa4)));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(readAll(nameFor(0xa3)), "another writer's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  EXPECT_EQ(fs::read_symlink(nameFor(0xa1)), victim);

  // Every name it tries is taken: it gives up, touching nothing.
  {
    TempFile file;
    // The generator only ever returns a taken name, so create gives up with EEXIST.
    const auto created = file.create(target.string(), [] { return std::uint64_t(0xa1); });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), EEXIST);
  }
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(readAll(target), "new model");

  // Not committed: removed, and the target keeps what it had.
  {
    TempFile file;
    // No generator is passed here, so the name comes from elsewhere and differs from 0xa4's.
    ASSERT_TRUE(file.create(target.string()));
    ASSERT_TRUE(file.write("half a mod"));
    EXPECT_TRUE(fs::exists(file.name()));
    EXPECT_NE(file.name(), nameFor(0xa4).string());
  }
  // Five entries: target, victim, and the three names planted under 0xa1 to 0xa3. The uncommitted
  // file is gone, and absent was never created.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 5);
  EXPECT_EQ(readAll(target), "new model");
}

// Two runs never pick the same name.
TEST(StoreTempFile, NamesDiffer) {
  // Two calls yield different values.
  EXPECT_NE(randomNonce(), randomNonce());
}

}  // namespace
}  // namespace ostrel::modelstore
