// Naming files inside the vault folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvex {

// A path inside `folder` that is free: `name` itself, else stem-1.ext up to
// stem-9999.ext, else stem-<uuid>. A dangling link counts as taken. Creates
// nothing.
std::filesystem::path unique_vault_path(const std::filesystem::path& folder, std::string_view name);

// The numbered names unique_vault_path tries, in its order: 0 gives `name`
// itself, 1 to 9999 give stem-<number>.ext.
std::filesystem::path numbered_vault_path(const std::filesystem::path& folder, std::string_view name, int number);
inline constexpr int kMaxVaultNameNumber = 9999;

// The local path a file URL names; any other text (a URL naming no local
// path, or not a URL) becomes a path whose text is that text.
std::filesystem::path file_url_path(const std::string& url);

// A new random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace morvex
