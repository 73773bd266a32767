#include "app/desktop.h"

#include "util/diagnostics.h"

namespace morvex {

int run_desktop(int, char**) {
  log_line("", "morvex-desktop: the desktop window is not available yet; start with --mcp");
  return 1;
}

}  // namespace morvex
