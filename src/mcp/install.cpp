#include "mcp/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <system_error>

#include "platform/app_launcher.h"
#include "platform/executable_path.h"
#include "platform/url_opener.h"
#include "util/env.h"
#include "util/json_nesting.h"
#include "util/os_error.h"
#include "util/unicode_text.h"
#include "util/utf8_text.h"

namespace morvex {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUnknownClientText = "Unknown client. Use cursor, claude, or claude-code.";
constexpr const char* kNoHomeText = "Could not resolve home directory";
constexpr const char* kFallbackCommand = "morvex-desktop";
constexpr const char* kServerName = "morvex";
constexpr const char* kCursorLinkBase = "cursor://anysphere.cursor-deeplink/mcp/install";

// Where Claude Desktop reads its configuration on each platform.
#ifdef _WIN32
constexpr const char* kClaudeDesktopConfig = "AppData/Roaming/Claude/claude_desktop_config.json";
#else
constexpr const char* kClaudeDesktopConfig = ".config/Claude/claude_desktop_config.json";
#endif

Result<std::string> executable_text() {
  auto exe = current_executable_path();
  if (!exe) return std::move(exe).take_error();
  return path_text(*exe);
}

std::string executable_text_or_fallback() {
  auto exe = executable_text();
  return exe ? *exe : std::string(kFallbackCommand);
}

json server_entry(const std::string& command) {
  json entry = json::object();
  entry["args"] = json::array({"--mcp"});
  entry["command"] = command;
  return entry;
}

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return make_error(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return text;
}

bool is_json_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The reader's message without its "[json.exception...] " tag.
std::string reader_message(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

Error left_unchanged(const fs::path& path, const std::string& why) {
  return make_error("Could not add Morvex to " + path_text(path) + ": " + why +
                    ". The file was left unchanged; fix or remove it and try again.");
}

// Writing through a symlink must update its target, not replace the link.
fs::path resolve_symlinks(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) break;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool pwrite_all(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// For a file that may be written but whose folder may not. The bytes past
// the old end go first, so a full disk or a size limit fails before any
// old byte is overwritten; a later failure puts the old bytes back where
// they were, which needs no new space.
Status write_in_place(const fs::path& target, std::string_view text, std::string_view old_text) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  const size_t kept = std::min(text.size(), old_text.size());
  int error = 0;
  if (text.size() > old_text.size() &&
      !pwrite_all(fd, text.substr(old_text.size()), static_cast<off_t>(old_text.size()))) {
    error = errno;
  }
  if (error == 0 && !pwrite_all(fd, text.substr(0, kept), 0)) error = errno;
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error != 0) {
    (void)pwrite_all(fd, old_text.substr(0, kept), 0);
    (void)::ftruncate(fd, static_cast<off_t>(old_text.size()));
    (void)::fsync(fd);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return make_error(os_error_text(error));
  return {};
}

// The folder refuses new entries (or renames over this file) while the
// file itself may still be writable.
bool folder_refuses(int error) { return error == EACCES || error == EPERM; }

// Writes a temporary file beside the target and renames it over, so the
// client never sees a half-written configuration. `old` keeps the old
// file's permissions, owner and group; a new file gets the usual 0666 minus
// the umask. When the folder refuses the temporary file or the rename, an
// existing file is written in place instead.
Status replace_file(const fs::path& target, std::string_view text, const struct stat* old,
                    std::string_view old_text) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".morvex-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      const int error = errno;
      if (old != nullptr && folder_refuses(error)) return write_in_place(target, text, old_text);
      return make_error(os_error_text(error));
    }
  }
  if (fd < 0) return make_error(os_error_text(EEXIST));

  int error = 0;
  bool renaming = false;
  if (old != nullptr) {
    // The rename would hand the file to us; keep its owner and group. Where
    // we may not give them back, the file is written in place, which keeps
    // them.
    struct stat made {};
    if (::fstat(fd, &made) != 0) {
      error = errno;
    } else if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
               ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return write_in_place(target, text, old_text);
    }
  }
  // After the change of owner, which may clear the set-id bits.
  if (error == 0 && old != nullptr && ::fchmod(fd, old->st_mode & 07777) != 0) error = errno;
  if (error == 0 && !write_all(fd, text)) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    renaming = true;
    if (::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    if (renaming && old != nullptr && folder_refuses(error)) return write_in_place(target, text, old_text);
    return make_error(os_error_text(error));
  }
  // Make the rename itself durable; a failure here loses nothing.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// `old_text` receives the file's content as read.
