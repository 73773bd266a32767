// Builds the vault that the MCP SDK test serves: under $HOME/.morvex, a
// signed-in user ("sdk-user") whose database holds two indexed files.
// Chunks are embedded by the same embed_text the server uses, so a query
// equal to a chunk's text finds that chunk first.
#include <cstdio>
#include <string>
#include <vector>

#include "db/data_dir.h"
#include "db/files.h"
#include "indexing/semantic_store.h"

using namespace morvex;

namespace {

bool add_file(Db& db, const std::string& id, const std::string& name, const std::vector<std::string>& texts,
              const std::vector<std::optional<std::string>>& headings) {
  FileRecord r;
  r.id = id;
  r.path = "/vault/" + name;
  r.name = name;
  r.mime = name.ends_with(".md") ? "text/markdown" : "text/plain";
  r.size_bytes = 1234;
  r.status = "processing";
  r.updated_at = 1700000000;
  if (auto st = upsert_file(db, r); !st) {
    std::fprintf(stderr, "upsert: %s\n", st.error().c_str());
    return false;
  }
  if (auto st = embed_and_store_chunks(db, id, texts, headings); !st) {
    std::fprintf(stderr, "store: %s\n", st.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  auto meta = open_db(data_dir() / "meta.db");
  if (!meta) {
    std::fprintf(stderr, "meta: %s\n", meta.error().c_str());
    return 1;
  }
  if (auto st = set_setting(**meta, "active_user_id", "sdk-user"); !st) return 1;
  auto db = open_user_db("sdk-user");
  if (!db) {
    std::fprintf(stderr, "user db: %s\n", db.error().c_str());
    return 1;
  }
  std::vector<std::string> big;
  for (int i = 0; i < 105; ++i) big.push_back("Ledger entry " + std::to_string(i) + " for the quarterly accounts.");
  bool ok = add_file(**db, "file-alpha", "alpha notes.md",
                     {"# Garden plan\n\nTomatoes go along the south wall.\nBeans climb the fence.",
                      "Watering happens every second morning before the heat."},
                     {std::string("# Garden plan"), std::string("# Garden plan")}) &&
            add_file(**db, "file-beta", "beta ledger.txt", big, {});
  return ok ? 0 : 1;
}
