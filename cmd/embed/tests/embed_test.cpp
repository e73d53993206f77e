// ostrel_embed: the white-space trim, and the program as a process over a
// prepared model directory holding the tiny fixture model (no network).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/embed/embed.h"
#include "testing/files.h"
#include "testing/program.h"

namespace fs = std::filesystem;
using ostrel::embed::trimWhiteSpace;

namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceProperty) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028\u2029", "x"},  // no-break, ideographic, line and paragraph separators
      {"\u0085\u1680\u2000\u200ax\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx", "\ufeffx"},              // nor is the byte order mark
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone byte is not a character
      {"\xc2 x", "\xc2 x"},                // truncated sequence before a blank
      {" \xe3\x80", "\xe3\x80"},           // truncated U+3000 at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.want) << c.in;
}

using Process = ostrel::testing::Finished;
using ostrel::testing::readAll;
using ostrel::testing::writeAll;

class EmbedProgram : public ::testing::Test {
 protected:
  fs::path modelDir() const { return dir_ / "models/sentence-transformers/all-MiniLM-L6-v2"; }

  // The four model files of the tiny fixture model, as a first run would
  // have fetched them.
  void prepareModel() {
    fs::path fixture = fs::path(OSTREL_SOURCE_DIR) / "platform/bert/tests/fixtures/tiny-bert";
    fs::create_directories(modelDir());
    for (const char* f : {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
      fs::copy_file(fixture / f, modelDir() / f);
  }

  // The program run in the test's directory; `addressSpace`: when not 0,
  // the most it may map, in bytes.
  Process run(const std::vector<std::string>& args, std::uint64_t addressSpace = 0) {
    std::vector<std::string> argv{std::string(OSTREL_BINARY_DIR) + "/cmd/embed/ostrel_embed"};
    argv.insert(argv.end(), args.begin(), args.end());
    ostrel::testing::Launch launch;
    // Keep any proxy setting of the environment away from the run.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      launch.env[v] = std::nullopt;
    launch.cwd = dir_.string();
    launch.addressSpace = addressSpace;
    return ostrel::testing::runProgram(argv, launch);
  }

  std::string conversionLine() const {
    return "Serializing model to \"models/sentence-transformers/all-MiniLM-L6-v2/ostrel_model.bin\"... Done.\n";
  }

  // Runs once so that later runs find the converted model file.
  void convertFirst() {
    Process p = run({""});
    ASSERT_EQ(p.status, 0) << p.err;
  }

  ostrel::testing::TempDir temp_{"embed"};
  const fs::path& dir_ = temp_.path;
};

// The JSON line's records as (text, vector); checks the shape of each.
std::vector<std::pair<std::string, std::vector<double>>> records(const std::string& line) {
  std::vector<std::pair<std::string, std::vector<double>>> out;
  auto doc = nlohmann::json::parse(line);
  for (const auto& r : doc) {
    EXPECT_EQ(r.size(), 2u);
    std::vector<double> v = r.at("vector").get<std::vector<double>>();
    EXPECT_EQ(v.size(), 32u);  // the fixture's hidden size
    for (double x : v) {
      EXPECT_LE(std::fabs(x), 1.0);
      EXPECT_EQ(static_cast<double>(static_cast<float>(x)), x);  // a float, widened exactly
    }
    out.emplace_back(r.at("text").get<std::string>(), std::move(v));
  }
  return out;
}

TEST_F(EmbedProgram, NoArgumentIsUsageAndTouchesNothing) {
  Process p = run({});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Usage: ostrel_embed <text_to_embed>\n");
  EXPECT_FALSE(fs::exists(dir_ / "models"));
}

TEST_F(EmbedProgram, FirstRunConvertsThenPrintsNull) {
  prepareModel();
  Process p = run({""});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, conversionLine() + "null\n");
  EXPECT_TRUE(fs::exists(modelDir() / "ostrel_model.bin"));
}

TEST_F(EmbedProgram, SecondRunWritesFiveLogLinesAndOnlyJson) {
  prepareModel();
  convertFirst();
  Process p = run({" \t", "\u00a0\n"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "null\n");
  std::istringstream lines(p.err);
  std::vector<nlohmann::json> logs;
  for (std::string l; std::getline(lines, l);) logs.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(logs.size(), 5u) << p.err;
  const char* files[] = {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(logs[i]["level"], "debug");
    EXPECT_EQ(logs[i]["file"], "models/sentence-transformers/all-MiniLM-L6-v2/" + std::string(files[i]));
    EXPECT_EQ(logs[i]["message"], "model file already exists, skipping download");
  }
  EXPECT_EQ(logs[4]["level"], "info");
  EXPECT_EQ(logs[4]["model"], "models/sentence-transformers/all-MiniLM-L6-v2/ostrel_model.bin");
  EXPECT_EQ(logs[4]["message"], "model file already exists, skipping conversion");
}

TEST_F(EmbedProgram, SentencesInOrderTrimmed) {
  prepareModel();
  Process p = run({"The cat sat on the mat.", " A dog ran fast!\t"});
  EXPECT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(p.out.rfind(conversionLine(), 0), 0u) << p.out;
  std::string json = p.out.substr(conversionLine().size());
  ASSERT_EQ(json.back(), '\n');
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_EQ(json.find(", "), std::string::npos);  // compact: no blanks outside the texts
  EXPECT_EQ(json.find(": "), std::string::npos);
  auto r = records(json);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "The cat sat on the mat.");
  EXPECT_EQ(r[1].first, "A dog ran fast!");
  EXPECT_NE(r[0].second, r[1].second);
  EXPECT_EQ(json.rfind("[{\"text\":\"The cat sat on the mat.\",\"vector\":[", 0), 0u);
}

TEST_F(EmbedProgram, TooLongSentenceFailsAloneAndTheRunGoesOn) {
  prepareModel();
  convertFirst();
  // 13 words and a full stop make 16 tokens with [CLS] and [SEP], the maximum;
  // one word more is one token over it.
  const std::string fits = "The cat sat on the mat the dog sat on the mat again.";
  const std::string over = "The cat sat on the mat the dog sat on the mat and again.";
  Process p = run({"A dog ran.", over, fits});
  EXPECT_EQ(p.status, 0);
  auto r = records(p.out);
  ASSERT_EQ(r.size(), 2u) << p.out;
  EXPECT_EQ(r[0].first, "A dog ran.");
  EXPECT_EQ(r[1].first, fits);
  EXPECT_NE(p.err.find("\nFailed to encode sentence: input sequence too long: 17 > 16\n"), std::string::npos)
      << p.err;
}

TEST_F(EmbedProgram, EverySentenceFailingPrintsNull) {
  prepareModel();
  convertFirst();
  Process p = run({"The cat sat on the mat the dog sat on the mat and again."});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "null\n");
  EXPECT_NE(p.err.find("Failed to encode sentence: input sequence too long: 17 > 16\n"), std::string::npos);
}

