/*
 * Dispatches ostrel_bridge's commands. run checks the command name and argument count, records the
 * command's error prefix, runs the command with std::bad_alloc turned into an "out of memory"
 * error, and writes the prefix and message to err on failure. outOfMemory reads that same prefix,
 * so it reports under whichever command is running.
 */
#include <unistd.h>

#include <new>
#include <string>

#include "cmd/bridge/commands.h"
#include "platform/file/file.h"

namespace ostrel::bridge {
namespace {

// The error line prefix of the running command, for outOfMemory().
const char* runningPrefix = "";

}  // namespace

// _exit ends the process without flushing stdio buffers or running destructors, which is how
// pending standard output gets dropped.
void outOfMemory() {
  // Nothing here may allocate; a failed write leaves nothing else to do.
  (void)file::writeAll(2, runningPrefix);
  (void)file::writeAll(2, "out of memory\n");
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
  // Set before the command runs, so an allocation failure inside it that reaches outOfMemory
  // carries this command's prefix; before this point the prefix is empty.
  runningPrefix = prefix;
  Expected<void> done;
  try {
    const std::string path = argv[2];
    if (command == "dump") {
      done = dump(path, out, teardown);
    } else if (command == "parse") {
      done = parse(path, out, teardown);
    } else {
      done = highlight(path, argc >= 4 ? argv[3] : "monokai", argc >= 5 ? argv[4] : "", out);
    }
  } catch (const std::bad_alloc&) {
    done = unexpected("out of memory");
  }
  if (!done) {
    std::fputs(prefix, err);
    std::fwrite(done.error().data(), 1, done.error().size(), err);
    std::fputc('\n', err);
    return 1;
  }
  return 0;
}

}  // namespace ostrel::bridge
