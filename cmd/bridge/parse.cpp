#include "cmd/bridge/commands.h"
#include "cmd/bridge/extension.h"
#include "cmd/bridge/outline.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"

namespace ostrel::bridge {

Error parse(const std::string& path, std::FILE* out) {
  std::string content;
  std::string error;
  if (!file::readFile(path, content, error)) return error;

  const std::string extension = fileExtension(path);
  std::optional<Grammar> grammar = parseGrammar(extension);
  if (!grammar) return "unsupported file extension: " + extension;

  Syntax syntax;
  if (Error e = syntax.parse(grammar->language, content)) return e;

  std::string json;
  {
    std::vector<NodeInfo> outline = extractNodes(syntax.root(), content, grammar->languageKey);
    if (Error e = outlineJson(outline, json)) return e;
  }
  syntax.keepUntilExit();
  json.push_back('\n');
  std::fwrite(json.data(), 1, json.size(), out);
  return std::nullopt;
}

}  // namespace ostrel::bridge
