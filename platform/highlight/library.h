// Access to the KSyntaxHighlighting library, shared by the highlighter's parts.
#pragma once

#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/Theme>

#include "platform/highlight/token.h"

namespace ostrel::highlight {

// The library's repository of syntax definitions and themes, loaded on first use.
KSyntaxHighlighting::Repository& repository();

// The token type onto which one of the library's default text styles maps.
TokenType tokenTypeOf(KSyntaxHighlighting::Theme::TextStyle style);

}  // namespace ostrel::highlight
