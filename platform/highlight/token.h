// Token types: a hierarchy of category, sub-category and type, plus the
// plain-text, error and background types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::highlight {

enum class TokenType : std::uint8_t {
  Background,  // a style's default colours
  Text,        // plain text
  Error,
  Other,
  Keyword,
  KeywordControlFlow,
  KeywordType,
  KeywordNamespace,
  Name,
  NameFunction,
  NameVariable,
  NameBuiltin,
  NameExtension,
  NameConstant,
  NameAttribute,
  Operator,
  Literal,
  LiteralString,
  LiteralStringChar,
  LiteralStringEscape,
  LiteralStringVerbatim,
  LiteralStringSpecial,
  LiteralNumber,
  LiteralNumberInteger,
  LiteralNumberFloat,
  LiteralNumberHex,
  Comment,
  CommentPreproc,
  CommentDoc,
  CommentAnnotation,
  CommentVariable,
  CommentRegionMarker,
  CommentInformation,
  CommentWarning,
  CommentAlert,
};

inline constexpr std::size_t kTokenTypeCount = static_cast<std::size_t>(TokenType::CommentAlert) + 1;

// The dotted name, e.g. "Literal.String.Char"; "Text", "Error", "Background".
std::string_view tokenTypeName(TokenType type);

// The type one level up (Literal.String.Char -> Literal.String -> Literal),
// or the type itself for a category and for Text, Error and Background.
TokenType tokenTypeParent(TokenType type);

}  // namespace ostrel::highlight
