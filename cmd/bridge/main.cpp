#include <csignal>
#include <cstdio>

#include "cmd/bridge/commands.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the run: writes simply fail.
  std::signal(SIGPIPE, SIG_IGN);
  // One command runs per process: its parser and syntax tree are left to the
  // end of the process, which frees them at no cost, while releasing a large
  // tree node by node costs some 5% of the run.
  int status = ostrel::bridge::run(argc, argv, stdout, stderr, ostrel::bridge::Teardown::leaveToExit);
  std::fflush(stdout);
  return status;
}
