#include "app/run.h"

#include "app/desktop.h"
#include "mcp/mcp_mode.h"

namespace morvex {

int run(int argc, char** argv) {
  if (wants_mcp_mode(argc, argv)) return run_mcp_mode();
  return run_desktop(argc, argv);
}

}  // namespace morvex
