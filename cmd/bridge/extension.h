// The extension of a file path, by which parse and dump choose a grammar.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::bridge {

// The part of the path's last component from its last dot to the end, dot
// included, lower-cased; empty when that component has no dot. Both "/" and
// "\" separate components. Looks only at the text, never at the file system.
std::string fileExtension(std::string_view path);

}  // namespace ostrel::bridge
