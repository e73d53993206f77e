// ostrel_search <query> [limit]: one web search, printed as a line of JSON.
#include <csignal>
#include <cstdio>
#include <string>

#include "cmd/search/search.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out, err;
  int status = ostrel::search::run(argc, argv, out, err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return status;
}
