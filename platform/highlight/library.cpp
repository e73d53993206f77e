#include "platform/highlight/library.h"

#include <array>
#include <cstdlib>

namespace ostrel::highlight {
namespace {

// The library also loads definitions and themes from the user's and the
// system's data directories, which would let files outside the program add
// or replace lexers and styles. Pointing those directories at a path that
// can hold no directory leaves only the set built into the library.
bool hideDataDirectories() {
  ::setenv("XDG_DATA_HOME", "/dev/null", 1);
  ::setenv("XDG_DATA_DIRS", "/dev/null", 1);
  return true;
}

}  // namespace

KSyntaxHighlighting::Repository& repository() {
  [[maybe_unused]] static const bool hidden = hideDataDirectories();
  static KSyntaxHighlighting::Repository repo;
  return repo;
}

TokenType tokenTypeOf(KSyntaxHighlighting::Theme::TextStyle style) {
  using T = TokenType;
  using S = KSyntaxHighlighting::Theme;
  static constexpr std::array<T, S::Others + 1> kMap = [] {
    std::array<T, S::Others + 1> m{};
    m[S::Normal] = T::Text;
    m[S::Keyword] = T::Keyword;
    m[S::Function] = T::NameFunction;
    m[S::Variable] = T::NameVariable;
    m[S::ControlFlow] = T::KeywordControlFlow;
    m[S::Operator] = T::Operator;
    m[S::BuiltIn] = T::NameBuiltin;
    m[S::Extension] = T::NameExtension;
    m[S::Preprocessor] = T::CommentPreproc;
    m[S::Attribute] = T::NameAttribute;
    m[S::Char] = T::LiteralStringChar;
    m[S::SpecialChar] = T::LiteralStringEscape;
    m[S::String] = T::LiteralString;
    m[S::VerbatimString] = T::LiteralStringVerbatim;
    m[S::SpecialString] = T::LiteralStringSpecial;
    m[S::Import] = T::KeywordNamespace;
    m[S::DataType] = T::KeywordType;
    m[S::DecVal] = T::LiteralNumberInteger;
    m[S::BaseN] = T::LiteralNumberHex;
    m[S::Float] = T::LiteralNumberFloat;
    m[S::Constant] = T::NameConstant;
    m[S::Comment] = T::Comment;
    m[S::Documentation] = T::CommentDoc;
    m[S::Annotation] = T::CommentAnnotation;
    m[S::CommentVar] = T::CommentVariable;
    m[S::RegionMarker] = T::CommentRegionMarker;
    m[S::Information] = T::CommentInformation;
    m[S::Warning] = T::CommentWarning;
    m[S::Alert] = T::CommentAlert;
    m[S::Error] = T::Error;
    m[S::Others] = T::Other;
    return m;
  }();
  const auto i = static_cast<std::size_t>(style);
  return i < kMap.size() ? kMap[i] : T::Text;
}

}  // namespace ostrel::highlight
