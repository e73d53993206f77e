// Texts inside the model store's failure texts.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::modelstore {

// `s` between double quotes, as Go's %#v prints a text: a backslash before
// each double quote and backslash, printable characters as they are, \a \b
// \f \n \r \t \v, other control characters and bytes that are not UTF-8 as
// \xHH, other characters that cannot be printed as \uHHHH or \UHHHHHHHH.
std::string quote(std::string_view s);

}  // namespace ostrel::modelstore
