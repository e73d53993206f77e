// The model store's texts: %#v quoting, sizes, progress, paths, log lines,
// and the reading of vocab.txt and config.json.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "platform/modelstore/config.h"
#include "platform/modelstore/download.h"
#include "platform/modelstore/files.h"
#include "platform/modelstore/log.h"
#include "platform/modelstore/quote.h"
#include "testing/files.h"

namespace ostrel::modelstore {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::TempDir;

// Every fixture file in these tests is written through the shared helper.
void writeFile(const fs::path& p, const std::string& data) { ostrel::testing::writeAll(p, data); }

TEST(StoreText, QuoteLikeGoPercentHashV) {
  const std::pair<std::string, std::string> cases[] = {
      {"models/a b", "\"models/a b\""},
      {"C:\\m\\\"x\"", "\"C:\\\\m\\\\\\\"x\\\"\""},
      {"tab\tnl\ncr\rbell\a", "\"tab\\tnl\\ncr\\rbell\\a\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable stays
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"zwsp\xe2\x80\x8b", "\"zwsp\\u200b\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"", "\"\""},
  };
  // Printing the input makes a failing case identifiable.
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

// Below 1024 the count is printed as a whole number of bytes. Above that, the unit is picked
// before rounding, so 1048575 (one byte short of a MiB) shows as "1024.00 KiB". GiB is the largest
// unit, so 5 << 40 prints as 5120.00 GiB.
TEST(StoreText, SizeTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {1073741823, "1024.00 MiB"},
      {1073741824, "1.00 GiB"},
      {5ull << 40, "5120.00 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatSize(n), want) << n;
}

TEST(StoreText, ProgressTexts) {
  // 50/90 is 55.5%, and the shown 55 means the percentage is truncated, not rounded.
  EXPECT_EQ(progressMessage(50 * 1048576ull, 90 * 1048576ll), "50.00 MiB of 90.00 MiB (55%) downloaded");
  // A total of -1 means the size is unknown, so both the "of" part and the percentage are left
  // out.
  EXPECT_EQ(progressMessage(1536, -1), "1.50 KiB downloaded");
  // When done equals total, the "of" part is dropped. 0 of 0 also counts as complete.
  EXPECT_EQ(progressMessage(500, 500), "500 B (100%) downloaded");
  EXPECT_EQ(progressMessage(0, 0), "0 B (100%) downloaded");
  EXPECT_EQ(progressMessage(0, 2048), "0 B of 2.00 KiB (0%) downloaded");
  EXPECT_EQ(progressMessage(999, 1000), "999 B of 1000 B (99%) downloaded");  // fraction dropped
}

// Joining also cleans the result: "./" and doubled slashes go, ".." removes the element before it,
// and ".." cannot climb above "/".
TEST(StoreText, JoinPath) {
  EXPECT_EQ(joinPath("models", "sentence-transformers/all-MiniLM-L6-v2"),
            "models/sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(joinPath("./models/", "a//b/./c"), "models/a/b/c");
  EXPECT_EQ(joinPath("/tmp/x", "../y"), "/tmp/y");
  EXPECT_EQ(joinPath("", "a"), "a");
  // With a relative base, leading ".." elements are kept rather than resolved.
  EXPECT_EQ(joinPath("..", "../a"), "../../a");
  EXPECT_EQ(joinPath("/", ".."), "/");
}

TEST(StoreText, LogLineLayout) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  {
    // The Logger lives in an inner scope so that it is gone before fclose runs on its stream.
    Logger log(f);
    log.debug("downloading", {{"url", "http://h/a<b>"}, {"destination", "m\\x"}});
    log.info("model file already exists, skipping conversion", {{"model", "m/ostrel_model.bin"}});
    log.debug("50.00 MiB of 90.00 MiB (55%) downloaded");
  }
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  // This matches the time field with its trailing comma, ending in either Z or a ±hh:mm offset.
  const std::string t = R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re";
  std::regex want(R"(\{"level":"debug","url":"http://h/a\\u003cb\\u003e","destination":"m\\\\x",)" + t +
                  R"("message":"downloading"\}
\{"level":"info","model":"m/ostrel_model.bin",)" + t +
                  R"("message":"model file already exists, skipping conversion"\}
\{"level":"debug",)" + t + R"("message":"50.00 MiB of 90.00 MiB \(55%\) downloaded"\}
)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// tzset() makes the C library re-read TZ after each setenv. The POSIX offset sign is inverted, so
// "XYZ-5:30" is 5:30 east of UTC and should print +05:30. TZ is restored, or unset if it was
// absent, so later tests keep their zone.
TEST(StoreText, TimeIsRfc3339WithZoneOffset) {
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string utc = rfc3339Now();
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  std::string india = rfc3339Now();
  if (had)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << utc;
  EXPECT_TRUE(std::regex_match(india, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)"))) << india;
}

TEST(StoreText, VocabIds) {
  const TempDir temp("vocab");
  const fs::path& dir = temp.path;
  // A repeated token keeps its first id; later ids count distinct tokens.
  writeFile(dir / "vocab.txt", "[PAD]\r\n[UNK]\nhello\n[PAD]\nworld\r\n\nlast\r");
  const auto read = readVocab((dir / "vocab.txt").string());
  ASSERT_TRUE(read) << read.error();
  const bert::Vocab& v = *read;
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(v.at("[PAD]"), 0);
  EXPECT_EQ(v.at("[UNK]"), 1);
  EXPECT_EQ(v.at("hello"), 2);
  EXPECT_EQ(v.at("world"), 3);
  EXPECT_EQ(v.at(""), 4);
  EXPECT_EQ(v.at("last"), 5);
  // No token keeps its carriage return.
  EXPECT_EQ(v.count("world\r"), 0u);

  const auto missing = readVocab((dir / "missing.txt").string());
  ASSERT_FALSE(missing);
  // The message has the "open <path>: <reason>" form of a failed open.
  EXPECT_EQ(missing.error(), "open " + (dir / "missing.txt").string() + ": no such file or directory");
}

TEST(StoreText, ModelTypeAndBertConfig) {
  const TempDir temp("config");
  const fs::path& dir = temp.path;
  std::string path = (dir / "config.json").string();
  auto type = readModelType(path);
  ASSERT_FALSE(type);
  // The file name is quoted when it appears in the wrapper message, but it is plain inside the
  // inner open error.
  EXPECT_EQ(type.error(), "error opening config file " + quote(path) + ": open " + path + ": no such file or directory");

  writeFile(dir / "config.json", "{\"model_type\": ");
  type = readModelType(path);
  ASSERT_FALSE(type);
  // Only the prefix is checked, because the parser's own message follows it.
  EXPECT_EQ(type.error().rfind("error parsing JSON config file " + quote(path) + ": ", 0), 0u) << type.error();
  writeFile(dir / "config.json", "{\"model_type\": 3}");
  EXPECT_FALSE(readModelType(path));
  writeFile(dir / "config.json", "[]");
  EXPECT_FALSE(readModelType(path));
  // An object without model_type is not an error; the type comes back empty.
  writeFile(dir / "config.json", "{}");
  type = readModelType(path);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "");

  // This is the smallest config that passes every check. Each variant below alters exactly one
  // member of it.
  std::string good = R"({"architectures":["BertModel"],"hidden_act":"gelu","hidden_size":8,
    "intermediate_size":16,"max_position_embeddings":10,"model_type":"bert","num_attention_heads":2,
    "num_hidden_layers":3,"type_vocab_size":2,"vocab_size":30})";
  writeFile(dir / "config.json", good);
  const auto read = readBertConfig(path);
  ASSERT_TRUE(read) << read.error();
  const bert::Config& c = *read;
  EXPECT_EQ(c.hiddenSize, 8);
  EXPECT_EQ(c.intermediateSize, 16);
  EXPECT_EQ(c.maxPositions, 10);
  EXPECT_EQ(c.numHeads, 2);
  EXPECT_EQ(c.numLayers, 3);
  EXPECT_EQ(c.typeVocabSize, 2);
  EXPECT_EQ(c.vocabSize, 30);
  EXPECT_EQ(c.activation, bert::Activation::Gelu);

  // Each variant replaces the first occurrence of `from`, which must be present in `good`, and
  // reports either the activation or the error text.
  auto variant = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    writeFile(dir / "config.json", s);
    const auto x = readBertConfig(path);
    return x ? std::string("ok relu=") + (x->activation == bert::Activation::Relu ? "1" : "0") : x.error();
  };
  EXPECT_EQ(variant("\"gelu\"", "\"relu\""), "ok relu=1");
  EXPECT_EQ(variant("\"gelu\"", "\"swish\""), "unsupported activation \"swish\" in \"hidden_act\"");
  // Only the first entry of "architectures" decides, and an empty list is reported as architecture
  // "".
  EXPECT_EQ(variant("[\"BertModel\"]", "[\"BertForMaskedLM\"]"),
            "architecture \"BertForMaskedLM\" cannot serve text encoding, which needs \"BertModel\"");
  EXPECT_EQ(variant("[\"BertModel\"]", "[]"),
            "architecture \"\" cannot serve text encoding, which needs \"BertModel\"");
  // 8 % 3 != 0, so the heads cannot split the hidden size evenly.
  EXPECT_EQ(variant("\"num_attention_heads\":2", "\"num_attention_heads\":3"),
            "\"hidden_size\" 8 is not a multiple of \"num_attention_heads\" 3");
  EXPECT_EQ(variant("\"hidden_size\":8", "\"hidden_size\":0"), "invalid \"hidden_size\": 0");
  // A wrongly typed member is a parse error carrying the file prefix, while value checks such as
  // the ones above carry no prefix.
  EXPECT_EQ(variant("\"vocab_size\":30", "\"vocab_size\":\"30\""),
            "error parsing JSON config file " + quote(path) + ": \"vocab_size\" is not an integer");
}

// config.json is read member by member as it is parsed; what is read is what
// a parsed document would give.
TEST(StoreText, ConfigReadLikeADocument) {
  const TempDir temp("members");
  const fs::path& dir = temp.path;
  std::string path = (dir / "config.json").string();
  auto modelType = [&](const std::string& json) {
    writeFile(dir / "config.json", json);
    const auto type = readModelType(path);
    return type ? "type " + *type : type.error();
  };
  const std::string prefix = "error parsing JSON config file " + quote(path) + ": ";
  // This is a value 100000 arrays deep under another key. It must be passed over so that the
  // model_type after it is still found.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Duplicate keys resolve to the last one, and a null after a string gives an empty type. Only a
  // top-level member counts, not one nested in an object or array. The trailing object fails at
  // column 24: the first object takes 22 characters, then comes a space and then the "{".
  const std::pair<std::string, std::string> types[] = {
      {R"({"model_type": "gpt2", "model_type": "bert"})", "type bert"},  // the last one counts
      {R"({"model_type": "bert", "model_type": null})", "type "},
      {R"({"x": {"model_type": "gpt2"}, "y": ["model_type", "gpt2"], "model_type": "bert"})", "type bert"},
      {R"({"a": )" + deep + R"(, "model_type": "bert"})", "type bert"},
      {R"({"model_type": ["bert"]})", prefix + "\"model_type\" is not a string"},
      {R"("bert")", prefix + "not a JSON object"},
      {R"([{"model_type": "bert"}])", prefix + "not a JSON object"},
      {R"({"model_type": "bert"} {})",
       prefix + "[json.exception.parse_error.101] parse error at line 1, column 24: syntax error while parsing "
                "value - unexpected '{'; expected end of input"},
  };
  // The input is cut to 80 characters so that a failure does not print the 200000-character
  // nesting.
  for (const auto& [json, want] : types) EXPECT_EQ(modelType(json), want) << json.substr(0, 80);

  const std::string good = R"({"architectures":["BertModel"],"hidden_act":"gelu","hidden_size":8,
    "intermediate_size":16,"max_position_embeddings":10,"model_type":"bert","num_attention_heads":2,
    "num_hidden_layers":3,"type_vocab_size":2,"vocab_size":30})";
  auto config = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    writeFile(dir / "config.json", s);
    const auto c = readBertConfig(path);
    return c ? "ok " + std::to_string(c->vocabSize) : c.error();
  };
  const std::string arch = "[\"BertModel\"]", vocab = "\"vocab_size\":30";
  const std::string wrongHead = "architecture \"\" cannot serve text encoding, which needs \"BertModel\"";
  // Architectures: only the first element must be "BertModel", and later non-string entries are
  // ignored. Nested arrays, plain strings and objects count as an empty architecture, and a
  // repeated key is decided by its last value. vocab_size: the last duplicate wins (32), and 30.0
  // and null are not integers. 9223372036854775813 is above the int64 range and 2147483648 is
  // 2^31; both are expected as the "invalid … 0" check rather than as a parse error.
  const std::array<std::array<std::string, 3>, 11> bert{{
      {arch, R"(["BertModel", 3, {"x": 1}])", "ok 30"},
      {arch, R"([["BertModel"]])", wrongHead},
      {arch, R"("BertModel")", wrongHead},
      {arch, R"(["BertForMaskedLM"], "architectures": ["BertModel"])", "ok 30"},
      {arch, R"(["BertModel"], "architectures": {"0": "BertModel"})", wrongHead},
      {vocab, "\"vocab_size\":31, \"vocab_size\":32", "ok 32"},
      {vocab, "\"vocab_size\":30.0", prefix + "\"vocab_size\" is not an integer"},
      {vocab, "\"vocab_size\":null", prefix + "\"vocab_size\" is not an integer"},
      {vocab, "\"vocab\":30", prefix + "\"vocab_size\" is missing"},
      {vocab, "\"vocab_size\":9223372036854775813", "invalid \"vocab_size\": 0"},
      {vocab, "\"vocab_size\":2147483648", "invalid \"vocab_size\": 0"},
  }};
  // The replacement text is printed on failure, since several cases share the same `from`.
  for (const auto& [from, to, want] : bert) EXPECT_EQ(config(from, to), want) << to;
}

}  // namespace
}  // namespace ostrel::modelstore
