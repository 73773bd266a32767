#include "mcp/mcp_mode.h"

#include <csignal>
#include <cstring>
#include <string>

#include "db/data_dir.h"
#include "db/vector_cache.h"
#include "mcp/server.h"
#include "util/diagnostics.h"

namespace morvex {

bool wants_mcp_mode(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--mcp") == 0) return true;
  return false;
}

int run_mcp_mode() {
#ifdef SIGPIPE
  // A client that closed its end must not kill us mid-write; the failed
  // write is passed over and the input's end stops the loop.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  start_vector_scan_workers();
  // The server only reads: it opens the files as they are, also where it
  // may not write them.
  auto meta = open_db(data_dir() / "meta.db", DbAccess::kReadOnly);
  if (!meta) {
    meta = open_db(data_dir() / "meta.db", DbAccess::kReadOnly);
    if (!meta) {
      log_line("", "meta: " + meta.error());
      return 101;
    }
    run_mcp_server(std::move(*meta));
    return 0;
  }

  DbPtr db = std::move(*meta);
  auto active = get_setting(*db, "active_user_id");
  if (active && active->has_value() && !(*active)->empty()) {
    // A user database that cannot be opened even read-only is passed over:
    // meta.db serves.
    if (auto user_db = open_user_db(**active, DbAccess::kReadOnly)) db = std::move(*user_db);
  }
  run_mcp_server(std::move(db));
  return 0;
}

}  // namespace morvex
