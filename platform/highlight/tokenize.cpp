#include "platform/highlight/tokenize.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/State>
#include <vector>

#include "platform/highlight/library.h"
#include "platform/highlight/text.h"

namespace ostrel::highlight {
namespace {

// Joins adjacent pieces of one line that have the same type into one token.
// A line break goes with the line's last token, which is then handed on, so
// nothing is held back beyond the current line.
class Joiner {
 public:
  explicit Joiner(TokenSink& sink) : sink_(sink) {}
  ~Joiner() { flush(); }

  void piece(TokenType type, std::string_view text) {
    if (text.empty()) return;
    if (pending_ && type == type_) {
      text_.append(text);
      return;
    }
    flush();
    pending_ = true;
    type_ = type;
    text_.assign(text);
  }

  // `emptyLineType` is the type of a line break that ends an empty line.
  void lineBreak(TokenType emptyLineType) {
    if (!pending_) {
      sink_.token(emptyLineType, "\n");
      return;
    }
    text_.push_back('\n');
    flush();
  }

  void flush() {
    if (pending_) sink_.token(type_, text_);
    pending_ = false;
  }

 private:
  TokenSink& sink_;
  bool pending_ = false;
  TokenType type_ = TokenType::Text;
  std::string text_;
};

struct Run {
  int offset;
  int length;
  TokenType type;
};

class LineHighlighter : public KSyntaxHighlighting::AbstractHighlighter {
 public:
  // Highlights one line, passing its pieces to `joiner`; keeps the state.
  // Returns the type of the context the line ends in when it is empty (the
  // library marks it with a format of length 0), else Text.
  TokenType line(const DecodedLine& decoded, Joiner& joiner) {
    runs_.clear();
    emptyType_ = TokenType::Text;
    state_ = highlightLine(QStringView(decoded.utf16.data(), static_cast<qsizetype>(decoded.utf16.size())), state_);
    const std::string_view bytes = decoded.utf8;
    std::size_t pos = 0;
    for (const Run& run : runs_) {
      const std::size_t start = std::max(pos, decoded.byteOffset(run.offset));
      const std::size_t end = std::max(start, decoded.byteOffset(run.offset + run.length));
      if (start > pos) joiner.piece(TokenType::Text, bytes.substr(pos, start - pos));
      joiner.piece(run.type, bytes.substr(start, end - start));
      pos = end;
    }
    if (pos < bytes.size()) joiner.piece(TokenType::Text, bytes.substr(pos));
    return emptyType_;
  }

 protected:
  void applyFormat(int offset, int length, const KSyntaxHighlighting::Format& format) override {
    if (length > 0) runs_.push_back({offset, length, tokenTypeOf(format.textStyle())});
    else if (runs_.empty()) emptyType_ = tokenTypeOf(format.textStyle());
  }

 private:
  KSyntaxHighlighting::State state_;
  std::vector<Run> runs_;
  TokenType emptyType_ = TokenType::Text;
};

}  // namespace

Expected<void> tokenize(const Lexer& lexer, std::string_view text, TokenSink& sink) {
  std::string scratch;
  if (lexer.definition.empty()) {
    forEachLine(text, [&](std::string_view line, bool hasBreak) {
      const std::string_view valid = validUtf8(line, scratch);
      if (!valid.empty()) sink.token(TokenType::Text, valid);
      if (hasBreak) sink.token(TokenType::Text, "\n");
      return !sink.stopped();
    });
    return {};
  }
  const KSyntaxHighlighting::Definition def =
      repository().definitionForName(QString::fromStdString(lexer.definition));
  if (!def.isValid() || def.name().toStdString() != lexer.definition) {
    return unexpected("cannot load the syntax definition \"" + lexer.definition + "\"");
  }
  // The byte order mark is no part of the first line's text: the lexer sees
  // that line as it would without the mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) {
    sink.token(TokenType::Text, kByteOrderMark);
    text.remove_prefix(kByteOrderMark.size());
  }
  LineHighlighter highlighter;
  highlighter.setDefinition(def);
  Joiner joiner(sink);
  DecodedLine decoded;
  forEachLine(text, [&](std::string_view line, bool hasBreak) {
    if (line.size() > kMaxHighlightedLine) {
      // Too long to highlight, and too long to decode for nothing: the line
      // and its break go on as they stand where they are already valid
      // UTF-8 ending in LF, else as a corrected copy.
      std::string_view token = validUtf8(line, scratch);
      if (hasBreak) {
        if (token.data() == line.data() && line.data()[line.size()] == '\n') {
          token = std::string_view(line.data(), line.size() + 1);
        } else {
          if (token.data() == line.data()) scratch.assign(line);
          scratch.push_back('\n');
          token = scratch;
        }
      }
      sink.token(TokenType::Text, token);
      return !sink.stopped();
    }
    decodeLine(line, decoded);
    const TokenType emptyLineType = highlighter.line(decoded, joiner);
    if (hasBreak) joiner.lineBreak(emptyLineType);
    return !sink.stopped();
  });
  return {};
}

}  // namespace ostrel::highlight