TEST_F(EmbedProgram, HtmlCharactersAreEscaped) {
  prepareModel();
  convertFirst();
  Process p = run({"a < b & b > c"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.rfind("[{\"text\":\"a \\u003c b \\u0026 b \\u003e c\",\"vector\":[", 0), 0u) << p.out;
}

TEST_F(EmbedProgram, LoadFailureEndsTheRun) {
  writeAll(dir_ / "models", "not a directory");
  Process p = run({"Hello world."});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err.rfind("Failed to load model: error creating model path "
                        "\"models/sentence-transformers/all-MiniLM-L6-v2\": ", 0),
            0u)
      << p.err;
}

// Memory running out in the load ends the run with the load's failure line
// and status 1, not an abort: a vocabulary of three million tokens under a
// limit of 128 MiB, once in the conversion and once in the loading step. An
// address-space limit cannot work under AddressSanitizer, which reserves
// terabytes up front: skipped there.
TEST_F(EmbedProgram, OutOfMemoryInTheLoadIsTheLoadsFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  prepareModel();
  Process fine = run({"Hello world."}, 128 << 20);  // the tiny model fits well within the limit
  ASSERT_EQ(fine.status, 0) << fine.err;
  std::string vocab = readAll(modelDir() / "vocab.txt");
  for (int k = 0; k < 3'000'000; ++k) ((vocab += 't') += std::to_string(k)) += '\n';
  writeAll(modelDir() / "vocab.txt", vocab);
  const std::string path = "models/sentence-transformers/all-MiniLM-L6-v2/vocab.txt";
  for (const char* want : {"Failed to load model: failed to load vocabulary for text encoding: read ",
                           "Failed to load model: failed to convert model: read "}) {
    Process p = run({"Hello world."}, 128 << 20);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out, "");
    ASSERT_GE(p.err.size(), 1u);
    std::string last = p.err.substr(p.err.rfind('\n', p.err.size() - 2) + 1);
    EXPECT_EQ(last, want + path + ": cannot allocate memory\n");
    fs::remove(modelDir() / "ostrel_model.bin");  // next: the conversion reads it first
  }
}

}  // namespace
