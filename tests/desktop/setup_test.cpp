// setup_app against a stand-in framework, with real databases in a private
// home folder and an in-memory credential store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app_state.h"
#include "app/context.h"
#include "app/setup.h"
#include "auth/session.h"
#include "commands/dispatcher.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "db/files.h"
#include "db/search.h"
#include "db/sql.h"
#include "fake_app.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"

namespace fs = std::filesystem;

namespace morvex {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("morvex-setup-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    context_ = generate_context({}, {});
  }
  void TearDown() override {
    if (auto state = app_.state<AppState>(); state && state->indexer) {
      stop_vault_watcher(*state->indexer);
      stop_indexer_thread(*state->indexer);
    }
    fs::remove_all(home_);
  }

  DbPtr meta() { return open_db(data_dir() / "meta.db").value(); }

  std::shared_ptr<AppState> run_setup() {
    Status s = setup_app(app_, context_);
    EXPECT_TRUE(s.ok()) << s.error();
    app_.run_tasks();  // the account restore
    auto state = app_.state<AppState>();
    EXPECT_NE(state, nullptr);
    return state;
  }

  uint64_t files_seen(Indexer& indexer) {
    IndexerStatus s = get_indexer_status(indexer);
    return s.queue_depth + (s.active_file ? 1 : 0) + s.indexed_count + s.error_count;
  }

  // Counting while the indexer works would race it: a file's name stays
  // active after it is counted, and the walk's own task is in hand first.
  IndexerStatus wait_until_idle_after(Indexer& indexer, uint64_t files) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      IndexerStatus s = get_indexer_status(indexer);
      if (s.idle && s.indexed_count + s.error_count >= files) return s;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the start-up walk was not indexed";
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path home_;
  test::FakeApp app_;
  GeneratedContext context_;
};

