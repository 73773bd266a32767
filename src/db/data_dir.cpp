#include "db/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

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

// Copies `from` into a new file `to`, synced to disk. Gives the operating
// system's error of the step that failed: std::filesystem::copy_file turns
// a short copy (a full disk) into a bare "Input/output error".
std::error_code copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto last_error = [] { return std::error_code(errno, std::system_category()); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    auto ec = last_error();
    ::close(in);
    return ec;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    auto ec = last_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::vector<char> buffer(1 << 16);
  while (!ec) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = last_error();
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !ec;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ec = last_error();
      else done += w;
    }
  }
  if (!ec && ::fsync(out) != 0) ec = last_error();
  if (::close(out) != 0 && !ec) ec = last_error();
  ::close(in);
  return ec;
}

// True when the path's metadata can be read.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

std::filesystem::path user_db_path(std::string_view user_id) {
  return data_dir() / "users" / sanitize_user_id(user_id) / "morvex.db";
}

Result<DbPtr> open_user_db(std::string_view user_id, DbAccess access) {
  const std::filesystem::path dir = data_dir();
  const std::filesystem::path user_db = user_db_path(user_id);
  const std::filesystem::path legacy = dir / "morvex.db";
  const std::filesystem::path meta_path = dir / "meta.db";

  if (path_exists(user_db) || !path_exists(legacy)) return open_db(user_db, access);

  auto meta = open_db(meta_path, access);
  if (!meta) return std::move(meta).take_error();
  auto moved = get_setting(**meta, "legacy_db_migrated_to");
  if (moved && moved->has_value()) {
    meta->reset();
    return open_db(user_db, access);
  }

  std::error_code ec;
  std::filesystem::create_directories(user_db.parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  std::filesystem::rename(legacy, user_db, ec);
  if (ec) {
    // Another file system: copy, then remove the original. The copy is
    // made under a name of its own and moved into place once whole: a copy
    // broken off (a full disk) must never stand at the user's path, where
    // every later open would fail and the move would never be tried again.
    ec.clear();
    std::filesystem::path partial = user_db;
    partial += ".partial-" + std::to_string(::getpid());
    ec = copy_whole_file(legacy, partial);
    if (!ec) std::filesystem::rename(partial, user_db, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return make_error(os_error_text(ec));
    }
    std::filesystem::remove(legacy, ec);
    if (ec) return make_error(os_error_text(ec));
  }
  (void)set_setting(**meta, "legacy_db_migrated_to", std::string(user_id));
  meta->reset();
  return open_db(user_db, access);
}

}  // namespace morvex