Result<json> read_client_config(const fs::path& path, struct stat* old, bool* exists, std::string* old_text) {
  *exists = ::stat(path.c_str(), old) == 0;
  if (!*exists) return json::object();
  auto text = read_whole_file(path);
  if (!text) return std::move(text).take_error();
  *old_text = *text;
  if (is_json_blank(*text)) return json::object();
  if (!json_nesting_within(*text)) {
    return left_unchanged(path, "it nests arrays and objects more than " + std::to_string(kMaxJsonNesting) +
                                    " levels deep");
  }
  json document;
  try {
    document = json::parse(*text);
  } catch (const json::exception& e) {
    return left_unchanged(path, "it is not valid JSON (" + reader_message(e) + ")");
  }
  if (document.is_null()) return json::object();
  if (!document.is_object()) return left_unchanged(path, "it does not hold a JSON object");
  return document;
}

}  // namespace

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string cursor_install_link(const std::string& executable) {
  const std::string entry = server_entry(executable).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string base64(4 * ((entry.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                               reinterpret_cast<const unsigned char*>(entry.data()),
                               static_cast<int>(entry.size()));
  base64.resize(static_cast<size_t>(length));
  return std::string(kCursorLinkBase) + "?name=" + url_encode(kServerName) +
         "&config=" + url_encode(base64);
}

std::string claude_code_command(const std::string& executable) {
  // Inside double quotes a POSIX shell still expands $, ` and \; escape
  // them so the line registers the path as it is.
  std::string quoted;
  for (char c : executable) {
#ifndef _WIN32
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted.push_back('\\');
#endif
    quoted.push_back(c);
  }
  return "claude mcp add morvex -- \"" + quoted + "\" --mcp";
}

Result<fs::path> home_dir() {
  auto home = user_home_dir();
  if (!home) return make_error(kNoHomeText);
  return std::move(*home);
}

Result<fs::path> cursor_config_path() {
  auto home = home_dir();
  if (!home) return home;
  return *home / ".cursor" / "mcp.json";
}

Result<fs::path> claude_desktop_config_path() {
  auto home = home_dir();
  if (!home) return home;
  return *home / kClaudeDesktopConfig;
}

Status write_client_config(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec));
  }
  const fs::path target = resolve_symlinks(path);

  struct stat old {};
  bool exists = false;
  std::string old_text;
  auto document = read_client_config(target, &old, &exists, &old_text);
  if (!document) return std::move(document).take_error();
  // The rename would replace a file that its user may not write.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return left_unchanged(path, os_error_text(errno));
  }

  json& servers = (*document)["mcpServers"];
  if (servers.is_null()) servers = json::object();
  if (!servers.is_object()) return left_unchanged(path, "its \"mcpServers\" member is not an object");
  servers[kServerName] = server_entry(executable_text_or_fallback());

  const std::string text = document->dump(2, ' ', false, json::error_handler_t::replace);
  return replace_file(target, text, exists ? &old : nullptr, old_text);
}

bool is_server_configured(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return false;
  try {
    const json document = json::parse(*text);
    const json::json_pointer pointer("/mcpServers/morvex");
    return document.contains(pointer) && document.at(pointer).is_object();
  } catch (const json::exception&) {
    return false;
  }
}

Result<std::string> install_client(std::string_view client) {
  if (client == "cursor") {
    auto path = cursor_config_path();
    if (!path) return std::move(path).take_error();
    if (auto written = write_client_config(*path); !written) return std::move(written).take_error();
    auto exe = executable_text();
    if (!exe) return exe;
    // Whether Cursor is there to take the link is not knowable; go on.
    (void)url_opener().open_url(cursor_install_link(*exe));
    return "Morvex MCP ready (" + path_text(*path) +
           ").\nCursor should open the MCP install prompt — click Install / Enable Morvex, "
           "then ask: \"Search my Morvex vault\".";
  }
  if (client == "claude" || client == "claude-desktop") {
    auto path = claude_desktop_config_path();
    if (!path) return std::move(path).take_error();
    if (auto written = write_client_config(*path); !written) return std::move(written).take_error();
    const std::string written = "Morvex MCP added to " + path_text(*path) + ".\n";
    auto launched = app_launcher().launch_app("Claude");
    if (!launched) {
      return written + "Claude Desktop could not be started (" + launched.error() +
             ") — open it yourself; it reads the new entry when it starts.";
    }
    if (*launched == AppLaunch::kNotInstalled) {
      return written + "Claude Desktop was not found on this computer — install it, and it will pick up "
                       "Morvex when it starts.";
    }
    return written + "Claude Desktop opened — fully quit and reopen Claude if the server does not appear.";
  }
  if (client == "claude-code") {
    auto exe = executable_text();
    if (!exe) return exe;
    return "Run this in your terminal, then restart Claude Code:\n\n" + claude_code_command(*exe) +
           "\n\nThis connects Claude Code to your local vault on this computer (not the cloud MCP).";
  }
  return make_error(kUnknownClientText);
}

Result<McpInstallStatus> mcp_install_status() {
  auto cursor = cursor_config_path();
  if (!cursor) return std::move(cursor).take_error();
  auto claude = claude_desktop_config_path();
  if (!claude) return std::move(claude).take_error();
  McpInstallStatus status;
  status.cursor_configured = is_server_configured(*cursor);
  status.claude_desktop_configured = is_server_configured(*claude);
  status.cursor_path = path_text(*cursor);
  status.claude_desktop_path = path_text(*claude);
  return status;
}

McpLaunchEntry mcp_config() {
  return McpLaunchEntry{executable_text_or_fallback(), {"--mcp"}, {}};
}

std::string write_mcp_install_status(const McpInstallStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cursor_configured"] = status.cursor_configured;
  out["claude_desktop_configured"] = status.claude_desktop_configured;
  out["cursor_path"] = status.cursor_path;
  out["claude_desktop_path"] = status.claude_desktop_path;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_mcp_launch_entry(const McpLaunchEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = entry.command;
  out["args"] = entry.args;
  out["env"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : entry.env) out["env"][key] = value;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morvex
