#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "cmd/bridge/commands.h"

namespace ostrel::bridge {
namespace {

// The error line prefix of the running command, for outOfMemory().
const char* runningPrefix = "";

void writeAll(int fd, const char* s) {
  for (std::size_t n = std::strlen(s); n > 0;) {
    const ssize_t k = ::write(fd, s, n);
    if (k <= 0) return;
    s += k;
    n -= static_cast<std::size_t>(k);
  }
}

}  // namespace

void outOfMemory() {
  // Nothing here may allocate.
  writeAll(2, runningPrefix);
  writeAll(2, "out of memory\n");
  ::_exit(1);
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, Teardown teardown) {
  if (argc < 2) {
    std::fputs("Usage: ostrel_bridge <command> <args...>\nCommands: highlight, parse, dump\n", out);
    return 1;
  }
  const std::string_view command = argv[1];
  const char* usage;
  const char* prefix;
  if (command == "dump") {
    usage = "Usage: ostrel_bridge dump <file_path>\n";
    prefix = "Error: ";
  } else if (command == "parse") {
    usage = "Usage: ostrel_bridge parse <file_path>\n";
    prefix = "Error parsing file: ";
  } else if (command == "highlight") {
    usage = "Usage: ostrel_bridge highlight <file_path> [style] [lexer]\n";
    prefix = "Error highlighting file: ";
  } else {
    std::fprintf(out, "Unknown command: %s\n", argv[1]);
    return 1;
  }
  if (argc < 3) {
    std::fputs(usage, out);
    return 1;
  }
  runningPrefix = prefix;
  Error e;
  try {
    const std::string path = argv[2];
    if (command == "dump") {
      e = dump(path, out, teardown);
    } else if (command == "parse") {
      e = parse(path, out, teardown);
    } else {
      e = highlight(path, argc >= 4 ? argv[3] : "monokai", argc >= 5 ? argv[4] : "", out);
    }
  } catch (const std::bad_alloc&) {
    e = "out of memory";
  }
  if (e) {
    std::fputs(prefix, err);
    std::fwrite(e->data(), 1, e->size(), err);
    std::fputc('\n', err);
    return 1;
  }
  return 0;
}

}  // namespace ostrel::bridge
