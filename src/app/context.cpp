#include "app/context.h"

#include <charconv>
#include <stdexcept>

#include "app/embedded.h"

namespace morvex {
namespace {

using nlohmann::json;

const std::string_view& file_of(const std::map<std::string, std::string_view>& config,
                                const std::string& name) {
  auto it = config.find(name);
  if (it == config.end()) throw std::runtime_error("missing configuration file " + name);
  return it->second;
}

json parse_json(const std::map<std::string, std::string_view>& config, const std::string& name) {
  std::string_view text = file_of(config, name);
  return json::parse(text.begin(), text.end());
}

// Adds the commands of a permission set (and of the sets it names) to `out`.
void resolve_set(const json& sets, const std::string& name, const CommandGrant& grant,
                 CommandPermissions& out, int depth) {
  if (depth > 8) throw std::runtime_error("permission sets nest too deeply at " + name);
  auto it = sets.find(name);
  if (it == sets.end()) throw std::runtime_error("unknown permission " + name);
  const json& set = *it;
  if (set.contains("permissions")) {
    for (const auto& inner : set.at("permissions")) {
      resolve_set(sets, inner.get<std::string>(), grant, out, depth + 1);
    }
  }
  if (set.contains("commands")) {
    std::string group = set.at("group").get<std::string>();
    for (const auto& command : set.at("commands")) {
      out.commands["plugin:" + group + "|" + command.get<std::string>()].push_back(grant);
    }
  }
  if (set.contains("scope")) {
    std::string group = set.at("group").get<std::string>();
    UrlScope& scope = out.global_scopes[group];
    for (const auto& allow : set.at("scope").at("allow")) {
      scope.allow.push_back(allow.at("url").get<std::string>());
    }
    for (const auto& deny : set.at("scope").at("deny")) {
      scope.deny.push_back(deny.at("url").get<std::string>());
    }
  }
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::runtime_error("invalid version " + std::string(text));
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // No leading zeros, as semantic versions require.
    if (ec != std::errc() || (next - p > 1 && *p == '0')) {
      throw std::runtime_error("invalid version " + std::string(text));
    }
    p = next;
  }
  if (p != end) throw std::runtime_error("invalid version " + std::string(text));
  return v;
}

AssetMap embedded_asset_map() {
  AssetMap out;
  for (const auto& file : embedded::assets()) {
    out.emplace(file.path,
                std::string_view(reinterpret_cast<const char*>(file.bytes.data), file.bytes.size));
  }
  return out;
}

ScriptHashes embedded_script_hashes() {
  ScriptHashes out;
  out.global = embedded::global_script_hashes();
  for (auto& [page, hashes] : embedded::inline_script_hashes()) out.inline_by_page[page] = hashes;
  return out;
}

GeneratedContext generate_context(AssetMap assets, ScriptHashes hashes) {
  std::map<std::string, std::string_view> config;
  for (const auto& file : embedded::config()) {
    config.emplace(file.path,
                   std::string_view(reinterpret_cast<const char*>(file.bytes.data), file.bytes.size));
  }
  return generate_context_from(config, std::move(assets), std::move(hashes));
}

GeneratedContext generate_context_from(const std::map<std::string, std::string_view>& config,
                                       AssetMap assets, ScriptHashes hashes) {
  GeneratedContext ctx;
  json app = parse_json(config, "app.json");
  ctx.product_name = app.at("productName").get<std::string>();
  ctx.version = app.at("version").get<std::string>();
  ctx.identifier = app.at("identifier").get<std::string>();
  ctx.dev_url = app.at("build").at("devUrl").get<std::string>();
  if (!ctx.dev_url.starts_with("http://") && !ctx.dev_url.starts_with("https://")) {
    throw std::runtime_error("invalid development server address " + ctx.dev_url);
  }
  ctx.frontend_dist = app.at("build").at("frontendDist").get<std::string>();
  for (const auto& w : app.at("app").at("windows")) {
    WindowConfig window;
    window.label = w.at("label").get<std::string>();
    window.url = w.at("url").get<std::string>();
    window.title = w.at("title").get<std::string>();
    window.width = w.at("width").get<double>();
    window.height = w.at("height").get<double>();
    window.min_width = w.value("minWidth", 0.0);
    window.min_height = w.value("minHeight", 0.0);
    ctx.windows.push_back(std::move(window));
  }
  ctx.csp = app.at("app").at("security").at("csp").get<std::string>();
  ctx.bundle_icons = app.at("bundle").at("icon").get<std::vector<std::string>>();
  ctx.plugins = app.at("plugins");

  const json& pkg = app.at("package");
  ctx.package.name = pkg.at("name").get<std::string>();
  ctx.package.version = parse_semver(pkg.at("version").get<std::string>());
  ctx.package.authors = pkg.at("authors").get<std::string>();
  ctx.package.description = pkg.at("description").get<std::string>();
  ctx.package.package_name = pkg.at("packageName").get<std::string>();

  const json& icon = app.at("defaultWindowIcon");
  std::string_view rgba = file_of(config, icon.at("file").get<std::string>());
  ctx.default_window_icon.width = icon.at("width").get<int>();
  ctx.default_window_icon.height = icon.at("height").get<int>();
  if (rgba.size() != static_cast<size_t>(ctx.default_window_icon.width) *
                         static_cast<size_t>(ctx.default_window_icon.height) * 4) {
    throw std::runtime_error("default window icon has the wrong size");
  }
  ctx.default_window_icon.rgba.assign(rgba.begin(), rgba.end());

  json sets = parse_json(config, "permissions/defaults.json");
  for (const auto& [name, text] : config) {
    if (!name.starts_with("capabilities/")) continue;
    json capability = json::parse(text.begin(), text.end());
    CommandGrant grant;
    grant.local = capability.value("local", true);
    grant.window_patterns = capability.at("windows").get<std::vector<std::string>>();
    for (const auto& pattern : grant.window_patterns) {
      if (pattern.empty()) throw std::runtime_error("empty window pattern");
    }
    for (const auto& permission : capability.at("permissions")) {
      resolve_set(sets, permission.get<std::string>(), grant, ctx.permissions, 0);
    }
  }

  ctx.assets = std::move(assets);
  ctx.script_hashes = std::move(hashes);
  return ctx;
}

}  // namespace morvex
