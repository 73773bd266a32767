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
// Where that user's own database lives.
std::filesystem::path user_db_path(std::string_view user_id);
// The user's database (moving the legacy one there once), opened for
// `access`.
Result<DbPtr> open_user_db(std::string_view user_id, DbAccess access = DbAccess::kReadWrite);

}  // namespace morvex
