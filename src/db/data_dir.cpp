#include "db/data_dir.h"

#include <system_error>

#include "util/env.h"
#include "util/unicode.h"

namespace morvex {

std::filesystem::path data_dir() {
  if (auto home = user_home_dir()) return *home / ".morvex";
  return ".morvex";
}

std::string sanitize_user_id(std::string_view user_id) {
  std::string out;
  out.reserve(user_id.size());
  size_t pos = 0;
  while (pos < user_id.size()) {
    char32_t c = next_code_point(user_id, pos);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

namespace {

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

Result<DbPtr> open_user_db(std::string_view user_id) {
  const std::filesystem::path dir = data_dir();
  const std::filesystem::path user_db = dir / "users" / sanitize_user_id(user_id) / "morvex.db";
  const std::filesystem::path legacy = dir / "morvex.db";
  const std::filesystem::path meta_path = dir / "meta.db";

  if (path_exists(user_db) || !path_exists(legacy)) return open_db(user_db);

  auto meta = open_db(meta_path);
  if (!meta) return std::move(meta).take_error();
  auto moved = get_setting(**meta, "legacy_db_migrated_to");
  if (moved && moved->has_value()) {
    meta->reset();
    return open_db(user_db);
  }

  std::error_code ec;
  std::filesystem::create_directories(user_db.parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  std::filesystem::rename(legacy, user_db, ec);
  if (ec) {
    // Another file system: copy, then remove the original.
    ec.clear();
    std::filesystem::copy_file(legacy, user_db, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return make_error(os_error_text(ec));
    std::filesystem::remove(legacy, ec);
    if (ec) return make_error(os_error_text(ec));
  }
  (void)set_setting(**meta, "legacy_db_migrated_to", std::string(user_id));
  meta->reset();
  return open_db(user_db);
}

}  // namespace morvex
