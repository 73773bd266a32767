#include "app/setup.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/app_state.h"
#include "app/deep_link.h"
#include "auth/session.h"
#include "cloud/cloud_sync.h"
#include "commands/account.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"
#include "platform/credential_store.h"
#include "tray/tray.h"
#include "util/diagnostics.h"

namespace morvex {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::optional<std::string> session_user_id(const AuthState& auth) {
  std::shared_lock lock(auth.session_lock);
  return auth.session.user_id;
}

// Waits on the credential store and walks the vault folder: runs on a
// worker, never on the UI thread.
void restore_account(AppState& state) {
  AuthState& auth = *state.auth;
  restore_session(auth);

  // The session's user first, else the one named by active_user_id.
  std::optional<std::string> user_id = session_user_id(auth);
  if (!user_id) {
    auto stored = get_setting(*state.meta_db, "active_user_id");
    if (stored && stored.value() && !stored.value()->empty()) user_id = *stored.value();
  }

  // A user database that cannot be opened leaves meta.db active.
  DbPtr active = state.meta_db;
  if (user_id) {
    if (auto user_db = open_user_db(*user_id); user_db) active = user_db.value();
  }
  // Only this process writes the index: an MCP server opening the same
  // file leaves it alone.
  repair_full_text_index(*state.meta_db);
  if (active != state.meta_db) repair_full_text_index(*active);
  if (active != state.meta_db) {
    switch_database(*state.indexer, active);
    set_cloud_db(*state.cloud, active);
    std::unique_lock lock(state.db_lock);
    state.db = active;
  }

  // Only a session that names a user gives a vault folder.
  if (session_user_id(auth)) {
    auto stored = get_setting(*active, "vault_root");
    if (stored && stored.value()) {
      std::filesystem::path folder(*stored.value());
      {
        std::unique_lock lock(state.vault_root_lock);
        state.vault_root = folder;
      }
      // Queued before the gate opens, so before the first command that reads it.
      walk_dir(*state.indexer, folder, IndexMode::kSkipUnchanged);
      spawn_vault_watcher(folder, state.indexer);
    }
  }
}

}  // namespace

Status setup_app(App& app, const GeneratedContext& context) {
  // A failure here shows at the open below.
  std::error_code ignored;
  std::filesystem::create_directories(data_dir(), ignored);

  auto meta = open_db(data_dir() / "meta.db");
  if (!meta) fatal("open meta db: " + meta.error());
  DbPtr meta_db = meta.value();

  // The session itself is restored off the UI thread, below.
  AuthStatePtr auth = new_auth_state(meta_db, credential_store());

  // The indexer thread runs until the process ends; it starts on meta.db
  // and moves to the user's database once that is known.
  IndexerPtr indexer = new_indexer(meta_db);
  spawn_indexer_thread(indexer);

  // A stored identifier is used as it stands.
  std::string device_id;
  auto stored_device = get_setting(*meta_db, "device_id");
  if (stored_device && stored_device.value()) {
    device_id = *stored_device.value();
  } else {
    device_id = new_uuid();
    (void)set_setting(*meta_db, "device_id", device_id);
  }

  auto cloud = std::make_shared<CloudSync>();
  cloud->device_id = device_id;
  cloud->auth = auth;
  cloud->db = meta_db;

  auto state = std::make_shared<AppState>();
  state->device_id = device_id;
  state->meta_db = meta_db;
  state->auth = auth;
  state->indexer = indexer;
  state->cloud = cloud;
  state->db = meta_db;
  app.manage(state);

  if (Status tray = build_tray(app, context.default_window_icon); !tray) return tray;

  // One sign-in task per URL, once the stored session can no longer
  // overwrite the one a sign-in stores.
  app.listen(kDeepLinkEvent, [&app, state](const std::string& payload) {
    state->restored.when_open([&app, payload] { on_deep_link(app, payload, handle_auth_callback); });
  });

  if (Window* main = app.get_window("main")) {
    main->on_window_event([&app, main](WindowEvent& event) { on_main_window_event(app, *main, event); });
  }

  app.spawn([&app, state] {
    // The gate opens whatever happens: the commands behind it must answer.
    try {
      restore_account(*state);
    } catch (const std::exception& e) {
      log_line("[setup] ", std::string("restoring the account failed: ") + e.what());
    } catch (...) {
      log_line("[setup] ", "restoring the account failed");
    }
    app.run_on_ui([state] { state->restored.open(); });
  });
  return {};
}

void on_main_window_event(App& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  if (!app.tray_connected()) {
    // Nothing could bring a hidden window back, nor quit.
    app.exit(0);
    return;
  }
  event.prevent_close();
  (void)window.hide();
}

}  // namespace morvex
