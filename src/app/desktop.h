// The desktop mode: builds the generated context on its own thread, then
// runs the framework with the set-up and the command dispatcher.
#pragma once

namespace morvex {

// Does not return: the process ends with the application's exit code, or
// 101 after a fatal start-up error.
[[noreturn]] int run_desktop(int argc, char** argv);

}  // namespace morvex
