#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/embed/embed.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ostrel::embed::run(args, ostrel::embed::modelSettings(ostrel::encoder::kDefaultHubUrl), stdout, stderr);
  std::fflush(stdout);
  return status;
}
