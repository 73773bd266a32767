#include "util/env.h"

#include <cstdlib>

#include "util/utf8_text.h"

namespace morvex {

std::optional<std::string> env_text(const char* key) {
  const char* value = std::getenv(key);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> user_home_dir() {
  if (auto home = env_text("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

}  // namespace morvex
