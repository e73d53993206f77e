// The commands of ostrel_bridge. Each writes its result to `out`, or fails
// with the error's message text having written nothing.
#pragma once

#include <cstdio>
#include <string>

#include "platform/base/expected.h"

namespace ostrel::bridge {

// What parse and dump do with the parser and the syntax tree they built once
// their output is written.
enum class Teardown {
  release,      // free them before returning
  leaveToExit,  // leave them to the end of the process (Syntax::leaveToExit)
};

Expected<void> parse(const std::string& path, std::FILE* out, Teardown teardown = Teardown::release);
Expected<void> dump(const std::string& path, std::FILE* out, Teardown teardown = Teardown::release);
Expected<void> highlight(const std::string& path, const std::string& style, const std::string& lexer,
                         std::FILE* out);

// The whole program: dispatches `args` (args[0] is the program's path) and
// returns the exit status. Usage texts go to `out`, error lines to `err`.
// Running out of memory in our own code is the command's error "out of
// memory". `teardown` goes to parse and dump.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, Teardown teardown = Teardown::release);

// Ends the process as the failure of the running command: its error line
// with the text "out of memory" on standard error, status 1, and whatever is
// still buffered for standard output dropped. For allocations that cannot be
// failed back to their caller: those inside the tree-sitter runtime and the
// highlighting library, which have no way to recover from one.
[[noreturn]] void outOfMemory();

}  // namespace ostrel::bridge
