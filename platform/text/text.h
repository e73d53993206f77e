// Text helpers shared by the programs' parts.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::text {

// Lower-cases `s` by the Unicode simple case mapping (one character to one
// character: "\u212A" KELVIN SIGN to "k", "\u0130" to "i"); bytes that are
// not valid UTF-8 are kept as they are.
std::string lowerCase(std::string_view s);

}  // namespace ostrel::text
