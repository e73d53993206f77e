/*
 * Highlights a file for a 256-colour terminal. The lexer is the one named, or else one matched by
 * file name, or else one matched by content, or else the fallback. tokenize feeds each token
 * through FormatterSink to the formatter, which writes to the same output that the sink checks. An
 * unknown lexer name does not fail the command: it falls through to the later choices.
 */
#include "cmd/bridge/commands.h"
#include "platform/file/file.h"
#include "platform/highlight/lexer.h"
#include "platform/highlight/style.h"
#include "platform/highlight/terminal256.h"
#include "platform/highlight/tokenize.h"

namespace ostrel::bridge {
namespace {

namespace hl = ostrel::highlight;

class FormatterSink : public hl::TokenSink {
 public:
  FormatterSink(hl::Terminal256Formatter& formatter, const file::Output& output)
      : formatter_(formatter), output_(output) {}
  void token(hl::TokenType type, std::string_view text) override { formatter_.write(type, text); }
  // Lets tokenize stop early once the output reports closed, so no more tokens are formatted for
  // it.
  bool stopped() const override { return output_.closed(); }

 private:
  hl::Terminal256Formatter& formatter_;
  const file::Output& output_;
};

}  // namespace

Expected<void> highlight(const std::string& path, const std::string& style, const std::string& lexer,
                         std::FILE* out) {
  const auto read = file::readFile(path);
  if (!read) return unexpected(read.error());
  const std::string& text = *read;

  const hl::Registry& registry = hl::Registry::builtin();
  const hl::Lexer* chosen = lexer.empty() ? nullptr : registry.byName(lexer);
  if (!chosen) chosen = registry.byFileName(path);
  if (!chosen) chosen = registry.byContent(text);
  if (!chosen) chosen = &hl::fallbackLexer();

  file::Output output(out);
  hl::Terminal256Formatter formatter(hl::styleByName(style), output);
  FormatterSink sink(formatter, output);
  // Nothing reaches `out` before tokenising has begun, so a failure here leaves it empty.
  return hl::tokenize(*chosen, text, sink);
}

}  // namespace ostrel::bridge
