#include "cmd/bridge/commands.h"

namespace ostrel::bridge {

Error highlight(const std::string&, const std::string&, const std::string&, std::FILE*) {
  return "highlighting is not built yet";
}

}  // namespace ostrel::bridge
