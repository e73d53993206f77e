#include <csignal>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/embed/embed.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int status;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    status = ostrel::embed::run(args, ostrel::embed::modelSettings(ostrel::modelstore::kDefaultHubUrl), stdout, stderr);
  } catch (const std::bad_alloc&) {
    // Copying the arguments, the first step of preparing the text: run()
    // answers for every later step itself.
    std::fputs("Error creating tokenizer: cannot allocate memory\n", stderr);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
