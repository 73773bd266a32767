// The MCP server over databases as earlier builds and the legacy layout
// left them: written in the six-statement schema, possibly in WAL mode,
// possibly where the server may not write. A real `--mcp` process each
// time; the files are seeded with SQLite directly, never through our open.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "test_support.h"

namespace morvex {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

std::string file_row_sql(const std::string& name) {
  return "INSERT INTO files(id, path, name, status, chunk_count, updated_at) VALUES('" + name + "', '/v/" + name +
         "', '" + name + "', 'indexed', 0, 1);";
}

// How the seeded file is left on disk.
enum class Layout {
  kRollback,     // the default journal, as the earliest builds kept it
  kWalClosed,    // WAL mode, closed cleanly: no -wal, no -shm
  kWalLogOnly,   // WAL mode with a committed row still in the -wal, no -shm
  kWalLogShm,    // WAL mode with a committed row in the -wal and its -shm
};

void exec_or_fail(sqlite3* conn, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Writes a database holding `names` as file rows (the last one only in
// the log for the layouts that keep one) and `settings`.
void seed(const fs::path& path, Layout layout, const std::vector<std::string>& names,
          const std::map<std::string, std::string>& settings = {}) {
  fs::create_directories(path.parent_path());
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  if (layout != Layout::kRollback) exec_or_fail(conn, "PRAGMA journal_mode=WAL");
  exec_or_fail(conn, testing_support::original_schema());
  for (const auto& [key, value] : settings)
    exec_or_fail(conn, "INSERT INTO settings(key, value) VALUES('" + key + "', '" + value + "')");
  const bool log_keeps_last = layout == Layout::kWalLogOnly || layout == Layout::kWalLogShm;
  for (size_t i = 0; i < names.size(); ++i) {
    if (log_keeps_last && i + 1 == names.size()) {
      exec_or_fail(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
      exec_or_fail(conn, "PRAGMA wal_autocheckpoint=0");
    }
    exec_or_fail(conn, file_row_sql(names[i]));
  }
  if (log_keeps_last) {
    // Copies taken while the connection is open keep the log; the close
    // would fold it into the file.
    const fs::path kept = path.parent_path() / "kept";
    fs::create_directories(kept);
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::copy_file(path.string() + suffix, kept / (path.filename().string() + suffix));
    sqlite3_close(conn);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(path.string() + suffix);
      if (layout == Layout::kWalLogOnly && std::string(suffix) == "-shm") continue;
      fs::rename(kept / (path.filename().string() + suffix), path.string() + suffix);
    }
    fs::remove_all(kept);
    return;
  }
  sqlite3_close(conn);
}

// Every file's bytes under a folder, by path.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[entry.path()] = testing_support::read_file(entry.path());
  return out;
}

// Takes the write bits off a folder tree for a scope, and gives them back
// so that the temporary folder can be removed.
class ReadOnlyTree {
 public:
  explicit ReadOnlyTree(fs::path root) : root_(std::move(root)) { set(false); }
  ~ReadOnlyTree() { set(true); }

 private:
  void set(bool writable) {
    std::vector<fs::path> paths{root_};
    for (const auto& entry : fs::recursive_directory_iterator(root_)) paths.push_back(entry.path());
    for (const auto& p : paths) {
      const bool dir = fs::is_directory(p);
      ::chmod(p.c_str(), writable ? (dir ? 0755 : 0644) : (dir ? 0555 : 0444));
    }
  }
  fs::path root_;
};

class StoredDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }

  struct Run {
    int exit_code;
    std::string out, err;
  };
  // The server, given `input` on standard input. As root it runs without
  // the capabilities that pass file permissions, so write bits stop it as
  // they stop any user (and it still reaches the program, wherever the
  // tree lives).
  Run run_server(const std::string& input) {
    testing_support::write_file(tmp_ / "in", input);
    const std::string as_other_user =
        ::geteuid() == 0 ? "setpriv --inh-caps=-dac_override,-dac_read_search,-fowner "
                           "--bounding-set=-dac_override,-dac_read_search,-fowner "
                         : "";
    std::string cmd = "HOME='" + home_.string() + "' " + as_other_user + "'" MORVEX_EXECUTABLE "' --mcp < '" +
                      (tmp_ / "in").string() + "' > '" + (tmp_ / "out").string() + "' 2> '" +
                      (tmp_ / "err").string() + "'";
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing_support::read_file(tmp_ / "out"),
            testing_support::read_file(tmp_ / "err")};
  }


  // The names list_files answers, joined by ","; or what went wrong.
  static std::string listed_names(const Run& run) {
    auto reply = nlohmann::json::parse(run.out, nullptr, false);
    if (reply.is_discarded()) return "<no reply; exit " + std::to_string(run.exit_code) + ": " + run.err + ">";
    const auto& result = reply["result"];
    std::string text = result["content"][0]["text"].get<std::string>();
    if (result.contains("isError")) return "<tool error: " + text + ">";
    std::string names;
    for (const auto& f : nlohmann::json::parse(text)) names += (names.empty() ? "" : ",") + f["name"].get<std::string>();
    return names;
  }

  static constexpr const char* kListFiles = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_files"}})"
                                            "\n";

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path data_ = home_ / ".morvex";
};

