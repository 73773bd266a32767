// The MCP server of `morvex-desktop --mcp`: JSON-RPC 2.0, one JSON value
// per line on standard input, one reply line per request on standard
// output, four tools over one vault database.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.h"

namespace morvex {

// Serves requests until the input ends or a read fails. A line that is not
// UTF-8 or not JSON gets no reply; the next line is read.
void run_mcp_server(DbPtr db);
void run_mcp_server(DbPtr db, std::FILE* in, std::FILE* out);

// The reply line (without its line feed) for one input line, or nothing
// when the line gets no reply (invalid JSON, a notification).
std::optional<std::string> handle_mcp_line(Db& db, std::string_view line);

// A tool result that reports a failure to the client.
nlohmann::json mcp_tool_error(const std::string& message);

}  // namespace morvex
