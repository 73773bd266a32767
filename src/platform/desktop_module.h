// Loads the desktop module that sits next to the executable and runs the
// desktop mode from it.
#pragma once

namespace morvex {

inline constexpr const char* kDesktopModuleEntry = "morvex_desktop_main";

// Gives the desktop mode's exit code, or 101 after a line on standard
// error when the module cannot be loaded.
int run_desktop_module(int argc, char** argv);

}  // namespace morvex