TEST_F(SetupTest, FirstStartCreatesTheDataFolderAndADeviceId) {
  auto state = run_setup();
  ASSERT_TRUE(fs::exists(home_ / ".morvex" / "meta.db"));
  EXPECT_TRUE(std::regex_match(state->device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << state->device_id;
  EXPECT_EQ(get_setting(*meta(), "device_id").value(), state->device_id);
  EXPECT_EQ(state->db, state->meta_db);
  EXPECT_EQ(state->cloud->current_db(), state->meta_db);
  EXPECT_EQ(state->indexer->current_db(), state->meta_db);
  EXPECT_EQ(state->cloud->device_id, state->device_id);
  EXPECT_EQ(state->cloud->auth, state->auth);
  EXPECT_FALSE(state->vault_root.has_value());
  // The indexer's own start-up tasks (the stored kinds, rows left in hand)
  // find nothing to do in a new folder.
  IndexerStatus status = wait_until_idle_after(*state->indexer, 0);
  EXPECT_EQ(status.indexed_count + status.error_count, 0u);

  ASSERT_TRUE(app_.tray.has_value());
  ASSERT_EQ(app_.tray->menu.size(), 2u);
  EXPECT_EQ(app_.tray->menu[0].id, "show");
  EXPECT_EQ(app_.tray->menu[0].text, "Show Morvex");
  EXPECT_EQ(app_.tray->menu[1].id, "quit");
  EXPECT_EQ(app_.tray->menu[1].text, "Quit");
  EXPECT_EQ(app_.tray->icon.rgba, context_.default_window_icon.rgba);
  EXPECT_EQ(app_.main().handlers.size(), 1u);
  EXPECT_EQ(app_.listeners[kDeepLinkEvent].size(), 1u);
}

TEST_F(SetupTest, AStoredDeviceIdIsKeptAsItStands) {
  ASSERT_TRUE(set_setting(*meta(), "device_id", "not-a-uuid").ok());
  EXPECT_EQ(run_setup()->device_id, "not-a-uuid");
  EXPECT_EQ(get_setting(*meta(), "device_id").value(), "not-a-uuid");
}

TEST_F(SetupTest, ASignedInUsersVaultIsQueuedBeforeTheFirstCommand) {
  fs::path vault = home_ / "vault";
  fs::create_directories(vault / "sub");
  for (const char* name : {"a.md", "b.txt", "sub/c.md"}) std::ofstream(vault / name) << "# Title\n\nsome text\n";
  ASSERT_TRUE(set_setting(*meta(), "session_json", R"({"access_token":"t","user_id":"u1"})").ok());
  ASSERT_TRUE(set_setting(*open_user_db("u1").value(), "vault_root", vault.string()).ok());

  auto state = run_setup();
  EXPECT_EQ(state->db->path(), data_dir() / "users" / "u1" / "morvex.db");
  ASSERT_TRUE(state->vault_root.has_value());
  EXPECT_EQ(*state->vault_root, vault);
  // Queued by the set-up itself: nothing else would queue these files.
  IndexerStatus done = wait_until_idle_after(*state->indexer, 3);
  EXPECT_EQ(done.indexed_count, 3u);
  EXPECT_EQ(done.error_count, 0u);
  std::lock_guard lock(state->indexer->watcher_mutex);
  ASSERT_NE(state->indexer->watcher, nullptr);
  EXPECT_EQ(state->indexer->watcher->folder(), vault);
}

// The start-up walk leaves unchanged files alone: a full re-index would
// cost every start the whole vault (and undo nothing).
TEST_F(SetupTest, StartUpLeavesUnchangedFilesAlone) {
  fs::path vault = home_ / "vault";
  fs::create_directories(vault);
  std::ofstream(vault / "kept.md") << "# Kept\n\nunchanged since it was indexed\n";
  fs::last_write_time(vault / "kept.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(vault / "new.md") << "a file added while the program was closed\n";
  ASSERT_TRUE(set_setting(*meta(), "session_json", R"({"access_token":"t","user_id":"u1"})").ok());
  {
    DbPtr user = open_user_db("u1").value();
    ASSERT_TRUE(set_setting(*user, "vault_root", vault.string()).ok());
    auto earlier = new_indexer(user);
    ASSERT_TRUE(index_file(*earlier, vault / "kept.md").ok());
    // A marker time that a new indexing of the file would overwrite.
    auto row = get_file_by_path(*user, (vault / "kept.md").string()).value().value();
    row.updated_at += 1000;
    ASSERT_TRUE(upsert_file(*user, row).ok());
  }
  auto state = run_setup();
  wait_until_idle_after(*state->indexer, 2);
  auto kept = get_file_by_path(*state->db, (vault / "kept.md").string()).value().value();
  auto added = get_file_by_path(*state->db, (vault / "new.md").string()).value();
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->status, "indexed");
  EXPECT_GT(kept.updated_at, added->updated_at + 500) << "the unchanged file was indexed again";
}

TEST_F(SetupTest, AUserKnownOnlyFromActiveUserIdGetsNoScan) {
  fs::path vault = home_ / "vault";
  fs::create_directories(vault);
  std::ofstream(vault / "a.md") << "text";
  ASSERT_TRUE(set_setting(*meta(), "active_user_id", "u2").ok());
  ASSERT_TRUE(set_setting(*open_user_db("u2").value(), "vault_root", vault.string()).ok());

  auto state = run_setup();
  EXPECT_EQ(state->db->path(), data_dir() / "users" / "u2" / "morvex.db");
  EXPECT_FALSE(state->vault_root.has_value());
  EXPECT_EQ(files_seen(*state->indexer), 0u);
}

// The credential store may wait on the user (an unlock prompt): the set-up
// leaves it to a worker, and only the calls that read the account wait.
TEST_F(SetupTest, AccountCommandsWaitForTheRestoreAndTheOthersAnswerAtOnce) {
  ASSERT_TRUE(set_setting(*meta(), "session_json", R"({"access_token":"t","user_id":"u1","email":"a@b.c"})").ok());
  ASSERT_TRUE(setup_app(app_, context_).ok());
  ASSERT_EQ(app_.tasks.size(), 1u);  // the restore, not yet run

  CommandTable table;
  register_all_commands(table);
  auto call = [&](const std::string& name) {
    auto responder = std::make_shared<test::RecordingResponder>();
    Invocation inv{name, nlohmann::json::object(), "main", responder};
    EXPECT_TRUE(invoke_handler(table, app_, inv));
    return responder;
  };
  auto session = call("get_session");
  auto version = call("get_app_version");
  EXPECT_TRUE(session->answers.empty());
  ASSERT_EQ(version->answers.size(), 1u);
  EXPECT_EQ(version->answers[0].second, "\"0.1.3\"");

  // A sign-in link that arrives meanwhile starts after the restore too.
  ASSERT_EQ(app_.listeners[kDeepLinkEvent].size(), 1u);
  app_.listeners[kDeepLinkEvent][0](R"(["morvex://auth/callback?code=c&state=s"])");
  ASSERT_EQ(app_.tasks.size(), 1u);

  auto restore = std::move(app_.tasks.front());
  app_.tasks.pop_front();
  restore();
  ASSERT_EQ(session->answers.size(), 1u);
  EXPECT_EQ(session->answers[0].second, R"({"email":"a@b.c","logged_in":true,"user_id":"u1"})");
  EXPECT_EQ(app_.tasks.size(), 1u);  // the sign-in task
  EXPECT_EQ(app_.state<AppState>()->current_db()->path(), data_dir() / "users" / "u1" / "morvex.db");
}

// Chunk rows the full-text index never saw, as an earlier version leaves
// them; the desktop process, which writes the index, brings both of its
// databases in step at start.
TEST_F(SetupTest, StartUpRepairsTheFullTextIndexOfMetaAndTheUsersDatabase) {
  ASSERT_TRUE(set_setting(*meta(), "active_user_id", "u3").ok());
  for (DbPtr db : {meta(), open_user_db("u3").value()}) {
    auto st = db->with_connection<void>([](sqlite3* conn) -> Status {
      return sql::exec(conn,
                       "INSERT INTO files(id, path, name, updated_at) VALUES('f', '/v/f', 'f', 1);"
                       "INSERT INTO chunks(file_id, chunk_index, content) VALUES('f', 0, 'stray words');");
    });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(keyword_search(*db, "stray", 10).value().size(), 0u);
  }
  auto state = run_setup();
  ASSERT_NE(state->db, state->meta_db);
  for (DbPtr db : {state->meta_db, state->db}) EXPECT_EQ(keyword_search(*db, "stray", 10).value().size(), 1u);
}

TEST_F(SetupTest, AnEmptyActiveUserIdMeansNobody) {
  ASSERT_TRUE(set_setting(*meta(), "active_user_id", "").ok());
  auto state = run_setup();
  EXPECT_EQ(state->db, state->meta_db);
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsTheSetUp) {
  app_.tray_fails = true;
  Status s = setup_app(app_, context_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no tray here");
  EXPECT_TRUE(app_.main().handlers.empty());
}

TEST_F(SetupTest, ClosingHidesWhileATrayIsConnectedAndQuitsWithoutOne) {
  run_setup();
  app_.connected = true;
  EXPECT_TRUE(app_.main().request_close());
  EXPECT_EQ(app_.main().ops, std::vector<std::string>{"hide"});
  EXPECT_FALSE(app_.exit_code.has_value());

  app_.connected = false;
  EXPECT_FALSE(app_.main().request_close());
  EXPECT_EQ(app_.exit_code, 0);
}

}  // namespace
}  // namespace morvex
