// Environment keys read as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvex {

// The key's value when it is set and valid UTF-8; a value that is not
// valid Unicode counts as unset.
std::optional<std::string> env_text(const char* key);

// The home directory: HOME, else USERPROFILE, else nothing. Read anew at
// every call; an empty HOME gives an empty path.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace morvex
