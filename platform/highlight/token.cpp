/*
 * Maps each TokenType to its dotted name and its parent through one table indexed by the enum's
 * value, so the table rows must stay in the enumerators' declaration order. A new enumerator needs
 * a row at the same position. Categories, Text, Error, Other and Background list themselves as
 * parent, so repeated tokenTypeParent calls stop at a fixed point.
 */
#include "platform/highlight/token.h"

#include <array>

namespace ostrel::highlight {
namespace {

struct TypeInfo {
  std::string_view name;
  TokenType parent;
};

using T = TokenType;
constexpr std::array<TypeInfo, kTokenTypeCount> kTypes{{
    {"Background", T::Background},
    {"Text", T::Text},
    {"Error", T::Error},
    {"Other", T::Other},
    {"Keyword", T::Keyword},
    {"Keyword.ControlFlow", T::Keyword},
    {"Keyword.Type", T::Keyword},
    {"Keyword.Namespace", T::Keyword},
    {"Name", T::Name},
    {"Name.Function", T::Name},
    {"Name.Variable", T::Name},
    {"Name.Builtin", T::Name},
    {"Name.Extension", T::Name},
    {"Name.Constant", T::Name},
    {"Name.Attribute", T::Name},
    {"Operator", T::Operator},
    {"Literal", T::Literal},
    {"Literal.String", T::Literal},
    {"Literal.String.Char", T::LiteralString},
    {"Literal.String.Escape", T::LiteralString},
    {"Literal.String.Verbatim", T::LiteralString},
    {"Literal.String.Special", T::LiteralString},
    {"Literal.Number", T::Literal},
    {"Literal.Number.Integer", T::LiteralNumber},
    {"Literal.Number.Float", T::LiteralNumber},
    {"Literal.Number.Hex", T::LiteralNumber},
    {"Comment", T::Comment},
    {"Comment.Preproc", T::Comment},
    {"Comment.Doc", T::Comment},
    {"Comment.Annotation", T::Comment},
    {"Comment.Variable", T::Comment},
    {"Comment.RegionMarker", T::Comment},
    {"Comment.Information", T::Comment},
    {"Comment.Warning", T::Comment},
    {"Comment.Alert", T::Comment},
}};

}  // namespace

// The index is not checked, so the type must be one of the declared enumerators.
std::string_view tokenTypeName(TokenType type) { return kTypes[static_cast<std::size_t>(type)].name; }

TokenType tokenTypeParent(TokenType type) { return kTypes[static_cast<std::size_t>(type)].parent; }

}  // namespace ostrel::highlight
