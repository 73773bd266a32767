// The data directory (.morvex under the home directory) and the per-user
// databases inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "db/db.h"

namespace morvex {

std::filesystem::path data_dir();
std::string sanitize_user_id(std::string_view user_id);
Result<DbPtr> open_user_db(std::string_view user_id);

}  // namespace morvex
