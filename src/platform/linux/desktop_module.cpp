#include "platform/desktop_module.h"

#include <dlfcn.h>

#include <string>

#include "platform/executable_path.h"
#include "util/diagnostics.h"

#ifndef MORVEX_DESKTOP_MODULE_NAME
#define MORVEX_DESKTOP_MODULE_NAME "morvex-desktop-ui.so"
#endif

namespace morvex {

int run_desktop_module(int argc, char** argv) {
  auto exe = current_executable_path();
  if (!exe) {
    log_line("", "cannot load the desktop: " + exe.error());
    return 101;
  }
  const std::string module = (exe->parent_path() / MORVEX_DESKTOP_MODULE_NAME).string();
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    log_line("", std::string("cannot load the desktop: ") + (why ? why : module));
    return 101;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kDesktopModuleEntry));
  if (!entry) {
    log_line("", "cannot load the desktop: " + module + " has no " + kDesktopModuleEntry);
    return 101;
  }
  return entry(argc, argv);
}

}  // namespace morvex
