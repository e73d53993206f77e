// Programs and functions run in child processes, with their exit status and
// all they wrote captured.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

// How a child process ended and what it wrote.
struct Finished {
  int status = -1;  // its exit status, or 128 + the number of the signal that ended it
  std::string out;  // standard output (with Stdout::readerLeaves, what the reader took)
  std::string err;  // standard error
};

// Where a child's standard output goes.
enum class Stdout {
  captured,      // all of it into Finished::out
  closed,        // nowhere: descriptor 1 is closed when the program starts
  readerLeaves,  // a pipe whose reader closes it after Launch::readerTakes bytes
};

// How runProgram starts a program. Anything left as it is comes from this
// process; standard input is empty unless `in` says otherwise.
struct Launch {
  // Changes to this process's environment: a value sets the variable, no
  // value removes it.
  std::map<std::string, std::optional<std::string>> env{};
  std::string cwd{};  // working directory; empty: this process's
  std::string in{};   // the bytes on standard input
  Stdout out = Stdout::captured;
  std::size_t readerTakes = 0;     // for Stdout::readerLeaves
  std::uint64_t addressSpace = 0;  // the most bytes the program may map; 0: no limit
};

// Runs the program argv[0] (a path, or a name looked up in PATH) with the
// arguments argv[1], ... and waits for it to end. A program that cannot be
// started ends with status 127 and the reason on standard error.
Finished runProgram(const std::vector<std::string>& argv, const Launch& launch = {});

// Runs `body` in a forked copy of this process and waits for it; the child
// exits with the status `body` returns, without running this process's exit
// handlers. An exception that escapes `body` is written to standard error and
// ends the child with status 125. With `moreAddressSpace` > 0 the child may
// map only that many bytes beyond what this process maps now (the soft limit
// of limitAddressSpace; status 126 when it cannot be set). Other threads
// of this process (a LocalServer's) go on serving the child from here.
Finished runInChild(const std::function<int()>& body, std::uint64_t moreAddressSpace = 0);

// Limits this process's address space to what it maps now plus `more` bytes,
// so that allocations beyond fail; false when it cannot. Only the soft limit
// is set: setrlimit may lift it again. For a child process only.
bool limitAddressSpace(std::uint64_t more);

}  // namespace ostrel::testing
