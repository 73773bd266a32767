#pragma once

namespace morvex {

// Chooses the mode from the command line and runs it; returns the exit code.
int run(int argc, char** argv);

}  // namespace morvex
