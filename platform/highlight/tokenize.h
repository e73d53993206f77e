// Cutting a text into tokens with a lexer.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/expected.h"
#include "platform/highlight/lexer.h"
#include "platform/highlight/token.h"

namespace ostrel::highlight {

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void token(TokenType type, std::string_view text) = 0;
  // True once the sink wants no more tokens (its output has been closed).
  virtual bool stopped() const { return false; }
};

// Lines longer than this many bytes are passed on undecoded, as one
// plain-text token with their line break.
inline constexpr std::size_t kMaxHighlightedLine = 64 * 1024;

// Tokenises `text` line by line with `lexer`, handing each token to `sink` as
// soon as it is formed. Line ends (LF, CR LF, lone CR) come out as LF, bytes
// that are not valid UTF-8 as U+FFFD. Adjacent pieces of one type within a
// line form one token; a line break ends the line's last token, or stands
// alone on an empty line with the type of the construct it lies in (so the
// empty lines of a block comment are comment). Each token is handed on when
// its line ends at the latest. The fallback lexer gives one plain-text token
// per line and one per line break. A lexer with a syntax definition gives a
// byte order mark at the start of the text as a plain-text token of its own
// and tokenises the first line without it. Stops early once the sink is
// stopped. Fails, having called `sink` never, when the lexer's syntax
// definition cannot be loaded.
Expected<void> tokenize(const Lexer& lexer, std::string_view text, TokenSink& sink);

}  // namespace ostrel::highlight
