// The executable's own start routine. The desktop half (GTK, WebKit and
// the rest of the GUI stack) lives in a module loaded only when the
// desktop mode is chosen, so the MCP mode and the extraction helper start
// without loading it.
#include "app/run.h"

#include "mcp/mcp_mode.h"
#include "platform/desktop_module.h"

namespace morvex {

int run(int argc, char** argv) {
  if (wants_mcp_mode(argc, argv)) return run_mcp_mode();
  return run_desktop_module(argc, argv);
}

}  // namespace morvex
