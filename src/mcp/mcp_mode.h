// The `--mcp` mode of the executable: chooses the vault database and
// serves MCP on standard input and output.
#pragma once

namespace morvex {

// True when an argument (the program's own path included) is exactly "--mcp".
bool wants_mcp_mode(int argc, char** argv);

// Opens meta.db (twice at most), switches to the active user's database
// when there is one, and serves until standard input ends. Gives the exit
// code: 0, or 101 when meta.db, or the user's existing database, cannot
// be opened.
int run_mcp_mode();

}  // namespace morvex
