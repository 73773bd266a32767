// Diagnostics: one line each on standard error with a bracketed prefix
// such as "[indexer] ". Standard output belongs to MCP.
#pragma once

#include <string_view>

namespace morvex {

void log_line(std::string_view prefix, std::string_view text);

}  // namespace morvex
