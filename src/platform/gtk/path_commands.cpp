#include "platform/gtk/path_commands.h"

#include <string_view>

namespace morvex::path_text {
namespace {

enum class Kind { CurDir, ParentDir, Normal };

struct Part {
  Kind kind;
  size_t begin;
  size_t end;
};

bool is_separator(char c) { return c == '/'; }

// The parts of a path as the framework's path type sees them: separators
// repeated or at the end count once, "." counts only at the start of a
// relative path.
std::vector<Part> parts_of(std::string_view path) {
  std::vector<Part> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t begin = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i == begin) break;
    std::string_view text = path.substr(begin, i - begin);
    if (text == ".") {
      if (begin == 0) parts.push_back({Kind::CurDir, begin, i});
      continue;
    }
    parts.push_back({text == ".." ? Kind::ParentDir : Kind::Normal, begin, i});
  }
  return parts;
}

// Drops the last part of an already normalised path; the root and an empty
// path stay as they are.
void pop(std::string& path) {
  if (path.empty() || path == "/") return;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else if (slash == 0) {
    path = "/";
  } else {
    path.erase(slash);
  }
}

void push_part(std::string& path, std::string_view part) {
  if (!path.empty() && !is_separator(path.back())) path += '/';
  path += part;
}

std::string normalize_parts(std::string_view path) {
  std::string out = is_absolute(std::string(path)) ? "/" : "";
  for (const Part& part : parts_of(path)) {
    switch (part.kind) {
      case Kind::CurDir:
        break;
      case Kind::ParentDir:
        pop(out);
        break;
      case Kind::Normal:
        push_part(out, path.substr(part.begin, part.end - part.begin));
        break;
    }
  }
  return out;
}

// Adding `part` below `base`: an absolute part replaces it, an empty one
// leaves a trailing separator.
std::string push_path(std::string base, const std::string& part) {
  if (is_absolute(part)) return part;
  if (!base.empty() && !is_separator(base.back())) base += '/';
  return base + part;
}

std::optional<std::string> file_name(const std::string& path) {
  auto parts = parts_of(path);
  if (parts.empty() || parts.back().kind != Kind::Normal) return std::nullopt;
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

}  // namespace

bool is_absolute(const std::string& path) { return !path.empty() && is_separator(path.front()); }

std::string normalize(const std::string& path) {
  std::string out = normalize_parts(path);
  // As Node's normalize: "." for nothing left, ".." kept alone, and a
  // trailing separator kept.
  if (out.empty()) out = path == ".." ? ".." : ".";
  if (!path.empty() && is_separator(path.back()) && !is_separator(out.back())) out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    joined += part;
    if (!part.empty() && !is_separator(part.back())) joined += '/';
  }
  std::string out = normalize_parts(joined);
  return out.empty() ? "." : out;
}

std::string resolve(const std::string& cwd, const std::vector<std::string>& parts) {
  std::string path = cwd;
  for (const auto& part : parts) path = push_path(std::move(path), part);
  return normalize_parts(path);
}

Result<std::string> dirname(const std::string& path) {
  auto parts = parts_of(path);
  if (parts.empty()) return make_error("path does not have a parent");
  if (parts.size() == 1) return std::string(is_absolute(path) ? "/" : "");
  return path.substr(0, parts[parts.size() - 2].end);
}

Result<std::string> extname(const std::string& path) {
  auto name = file_name(path);
  auto dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0) return make_error("path does not have an extension");
  return name->substr(dot + 1);
}

Result<std::string> basename(const std::string& path, const std::optional<std::string>& ext) {
  auto name = file_name(path);
  if (!name) return make_error("path does not have a basename");
  if (ext && name->size() >= ext->size() && name->ends_with(*ext)) name->erase(name->size() - ext->size());
  return *name;
}

Result<std::string> base_directory(int number, const BaseFolders& folders) {
  const Error unknown = make_error("unknown path");
  auto absolute_env = [&](const char* name) -> std::optional<std::string> {
    auto value = folders.env ? folders.env(name) : std::nullopt;
    if (value && is_absolute(*value)) return value;
    return std::nullopt;
  };
  auto under_home = [&](const char* name, const char* fallback) -> std::optional<std::string> {
    if (auto value = absolute_env(name)) return value;
    if (folders.home.empty()) return std::nullopt;
    return push_path(folders.home, fallback);
  };
  auto app_folder = [&](std::optional<std::string> base) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    return push_path(*base, folders.identifier);
  };
  std::optional<std::string> out;
  switch (number) {
    case kCache:
      out = under_home("XDG_CACHE_HOME", ".cache");
      break;
    case kConfig:
      out = under_home("XDG_CONFIG_HOME", ".config");
      break;
    case kData:
    case kLocalData:
      out = under_home("XDG_DATA_HOME", ".local/share");
      break;
    case kTemp: {
      auto tmp = folders.env ? folders.env("TMPDIR") : std::nullopt;
      out = tmp && !tmp->empty() ? *tmp : "/tmp";
      break;
    }
    case kAppConfig:
      out = app_folder(under_home("XDG_CONFIG_HOME", ".config"));
      break;
    case kAppData:
    case kAppLocalData:
      out = app_folder(under_home("XDG_DATA_HOME", ".local/share"));
      break;
    case kAppCache:
      out = app_folder(under_home("XDG_CACHE_HOME", ".cache"));
      break;
    case kAppLog:
      out = app_folder(under_home("XDG_DATA_HOME", ".local/share"));
      if (out) out = push_path(*out, "logs");
      break;
    case kExecutable:
      if (auto bin = absolute_env("XDG_BIN_HOME")) {
        out = bin;
      } else if (auto data = absolute_env("XDG_DATA_HOME")) {
        out = push_path(*data, "../bin");
      } else if (!folders.home.empty()) {
        out = push_path(folders.home, ".local/bin");
      }
      break;
    case kFont:
      out = under_home("XDG_DATA_HOME", ".local/share");
      if (out) out = push_path(*out, "fonts");
      break;
    case kHome:
      if (!folders.home.empty()) out = folders.home;
      break;
    case kRuntime:
      out = absolute_env("XDG_RUNTIME_DIR");
      break;
    case kAudio:
    case kDocument:
    case kDownload:
    case kPicture:
    case kPublic:
    case kVideo:
    case kResource:
    case kDesktop:
    case kTemplate:
      if (folders.special) out = folders.special(number);
      break;
    default:
      break;
  }
  if (!out) return unknown;
  return *out;
}

Result<std::string> resolve_directory(int number, const std::optional<std::string>& path,
                                      const BaseFolders& folders) {
  auto base = base_directory(number, folders);
  if (!base || !path) return base;
  return push_path(std::move(*base), *path);
}

}  // namespace morvex::path_text
