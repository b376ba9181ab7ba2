#include <cstdio>

int main() {
  std::printf("tavrin-desktop %s\n", TAVRIN_VERSION);
  return 0;
}
