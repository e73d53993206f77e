#include "cmd/bridge/commands.h"

namespace ostrel::bridge {

Error dump(const std::string&, std::FILE*) { return "not built yet"; }

}  // namespace ostrel::bridge
