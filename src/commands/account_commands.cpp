#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "auth/callback.h"
#include "cloud/cloud_sync.h"
#include "commands/account.h"
#include "commands/command.h"
#include "db/data_dir.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"
#include "platform/app.h"
#include "platform/url_opener.h"

namespace morvex {
namespace {

constexpr const char* kAuthComplete = "desktop-auth-complete";
constexpr const char* kAuthError = "desktop-auth-error";

CommandOutput start_login(CommandContext& ctx) {
  SignInStart start = begin_sign_in(*ctx.state->auth);
  // The pending state stays set when the browser cannot be opened.
  if (Status opened = url_opener().open_url(start.url); !opened) return make_error(opened.error());
  return nlohmann::ordered_json(start.state);
}

}  // namespace

Status activate_user(AppState& state, const std::string& user_id) {
  auto opened = open_user_db(user_id);
  if (!opened.ok()) return std::move(opened).take_error();
  DbPtr db = std::move(opened).value();
  repair_full_text_index(*db);

  switch_database(*state.indexer, db);
  set_cloud_db(*state.cloud, db);
  {
    std::unique_lock lock(state.db_lock);
    state.db = db;
  }
  (void)set_setting(*state.meta_db, "active_user_id", user_id);

  std::optional<std::filesystem::path> folder;
  if (auto stored = get_setting(*db, "vault_root"); stored.ok() && stored->has_value()) {
    folder = std::filesystem::path(**stored);
  }
  {
    std::unique_lock lock(state.vault_root_lock);
    state.vault_root = folder;
  }
  if (folder) {
    walk_dir(*state.indexer, *folder, IndexMode::kSkipUnchanged);
    spawn_vault_watcher(*folder, state.indexer);
  }
  return {};
}

void deactivate_user(AppState& state) {
  {
    std::unique_lock lock(state.vault_root_lock);
    state.vault_root.reset();
  }
  // Also ends the watcher of the user's vault folder.
  switch_database(*state.indexer, state.meta_db);
  set_cloud_db(*state.cloud, state.meta_db);
  std::unique_lock lock(state.db_lock);
  state.db = state.meta_db;
}

void handle_auth_callback(App& app, const std::string& url) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  CallbackOutcome outcome = complete_sign_in(*state->auth, url);
  switch (outcome.kind) {
    case CallbackOutcome::Kind::kIgnored:
      return;
    case CallbackOutcome::Kind::kFailed:
      app.emit(kAuthError, nlohmann::json(outcome.message).dump());
      return;
    case CallbackOutcome::Kind::kSignedIn:
      break;
  }
  if (outcome.session.user_id) {
    // The session stays stored; only the switch failed.
    if (Status switched = activate_user(*state, *outcome.session.user_id); !switched) {
      app.emit(kAuthError, nlohmann::json(switched.error()).dump());
      return;
    }
  }
  const auto& email = outcome.session.email;
  app.emit(kAuthComplete, email ? nlohmann::json(*email).dump() : "null");
  if (Window* main = app.get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

void register_account_commands(CommandTable& table) {
  table.add("start_login", CommandKind::Async, start_login);
}

}  // namespace morvex
