// Creating a file that must not replace anything.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace morvex {

// Creates `path` with `content`. Fails when anything (a file, a folder, a
// link, dangling or not) is already there, so nothing is ever replaced or
// written through a link.
Status write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace morvex
