// The one managed state of the desktop process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/start_gate.h"
#include "cloud/cloud_sync.h"
#include "db/db.h"

namespace morvex {

struct AuthState;
struct Indexer;

// Created once by setup_app and kept until the process ends.
//
// Lock order where two are held together (only get_vault_path and
// add_files_from_picker do that): vault_root_lock, then db_lock, then the
// Db's own mutex. Everyone else copies out of one lock and releases it
// before doing any work with the copy.
struct AppState {
  std::string device_id;                  // never changes
  DbPtr meta_db;                          // never changes
  std::shared_ptr<AuthState> auth;        // own locks
  std::shared_ptr<Indexer> indexer;       // own locks
  std::shared_ptr<CloudSync> cloud;       // own lock

  mutable std::shared_mutex db_lock;      // guards db
  DbPtr db;                               // the signed-in user's database, else meta_db

  mutable std::shared_mutex vault_root_lock;        // guards vault_root
  std::optional<std::filesystem::path> vault_root;  // none when signed out or unknown

  // Opens, on the UI thread, once the session, the user's database and the
  // vault folder are restored; until then every command that reads them
  // is held back.
  StartGate restored;

  DbPtr current_db() const {
    std::shared_lock lock(db_lock);
    return db;
  }
  std::optional<std::filesystem::path> current_vault_root() const {
    std::shared_lock lock(vault_root_lock);
    return vault_root;
  }
};

}  // namespace morvex
