// Naming files inside the vault folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dialogs.h"

namespace morvex {

// A path inside `folder` that is free: `name` itself, else stem-1.ext up to
// stem-9999.ext, else stem-<uuid>. A dangling link counts as taken. Creates
// nothing.
std::filesystem::path unique_vault_path(const std::filesystem::path& folder, std::string_view name);

// The file-system path a dialog answer names; a URL naming no local path
// becomes a path whose text is the URL.
std::filesystem::path dialog_file_path(const DialogItem& item);

// A new random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace morvex
