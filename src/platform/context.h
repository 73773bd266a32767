// The value the desktop framework is started with: the built-in
// configuration, the embedded web assets and the window permissions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace morvex {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Compressed asset bytes by absolute path ("/index.html").
using AssetMap = std::map<std::string, std::string_view, std::less<>>;

struct ScriptHashes {
  std::vector<std::string> global;                               // "'sha256-...'"
  std::map<std::string, std::vector<std::string>> inline_by_page;  // by asset path
};

struct CommandGrant {
  bool local = true;                         // only pages of our own origin
  std::vector<std::string> window_patterns;  // globs over window labels
};

struct UrlScope {
  std::vector<std::string> allow;  // glob patterns over whole URLs
  std::vector<std::string> deny;
};

struct CommandPermissions {
  // "plugin:<group>|<command>" -> grants
  std::map<std::string, std::vector<CommandGrant>, std::less<>> commands;
  std::map<std::string, UrlScope, std::less<>> global_scopes;  // by plugin
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // plugin name -> its configuration
  PackageInfo package;
  Icon default_window_icon;
  AssetMap assets;
  ScriptHashes script_hashes;
  CommandPermissions permissions;
};

}  // namespace morvex
