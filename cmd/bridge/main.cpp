#include <cstdio>

int main() {
  std::fputs("Usage: ostrel_bridge <command> <args...>\nCommands: highlight, parse, dump\n", stdout);
  return 1;
}
