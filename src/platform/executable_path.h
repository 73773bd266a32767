// Where the running program's executable file is.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace morvex {

Result<std::filesystem::path> current_executable_path();

}  // namespace morvex
