#include <cstring>
#include <string>

#include "cmd/bridge/commands.h"

namespace ostrel::bridge {

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  if (argc < 2) {
    std::fputs("Usage: ostrel_bridge <command> <args...>\nCommands: highlight, parse, dump\n", out);
    return 1;
  }
  const std::string command = argv[1];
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
    std::fprintf(out, "Unknown command: %s\n", command.c_str());
    return 1;
  }
  if (argc < 3) {
    std::fputs(usage, out);
    return 1;
  }
  const std::string path = argv[2];
  Error e;
  if (command == "dump") {
    e = dump(path, out);
  } else if (command == "parse") {
    e = parse(path, out);
  } else {
    e = highlight(path, argc >= 4 ? argv[3] : "monokai", argc >= 5 ? argv[4] : "", out);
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
