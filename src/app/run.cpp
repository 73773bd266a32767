#include "app/run.h"

#include <cstdio>

namespace morvex {

int run(int, char**) {
  std::fprintf(stderr, "morvex-desktop: not built yet\n");
  return 1;
}

}  // namespace morvex
