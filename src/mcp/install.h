// Registering our MCP server (this executable started with --mcp) with AI
// clients: the `morvex` entry in Cursor's and Claude Desktop's configuration
// files, Cursor's install link, and the command line for Claude Code.
//
// Called by the commands install_mcp_client, get_mcp_install_status and
// get_mcp_config. Everything runs on the caller's thread and takes no lock.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace morvex {

struct McpInstallStatus {
  bool cursor_configured = false;
  bool claude_desktop_configured = false;
  std::string cursor_path;
  std::string claude_desktop_path;
};

struct McpLaunchEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The answer of get_mcp_install_status / get_mcp_config as compact JSON,
// members in declared order.
std::string write_mcp_install_status(const McpInstallStatus& status);
std::string write_mcp_launch_entry(const McpLaunchEntry& entry);

// `client`: "cursor", "claude" or "claude-desktop", "claude-code" (exactly).
// Gives the message for the user, or the error text.
Result<std::string> install_client(std::string_view client);

Result<McpInstallStatus> mcp_install_status();
McpLaunchEntry mcp_config();

// Puts the server entry at /mcpServers/morvex, keeping the rest of the file.
// A file whose content the rewrite would lose is left untouched and the call
// fails, as is a file its user may not write. The file is replaced
// atomically, keeping its owner, group and permissions.
Status write_client_config(const std::filesystem::path& path);

// True when the file holds an object at /mcpServers/morvex.
bool is_server_configured(const std::filesystem::path& path);

// HOME, then USERPROFILE, each when set and valid UTF-8 (empty included);
// else the error "Could not resolve home directory".
Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> cursor_config_path();
Result<std::filesystem::path> claude_desktop_config_path();

// Cursor's link that opens its MCP install prompt for our entry.
std::string cursor_install_link(const std::string& executable);

// The line that registers the server with Claude Code, the executable's
// path between double quotes.
std::string claude_code_command(const std::string& executable);

// RFC 3986 percent-encoding: only A-Z a-z 0-9 - . _ ~ stay as they are.
std::string url_encode(std::string_view text);

// A path as UTF-8 text; broken sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvex
