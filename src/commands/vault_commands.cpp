#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "auth/session.h"
#include "cloud/api_client.h"
#include "commands/account.h"
#include "commands/command.h"
#include "db/files.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"
#include "platform/dialogs.h"
#include "platform/url_opener.h"
#include "util/external_url.h"
#include "util/os_error.h"
#include "util/unicode_text.h"
#include "util/utf8_text.h"
#include "util/vault_files.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

CommandOutput pick_vault_folder(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (!read_session(*state.auth).user_id) return make_error("Sign in first");
  auto answer = file_dialogs()->pick_folder("Choose vault folder");
  if (!answer) return nlohmann::ordered_json(nullptr);
  fs::path folder = dialog_file_path(*answer);
  // The setting holds text: a lossy copy would name another folder after
  // the next start.
  if (!is_valid_utf8(folder.native())) {
    return make_error("This folder's path is not valid UTF-8, so it cannot be stored. Rename the folder or "
                      "choose another one.");
  }
  std::string text = path_text(folder);

  DbPtr db = state.current_db();
  if (Status stored = set_setting(*db, "vault_root", text); !stored) return make_error(stored.error());
  {
    std::unique_lock lock(state.vault_root_lock);
    state.vault_root = folder;
  }
  walk_dir(*state.indexer, folder);
  // Also ends the watcher of the folder chosen before.
  spawn_vault_watcher(folder, state.indexer);
  return nlohmann::ordered_json(text);
}

// The vault folder in use, else the stored one. Lock order: vault_root_lock,
// then db_lock (inside current_db), then the Db's mutex.
std::optional<fs::path> resolve_vault_folder(AppState& state) {
  std::shared_lock lock(state.vault_root_lock);
  if (state.vault_root) return state.vault_root;
  DbPtr db = state.current_db();
  auto stored = get_setting(*db, "vault_root");
  if (stored.ok() && stored->has_value()) return fs::path(**stored);
  return std::nullopt;
}

CommandOutput add_files_from_picker(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto folder = resolve_vault_folder(state);
  if (!folder) return make_error("Choose a vault folder first (onboarding or Documents \xE2\x86\x92 Change vault).");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return make_error(os_error_text(ec));

  auto answer = file_dialogs()->pick_files("Add files to vault");
  if (!answer) return nlohmann::ordered_json(0);
  uint64_t copied = 0;
  for (const auto& item : *answer) {
    fs::path source = dialog_file_path(item);
    std::error_code status_ec;
    if (!fs::is_regular_file(source, status_ec)) continue;
    std::string name = source.has_filename() ? path_text(source.filename()) : "file";
    fs::path destination = unique_vault_path(*folder, name);
    std::error_code copy_ec;
    fs::copy_file(source, destination, fs::copy_options::none, copy_ec);
    if (copy_ec) return make_error("Could not copy " + name + ": " + os_error_text(copy_ec));
    enqueue_path(*state.indexer, destination);
    ++copied;
  }
  return nlohmann::ordered_json(copied);
}

CommandOutput delete_file(CommandContext& ctx) {
  auto file_id = ctx.args.text("fileId");
  if (!file_id.ok()) return std::move(file_id).take_error();
  auto keep_cloud = ctx.args.boolean("keepCloud");
  if (!keep_cloud.ok()) return std::move(keep_cloud).take_error();
  AppState& state = *ctx.state;

  if (*keep_cloud) {
    // The notice's outcome changes nothing: the deletion follows regardless.
    if (auto token = read_session(*state.auth).access_token) {
      (void)send_delete_notice(state.auth->api_base, *token, *file_id);
    }
  }
  DbPtr db = state.current_db();
  if (!*keep_cloud) {
    // The file goes first: rows deleted for a file that stays would have
    // the next walk index it again.
    auto row = get_file(*db, *file_id);
    if (!row.ok()) return std::move(row).take_error();
    if (row->has_value() && ::unlink((*row)->path.c_str()) != 0) {
      const int error = errno;
      // Only a file that is already gone counts as removed.
      if (error != ENOENT && error != ENOTDIR) {
        return make_error("Could not delete " + (*row)->name + ": " + os_error_text(error));
      }
    }
  }
  auto deleted = delete_file_rows(*db, *file_id);
  if (!deleted.ok()) return std::move(deleted).take_error();
  return nlohmann::ordered_json(nullptr);
}

CommandOutput open_external_url(CommandContext& ctx) {
  auto url = ctx.args.text("url");
  if (!url.ok()) return std::move(url).take_error();
  std::string trimmed(trim_white_space(*url));
  // The maker's own pages: its built-in origin, whatever the API base is.
  if (!is_allowed_external_url(trimmed, kDefaultApiBase)) return make_error("URL not allowed");
  if (Status opened = url_opener().open_url(trimmed); !opened) return make_error(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_vault_commands(CommandTable& table) {
  table.add("pick_vault_folder", CommandKind::Async, pick_vault_folder);
  table.add("add_files_from_picker", CommandKind::Async, add_files_from_picker);
  table.add("delete_file", CommandKind::Async, delete_file);
  table.add("open_external_url", CommandKind::Async, open_external_url);
}

}  // namespace morvex
