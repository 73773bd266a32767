#include "app/setup.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app_state.h"
#include "app/deep_link.h"
#include "auth/session.h"
#include "commands/account.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"
#include "tray/tray.h"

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

}  // namespace

Status setup_app(App& app, const GeneratedContext& context) {
  // 1. A failure here shows at the open below.
  std::error_code ignored;
  std::filesystem::create_directories(data_dir(), ignored);

  // 2.
  auto meta = open_db(data_dir() / "meta.db");
  if (!meta) fatal("open meta db: " + meta.error());
  DbPtr meta_db = meta.value();

  // 3.
  AuthStatePtr auth = build_auth_state(meta_db);

  // 4. The session's user first, else the one named by active_user_id.
  std::optional<std::string> user_id = session_user_id(*auth);
  if (!user_id) {
    auto stored = get_setting(*meta_db, "active_user_id");
    if (stored && stored.value() && !stored.value()->empty()) user_id = *stored.value();
  }

  // 5. A user database that cannot be opened leaves meta.db active.
  DbPtr active = meta_db;
  if (user_id) {
    if (auto user_db = open_user_db(*user_id); user_db) active = user_db.value();
  }
  // Only this process writes the index: an MCP server opening the same
  // file leaves it alone.
  repair_full_text_index(*meta_db);
  if (active != meta_db) repair_full_text_index(*active);

  // 6. The indexer thread runs until the process ends.
  IndexerPtr indexer = new_indexer(active);
  spawn_indexer_thread(indexer);

  // 7. A stored identifier is used as it stands.
  std::string device_id;
  auto stored_device = get_setting(*meta_db, "device_id");
  if (stored_device && stored_device.value()) {
    device_id = *stored_device.value();
  } else {
    device_id = new_uuid();
    (void)set_setting(*meta_db, "device_id", device_id);
  }

  // 8. Only a session that names a user gives a vault folder.
  std::optional<std::filesystem::path> vault_root;
  if (session_user_id(*auth)) {
    auto stored = get_setting(*active, "vault_root");
    if (stored && stored.value()) {
      vault_root = std::filesystem::path(*stored.value());
      // Queued here, before the first command can be served.
      walk_dir(*indexer, *vault_root, IndexMode::kSkipUnchanged);
      spawn_vault_watcher(*vault_root, indexer);
    }
  }

  // 9.
  auto cloud = std::make_shared<CloudSync>();
  cloud->device_id = device_id;
  cloud->auth = auth;
  cloud->db = active;

  // 10.
  auto state = std::make_shared<AppState>();
  state->device_id = device_id;
  state->meta_db = meta_db;
  state->auth = auth;
  state->indexer = indexer;
  state->cloud = cloud;
  state->db = active;
  state->vault_root = vault_root;
  app.manage(state);

  // 11.
  if (Status tray = build_tray(app, context.default_window_icon); !tray) return tray;

  // 12. One sign-in task per URL.
  app.listen(kDeepLinkEvent,
             [&app](const std::string& payload) { on_deep_link(app, payload, handle_auth_callback); });

  // 13.
  if (Window* main = app.get_window("main")) {
    main->on_window_event([&app, main](WindowEvent& event) { on_main_window_event(app, *main, event); });
  }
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