// A client that runs its servers in a read-only sandbox: the folders and
// files cannot be written, whatever their journal mode, and the server
// reads them as they are.
TEST_F(StoredDatabasesTest, DatabasesTheServerCannotWriteAreServed) {
  struct Case {
    const char* what;
    Layout layout;
    bool signed_in;  // the user's database serves, else meta.db
  };
  const Case cases[] = {
      {"user database, rollback journal", Layout::kRollback, true},
      {"user database, WAL closed cleanly", Layout::kWalClosed, true},
      {"user database, WAL with its log but no index", Layout::kWalLogOnly, true},
      {"user database, WAL with its log and index", Layout::kWalLogShm, true},
      {"meta.db, rollback journal", Layout::kRollback, false},
      {"meta.db, WAL closed cleanly", Layout::kWalClosed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    std::map<std::string, std::string> meta_settings;
    if (c.signed_in) meta_settings["active_user_id"] = "reader@x";
    seed(data_ / "meta.db", c.signed_in ? Layout::kRollback : c.layout, {"meta-a.md", "meta-b.md"}, meta_settings);
    if (c.signed_in) seed(data_ / "users/reader_x/morvex.db", c.layout, {"user-a.md", "user-b.md"});
    // Only the user's folder is closed to the server where the user's
    // database serves: meta.db opening is not what is tried there.
    const auto before = snapshot(data_);
    {
      ReadOnlyTree read_only(c.signed_in ? data_ / "users" : data_);
      auto run = run_server(kListFiles);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(listed_names(run), c.signed_in ? "user-a.md,user-b.md" : "meta-a.md,meta-b.md");
    }
    EXPECT_EQ(snapshot(data_), before);
  }
}

// Where the server could write, it still writes nothing: no journal mode
// switch, no new column, no setting of the full-text index.
TEST_F(StoredDatabasesTest, OpeningWritesNothingToAWritableDatabase) {
  for (Layout layout : {Layout::kRollback, Layout::kWalClosed}) {
    SCOPED_TRACE(layout == Layout::kRollback ? "rollback" : "wal");
    fs::remove_all(data_);
    seed(data_ / "meta.db", Layout::kRollback, {}, {{"active_user_id", "writer@x"}});
    seed(data_ / "users/writer_x/morvex.db", layout, {"only.md"});
    const auto before = snapshot(data_);
    auto run = run_server(kListFiles);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(listed_names(run), "only.md");
    auto after = snapshot(data_);
    // A reader of a WAL database may leave an empty log and its index;
    // the database itself stays byte for byte.
    std::erase_if(after, [](const auto& entry) {
      const std::string name = entry.first.filename().string();
      return name.ends_with("-shm") || (name.ends_with("-wal") && entry.second.empty());
    });
    EXPECT_EQ(after, before);
  }
}

// While another process holds the write lock (the desktop storing a large
// file), the server still answers: opening waits for no lock.
TEST_F(StoredDatabasesTest, AnswersWhileAnotherProcessHoldsTheWriteLock) {
  for (Layout layout : {Layout::kRollback, Layout::kWalClosed}) {
    SCOPED_TRACE(layout == Layout::kRollback ? "rollback" : "wal");
    fs::remove_all(data_);
    seed(data_ / "meta.db", layout, {"locked.md"});
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "meta.db").c_str(), &writer), SQLITE_OK);
    exec_or_fail(writer, "BEGIN IMMEDIATE");
    exec_or_fail(writer, file_row_sql("uncommitted.md"));
    auto run = run_server(kListFiles);
    exec_or_fail(writer, "ROLLBACK");
    sqlite3_close(writer);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(listed_names(run), "locked.md");
  }
}

}  // namespace
}  // namespace morvex
