// Failure texts for errors that the system reports.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The system's description of errno value `err` with its first letter in
// lower case, as failure texts carry it: "no such file or directory".
std::string systemCause(int err);

// A failed operation on a path: "OP PATH: CAUSE", the path as given
// ("open models/x/config.json: permission denied").
std::string pathError(std::string_view op, std::string_view path, int err);

}  // namespace ostrel
