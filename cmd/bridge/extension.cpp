/*
 * Scans the path backward: a separator met first means no extension, and the first dot met starts
 * it, so "a/B.TAR.Gz" gives ".gz".
 */
#include "cmd/bridge/extension.h"

#include "platform/text/text.h"

namespace ostrel::bridge {

std::string fileExtension(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return text::lowerCase(path.substr(i));
  }
  return {};
}

}  // namespace ostrel::bridge
