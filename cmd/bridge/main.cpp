#include <csignal>
#include <cstdio>

#include "cmd/bridge/commands.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the run: writes simply fail.
  std::signal(SIGPIPE, SIG_IGN);
  int status = ostrel::bridge::run(argc, argv, stdout, stderr);
  std::fflush(stdout);
  return status;
}
