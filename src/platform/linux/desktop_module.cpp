#include "platform/desktop_module.h"

#include <string>

#include "platform/side_module.h"
#include "util/diagnostics.h"

#ifndef MORVEX_DESKTOP_MODULE_NAME
#define MORVEX_DESKTOP_MODULE_NAME "morvex-desktop-ui.so"
#endif

namespace morvex {

int run_desktop_module(int argc, char** argv) {
  auto entry = side_module_symbol(MORVEX_DESKTOP_MODULE_NAME, kDesktopModuleEntry);
  if (!entry) {
    log_line("", "cannot load the desktop: " + entry.error());
    return 101;
  }
  using Entry = int (*)(int, char**);
  return reinterpret_cast<Entry>(*entry)(argc, argv);
}

}  // namespace morvex
