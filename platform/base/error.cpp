/*
 * Turns errno values into failure texts: systemCause lower-cases the system message's first
 * letter, and pathError prefixes an operation and path.
 */
#include "platform/base/error.h"

#include <cstring>

namespace ostrel {

std::string systemCause(int err) {
  std::string cause = std::strerror(err);
  // Only an ASCII capital is lowered; any other first character stays as it is.
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return cause;
}

std::string pathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(1, ' ').append(path).append(": ").append(systemCause(err));
  return text;
}

}  // namespace ostrel
