#include <cstdio>

int main() {
  std::fputs("Usage: ostrel_embed <text_to_embed>\n", stderr);
  return 1;
}
