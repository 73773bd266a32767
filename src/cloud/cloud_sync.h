// The context of the cloud commands.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "db/db.h"

namespace morvex {

struct AuthState;

// `db` is switched together with AppState::db and the indexer's database
// (set_cloud_db).
struct CloudSync {
  std::string device_id;
  std::shared_ptr<AuthState> auth;

  mutable std::shared_mutex db_lock;  // guards db
  DbPtr db;

  DbPtr current_db() const {
    std::shared_lock lock(db_lock);
    return db;
  }
};

// Puts `db` in place of the cloud context's database.
void set_cloud_db(CloudSync& cloud, DbPtr db);

}  // namespace morvex
