#include <cstdio>

int main() {
  std::fputs("Usage: ostrel_search <query>[limit]\n", stderr);
  return 1;
}
