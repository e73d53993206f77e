// ostrel_search <query> [limit]: one web search, printed as a line of JSON.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "cmd/search/search.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out, err;
  int status;
  try {
    status = ostrel::search::run(argc, argv, out, err);
  } catch (const std::bad_alloc&) {  // not even the error line could be made
    std::fputs(ostrel::search::kUnavailableLine, stderr);
    return 1;
  }
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return status;
}
