#include "cmd/embed/embed.h"

#include <memory>
#include <new>

#include "platform/json/json.h"
#include "platform/punkt/punkt.h"
#include "platform/text/utf8.h"

namespace ostrel::embed {
namespace {

// The cause that memory running out gives in the failure lines.
constexpr const char* kNoMemory = "cannot allocate memory";

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const text::Utf8Char c = text::decodeUtf8(s.substr(i));
  return c.size > 0 && isWhiteSpace(c.code) ? c.size : 0;
}

// Length of the white-space character ending just before s[end], or 0.
// Every White_Space character takes at most three bytes.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    const text::Utf8Char c = text::decodeUtf8(s.substr(end - n));
    if (c.size == n) return isWhiteSpace(c.code) ? n : 0;
  }
  return 0;
}

}  // namespace

modelstore::Settings modelSettings(std::string hubUrl) {
  modelstore::Settings s;
  s.modelsDir = "models";
  s.model = "sentence-transformers/all-MiniLM-L6-v2";
  s.accessToken = "";
  s.hubUrl = std::move(hubUrl);
  s.downloadMissingOnly = true;
  s.convertMissingOnly = true;
  s.float32 = true;
  return s;
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

int run(const std::vector<std::string>& args, const modelstore::Settings& settings, std::FILE* out,
        std::FILE* err) {
  if (args.empty()) {
    std::fputs("Usage: ostrel_embed <text_to_embed>\n", err);
    return 1;
  }

  // Memory running out fails the step it happens in, with that step's line:
  // up to the split it is the splitter's, in the load the load's, and in one
  // sentence's encoding or record that sentence's.
  std::string text;
  std::vector<punkt::Sentence> sentences;
  try {
    text = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
      text += ' ';
      text += args[i];
    }
    auto splitter = punkt::SentenceSplitter::create();
    if (!splitter) {
      std::fprintf(err, "Error creating tokenizer: %s\n", splitter.error().c_str());
      return 1;
    }
    sentences = splitter->split(text);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "Error creating tokenizer: %s\n", kNoMemory);
    return 1;
  }

  std::unique_ptr<bert::TextEncoder> model;
  std::string failure;
  const char* cause = kNoMemory;
  try {
    auto loaded = modelstore::load(settings, out, err);
    if (loaded) {
      model = std::move(*loaded);
    } else {
      failure = std::move(loaded).error();
      cause = failure.c_str();
    }
  } catch (const std::bad_alloc&) {  // the load answers for its steps itself: a last resort
  }
  if (!model) {
    std::fprintf(err, "Failed to load model: %s\n", cause);
    return 1;
  }

  // Each record is written on its own and then added whole, so a sentence
  // that fails leaves nothing behind.
  std::string records;  // the records so far, separated by ","
  bool any = false, encodable = true;
  const auto fail = [&](const char* cause) { std::fprintf(err, "Failed to encode sentence: %s\n", cause); };
  const auto add = [&](std::string_view text, const std::vector<float>& vector) {
    try {
      json::Writer w;
      w.beginObject();
      w.key("text");
      w.string(text);
      w.key("vector");
      w.beginArray();
      for (float v : vector) w.number(static_cast<double>(v));
      w.endArray();
      w.endObject();
      if (!w.error().empty()) encodable = false;
      std::string record = w.take();
      records.reserve(records.size() + 1 + record.size());  // the appends below cannot fail
      if (any) records += ',';
      records += record;
      any = true;
    } catch (const std::bad_alloc&) {
      fail(kNoMemory);
    }
  };

  // Every sentence is known before the first is encoded: they are encoded
  // together, several to a pass over the model's weights. Should memory run
  // out before the encoder can answer for each text, they are encoded one
  // at a time instead.
  std::vector<std::string_view> texts;
  std::vector<bert::Encoding> encodings;
  bool together = true;
  try {
    texts.reserve(sentences.size());
    for (const auto& sentence : sentences) {
      std::string_view trimmed = trimWhiteSpace(sentence.text);
      if (!trimmed.empty()) texts.push_back(trimmed);
    }
    encodings = model->encode(texts);
  } catch (const std::bad_alloc&) {
    together = false;
  }
  if (together) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (encodings[i]) {
        add(texts[i], *encodings[i]);
      } else {
        fail(encodings[i].error().c_str());
      }
    }
  } else {
    for (const auto& sentence : sentences) {
      std::string_view trimmed = trimWhiteSpace(sentence.text);
      if (trimmed.empty()) continue;
      try {
        const bert::Encoding encoding = model->encode(trimmed);
        if (encoding) {
          add(trimmed, *encoding);
        } else {
          fail(encoding.error().c_str());
        }
      } catch (const std::bad_alloc&) {
        fail(kNoMemory);
      }
    }
  }
  if (!encodable) return 0;  // the JSON encoding failed: nothing is written
  if (any) {
    std::fputc('[', out);
    std::fwrite(records.data(), 1, records.size(), out);
    std::fputs("]\n", out);
  } else {
    std::fputs("null\n", out);
  }
  return 0;
}

}  // namespace ostrel::embed
