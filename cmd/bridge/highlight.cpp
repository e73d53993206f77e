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
  explicit FormatterSink(hl::Terminal256Formatter& formatter) : formatter_(formatter) {}
  void token(hl::TokenType type, std::string_view text) override { formatter_.write(type, text); }

 private:
  hl::Terminal256Formatter& formatter_;
};

}  // namespace

Error highlight(const std::string& path, const std::string& style, const std::string& lexer, std::FILE* out) {
  std::string text, error;
  if (!file::readFile(path, text, error)) return error;

  const hl::Registry& registry = hl::Registry::builtin();
  const hl::Lexer* chosen = lexer.empty() ? nullptr : registry.byName(lexer);
  if (!chosen) chosen = registry.byFileName(path);
  if (!chosen) chosen = registry.byContent(text);
  if (!chosen) chosen = &hl::fallbackLexer();

  file::Output output(out);
  hl::Terminal256Formatter formatter(hl::styleByName(style), output);
  FormatterSink sink(formatter);
  // Nothing reaches `out` before tokenising has begun, so a failure here leaves it empty.
  return hl::tokenize(*chosen, text, sink);
}

}  // namespace ostrel::bridge
