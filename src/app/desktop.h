// The desktop mode: window, tray, indexer and the commands of the page.
#pragma once

namespace morvex {

// Runs the desktop application; gives the process's exit code.
int run_desktop(int argc, char** argv);

}  // namespace morvex
