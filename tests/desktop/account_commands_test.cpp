// The account, vault-folder, file, link, update, onboarding and cloud
// commands through the dispatcher, on a real AppState with real databases,
// the real indexer queue and watcher, and the loopback API.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>

#include "../core/platform_doubles.h"
#include "../core/support_env.h"
#include "../support/fake_api.h"
#include "../support/fake_dialogs.h"
#include "../support/test_app.h"
#include "app/app_state.h"
#include "app/deep_link.h"
#include "auth/session.h"
#include "cloud/api_client.h"
#include "commands/account.h"
#include "db/data_dir.h"
#include "db/files.h"
#include "db/search.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::CallAnswer;
using testing::FakeApi;
using testing::ScriptedDialogs;
using testing::TestApp;

class FailingOpener : public UrlOpener {
 public:
  Status open_url(const std::string&) override { return make_error("no browser here"); }
};

// Fixture wiring one AppState the way the app does. The meta database is the current database
// until a user is activated, and the cloud side shares the auth object. The indexer starts on the
// meta database. The URL opener and file dialogs are replaced with recording and scripted ones, so
// no command reaches a real browser or dialog.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Commands must be registered before any call(), because call_command looks each name up in
    // this table.
    register_all_commands(table);
    // home_env points HOME at this temp dir, so data_dir() and every vault land inside it. The
    // folder must exist before the meta database is opened there.
    fs::create_directories(home.path());
    auto meta = open_db(data_dir() / "meta.db");
    ASSERT_TRUE(meta.ok()) << meta.error();
    // A process-wide counter plus the pid gives each test its own credential service name.
    // Sessions stored by other runs, or by earlier tests in this process, then cannot be read back
    // here.
    static std::atomic<int> counter{0};
    store = std::make_shared<test::RenamedServiceStore>(
        make_platform_credential_store(), ".commands-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    state = std::make_shared<AppState>();
    state->device_id = "device-7";
    state->meta_db = *meta;
    state->auth = build_auth_state(*meta, store);
    // Auth calls go to the loopback API, so sign-in URLs and notices can be checked request by
    // request.
    state->auth->api_base = api.base();
    state->indexer = new_indexer(*meta);
    state->cloud = std::make_shared<CloudSync>();
    // The cloud side copies the device id and shares the auth object, which is why push bodies
    // name "device-7".
    state->cloud->device_id = state->device_id;
    state->cloud->auth = state->auth;
    state->cloud->db = *meta;
    state->db = *meta;
    state->restored.open();
    // Commands reach this state through the app, so every call below reads and changes these
    // fields.
    app.manage(state);

    // A raw pointer is kept before ownership moves into set_url_opener, so tests can read the URLs
    // the opener recorded.
    auto opener_owned = std::make_unique<test::RecordingUrlOpener>();
    opener = opener_owned.get();
    set_url_opener(std::move(opener_owned));
    dialogs = std::make_shared<ScriptedDialogs>();
    set_file_dialogs(dialogs);
  }

  void TearDown() override {
    // Background tasks started by commands are joined first, so none is still running while the
    // watcher, dialogs and stored session are torn down.
    app.join_tasks();
    stop_vault_watcher(*state->indexer);
    // Dropping the global dialogs releases this test's ScriptedDialogs. The stored session secret
    // is then deleted, so the per-test service keeps nothing afterwards.
    set_file_dialogs(nullptr);
    (void)store->delete_secret(kSessionCredentialService, kSessionCredentialAccount);
  }

  // Each call takes the app's own dispatch path: name lookup in the table, decoding of the JSON
  // arguments, then an answer made of an ok flag and text.
  CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(table, app, name, std::move(args));
  }

  // A session naming the user, with that user's database active.
  void sign_in(const std::string& user_id, const std::string& token = "tok-9") {
    // Storing the session alone leaves the meta database current. activate_user is what moves the
    // databases, queue and watcher to the user.
    Session s;
    s.access_token = token;
    s.user_id = user_id;
    s.email = user_id + "@example.com";
    store_session(*state->auth, s);
    ASSERT_TRUE(activate_user(*state, user_id).ok());
  }

  // Opens a user's database directly, without signing in, so a test can seed settings such as
  // vault_root before that user is activated.
  DbPtr user_db(const std::string& user_id) {
    auto db = open_user_db(user_id);
    EXPECT_TRUE(db.ok()) << db.error();
    return *db;
  }

  // Each file is written with the text "text of <name>". Creating the folder after the writes
  // covers an empty list, where no write would have made it.
  fs::path make_vault(const std::string& name, std::vector<std::string> files) {
    fs::path vault = home.path() / name;
    for (const auto& f : files) test::write_file(vault / f, "text of " + f);
    fs::create_directories(vault);
    return vault;
  }

  // Reads the queue under its own mutex, because indexer and watcher threads push to it. Entries
  // flagged prune are left out, so only files waiting to be indexed count.
  std::set<fs::path> queued() {
    std::lock_guard lock(state->indexer->queue->mutex);
    std::set<fs::path> out;
    for (const auto& q : state->indexer->queue->paths)
      if (!q.prune) out.insert(q.path);
    return out;
  }

  // The modes of the queued files.
  std::set<IndexMode> queued_modes() {
    std::lock_guard lock(state->indexer->queue->mutex);
    std::set<IndexMode> out;
    for (const auto& q : state->indexer->queue->paths)
      if (!q.prune) out.insert(q.mode);
    return out;
  }

  // The watcher pointer is replaced on each vault change, so it is read under watcher_mutex. A
  // null result means no folder is being watched.
  std::shared_ptr<VaultWatcher> watcher() {
    std::lock_guard lock(state->indexer->watcher_mutex);
    return state->indexer->watcher;
  }

  // A failed read and a missing key both return nullopt, so EXPECT_FALSE on the result covers
  // either case.
  std::optional<std::string> setting(const DbPtr& db, const char* key) {
    auto v = get_setting(*db, key);
    return v.ok() ? *v : std::nullopt;
  }

  test::TempDir home;
  // Declared after home, so the temp dir exists before HOME is pointed at it, because members are
  // built in declaration order.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  FakeApi api;
  CommandTable table;
  TestApp app;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<AppState> state;
  test::RecordingUrlOpener* opener = nullptr;
  std::shared_ptr<ScriptedDialogs> dialogs;
};

// ---- sign-in, user switch, sign-out -----------------------------------------

TEST_F(AccountCommands, SignInThroughTheBrowserAndTheDeepLink) {
  // vault_root is seeded in user-ada's database before any sign-in, so the folder can only be
  // picked up through activation.
  fs::path vault = make_vault("ada-vault", {"a.md", "sub/b.txt"});
  ASSERT_TRUE(set_setting(*user_db("user-ada"), "vault_root", vault.string()).ok());

  // start_login answers with the state value it generated and opens exactly one sign-in URL built
  // from the API base and that state.
  CallAnswer started = call("start_login");
  ASSERT_TRUE(started.ok) << started.text;
  std::string state_value = started.json().get<std::string>();
  ASSERT_EQ(opener->urls.size(), 1u);
  EXPECT_EQ(opener->urls[0], sign_in_url(api.base(), state_value));

  // The browser: the stand-in's sign-in page sends it to the deep link.
  api.config({{"auto_sign_in", true}});
  // The path part of the opened URL is requested from the loopback API. With auto_sign_in set, it
  // answers 302 with the deep link in Location.
  auto page = api.get(opener->urls[0].substr(api.base().size()));
  ASSERT_EQ(page.status, 302);
  std::string link = page.header("location").value_or("");

  // The deep link arrives as a JSON array of URLs and is handed to handle_auth_callback.
  // join_tasks waits for the session exchange and user activation to finish.
  on_deep_link(app, nlohmann::json::array({link}).dump(), handle_auth_callback);
  app.join_tasks();

  // Exactly one event is expected: the success event, carrying the email as a JSON string. The
  // window is shown and then focused.
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop-auth-complete");
  EXPECT_EQ(events[0].second, "\"ada@example.com\"");
  EXPECT_EQ(app.window.calls(), (std::vector<std::string>{"show", "focus"}));

  // The user's database lives at users/<sanitized id>/morvex.db under the data dir. All three
  // holders of a current database must point at it.
  fs::path expected_db = data_dir() / "users" / sanitize_user_id("user-ada") / "morvex.db";
  EXPECT_EQ(state->current_db()->path(), expected_db);
  EXPECT_EQ(state->cloud->current_db()->path(), expected_db);
  EXPECT_EQ(state->indexer->current_db()->path(), expected_db);
  EXPECT_EQ(state->current_vault_root(), vault);
  EXPECT_EQ(queued(), (std::set<fs::path>{vault / "a.md", vault / "sub" / "b.txt"}));
  // Sign-in leaves unchanged files alone: a full re-index would cost every
  // sign-in the whole vault.
  EXPECT_EQ(queued_modes(), (std::set<IndexMode>{IndexMode::kSkipUnchanged}));
  ASSERT_TRUE(watcher());
  EXPECT_EQ(watcher()->folder(), vault);
  EXPECT_EQ(setting(state->meta_db, "active_user_id"), "user-ada");
  // After a successful exchange, the pending desktop_auth_state is cleared to an empty string and
  // active_user_id records the signed-in user.
  EXPECT_EQ(setting(state->meta_db, "desktop_auth_state"), "");

  SessionStatus status = session_status(*state->auth);
  EXPECT_TRUE(status.logged_in);
  EXPECT_EQ(status.email, "ada@example.com");
}

TEST_F(AccountCommands, CallbackFailuresReachThePageAndIgnoredLinksDoNot) {
  // The host here is in upper case, and this link is ignored with no event at all. Only a link the
  // handler accepts can produce an error event.
  handle_auth_callback(app, "morvex://AUTH/callback?code=c&state=s");
  EXPECT_TRUE(app.events().empty());

  ASSERT_TRUE(call("start_login").ok);
  // With a state pending from start_login, a callback whose state differs becomes an error event
  // and leaves the window alone.
  handle_auth_callback(app, "morvex://auth/callback?code=c&state=wrong");
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("desktop-auth-error"), std::string("\"Desktop state mismatch\"")));
  EXPECT_TRUE(app.window.calls().empty());
}

TEST_F(AccountCommands, StartLoginKeepsTheStateWhenTheBrowserFails) {
  // When opening the browser fails, the opener's error text comes back unchanged and the pending
  // state stays stored.
  set_url_opener(std::make_unique<FailingOpener>());
  CallAnswer started = call("start_login");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.text, "no browser here");
  EXPECT_TRUE(read_pending_state(*state->auth).has_value());
}

TEST_F(AccountCommands, AUserDatabaseThatCannotOpenKeepsTheSessionOnly) {
  // A folder where the user's database file belongs.
  fs::create_directories(data_dir() / "users" / sanitize_user_id("user-ada") / "morvex.db");
  // A folder sits where the database file belongs, so opening it fails after the session is
  // already stored. The error event carries the path, the session keeps user-ada, and meta stays
  // current.
  ASSERT_TRUE(call("start_login").ok);
  api.config({{"auto_sign_in", true}});
  auto page = api.get(opener->urls[0].substr(api.base().size()));
  handle_auth_callback(app, page.header("location").value_or(""));

  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop-auth-error");
  const fs::path db_file = data_dir() / "users" / sanitize_user_id("user-ada") / "morvex.db";
  EXPECT_EQ(events[0].second, nlohmann::json("unable to open database file: " + db_file.string()).dump());
  EXPECT_TRUE(app.window.calls().empty());
  EXPECT_EQ(read_session(*state->auth).user_id, "user-ada");
  EXPECT_EQ(state->current_db(), state->meta_db);
}

TEST_F(AccountCommands, SwitchingUsersResetsTheQueueAndSignOutReturnsToMeta) {
  fs::path vault_a = make_vault("vault-a", {"a1.md", "a2.md"});
  fs::path vault_b = make_vault("vault-b", {"b1.md"});
  ASSERT_TRUE(set_setting(*user_db("alice"), "vault_root", vault_a.string()).ok());
  ASSERT_TRUE(set_setting(*user_db("bob"), "vault_root", vault_b.string()).ok());

  sign_in("alice");
  EXPECT_EQ(queued(), (std::set<fs::path>{vault_a / "a1.md", vault_a / "a2.md"}));
  auto first_watcher = watcher();
  ASSERT_TRUE(first_watcher);

  // Switching to bob replaces the queue contents rather than adding to them. It also stops alice's
  // watcher before one is started on vault_b.
  sign_in("bob");
  EXPECT_EQ(queued(), (std::set<fs::path>{vault_b / "b1.md"}));
  EXPECT_TRUE(first_watcher->stopped());
  ASSERT_TRUE(watcher());
  EXPECT_EQ(watcher()->folder(), vault_b);

  // The new watcher feeds the queue from the new folder (once its watches
  // are in place).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::write_file(vault_b / "new.md", "fresh");
  // Polls up to 100 times, 50 ms apart, for about five seconds, because the watcher reports the
  // new file from its own thread.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = queued().count(vault_b / "new.md") > 0;
  }
  EXPECT_TRUE(seen);

  // A user without a vault folder: nothing queued, no watcher.
  sign_in("carol");
  // carol has no vault_root, so activation empties the queue and leaves no vault root set.
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(state->current_vault_root());

  // Sign-out takes two steps. clear_session drops the stored token, and deactivate_user returns
  // every current database to meta, empties the queue and clears active_user_id.
  clear_session(*state->auth);
  deactivate_user(*state);
  EXPECT_EQ(state->current_db(), state->meta_db);
  EXPECT_EQ(state->cloud->current_db(), state->meta_db);
  EXPECT_EQ(state->indexer->current_db(), state->meta_db);
  EXPECT_FALSE(state->current_vault_root());
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(read_session(*state->auth).access_token);
  EXPECT_EQ(setting(state->meta_db, "active_user_id"), "");
}

// ---- vault folder and files ----------------------------------------------------

TEST_F(AccountCommands, PickVaultFolder) {
  // While signed out, the command refuses before any dialog opens, so no title is recorded.
  CallAnswer signed_out = call("pick_vault_folder");
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.text, "Sign in first");
  EXPECT_TRUE(dialogs->titles().empty());

  sign_in("ada");
  // With no scripted answer, the dialog counts as cancelled: the answer is JSON null and no
  // vault_root is written.
  CallAnswer cancelled = call("pick_vault_folder");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_FALSE(setting(state->current_db(), "vault_root"));

  fs::path vault = make_vault("chosen", {"x.md", "deep/y.md"});
  // A chosen folder is stored and becomes the current vault. Its files are queued and it gets a
  // watcher. The answer is the path as a JSON string.
  dialogs->answer_folder(DialogItem::path(vault.string()));
  CallAnswer chosen = call("pick_vault_folder");
  ASSERT_TRUE(chosen.ok) << chosen.text;
  EXPECT_EQ(chosen.json(), vault.string());
  EXPECT_EQ(setting(state->current_db(), "vault_root"), vault.string());
  EXPECT_EQ(state->current_vault_root(), vault);
  EXPECT_EQ(queued(), (std::set<fs::path>{vault / "x.md", vault / "deep" / "y.md"}));
  ASSERT_TRUE(watcher());
  EXPECT_EQ(watcher()->folder(), vault);
  EXPECT_EQ(dialogs->titles(), (std::vector<std::string>{"Choose vault folder", "Choose vault folder"}));
}

// The setting holds text; a lossy copy of such a path names a folder that
// does not exist, which set-up would then watch and fill.
TEST_F(AccountCommands, AFolderWhosePathIsNotUtf8IsRefused) {
  // A first valid pick sets the baseline that each refused pick must leave untouched.
  sign_in("ada");
  fs::path before = make_vault("before", {});
  dialogs->answer_folder(DialogItem::path(before.string()));
  ASSERT_TRUE(call("pick_vault_folder").ok);
  auto first_watcher = watcher();
  ASSERT_TRUE(first_watcher);

  // This folder name holds a byte that is not valid UTF-8. It is offered once as a plain path and
  // once as a percent-escaped file URL.
  fs::path latin1 = make_vault("caf\xE9", {"a.md"});
  for (const DialogItem& item : {DialogItem::path(latin1.string()),
                                 DialogItem::url("file://" + (home.path() / "caf").string() + "%E9")}) {
    SCOPED_TRACE(item.value);
    dialogs->answer_folder(item);
    // Each refusal leaves vault_root, the current root, the empty queue and the very same watcher
    // object in place.
    CallAnswer refused = call("pick_vault_folder");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              "This folder's path is not valid UTF-8, so it cannot be stored. Rename the folder or choose another one.");
    EXPECT_EQ(setting(state->current_db(), "vault_root"), before.string());
    EXPECT_EQ(state->current_vault_root(), before);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(watcher(), first_watcher);
  }
}

TEST_F(AccountCommands, AddFilesFromPicker) {
  sign_in("ada");
  // Without a vault folder, the command refuses before the picker opens.
  CallAnswer no_folder = call("add_files_from_picker");
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.text, "Choose a vault folder first (onboarding or Documents \xE2\x86\x92 Change vault).");
  EXPECT_TRUE(dialogs->titles().empty());

  // Only the stored choice: the folder is made first.
  fs::path vault = home.path() / "stored-vault";
  // Only the setting names the folder, which does not exist yet. The cancelled pick answers 0
  // copies but still creates the folder.
  ASSERT_TRUE(set_setting(*state->current_db(), "vault_root", vault.string()).ok());
  CallAnswer cancelled = call("add_files_from_picker");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "0");
  EXPECT_TRUE(fs::is_directory(vault));

  fs::path picks = home.path() / "picks";
  test::write_file(picks / "report.pdf", "new report");
  test::write_file(picks / "notes.md", "notes");
  // report.pdf and report-1.pdf are already taken in the vault, so the next copy of report.pdf
  // gets the name report-2.pdf.
  test::write_file(vault / "report.pdf", "old");
  test::write_file(vault / "report-1.pdf", "older");
  // The picks mix an existing file, a missing file, a folder and a file URL. Only the two existing
  // files are copied, so the answer is 2.
  dialogs->answer_files(std::vector<DialogItem>{
      DialogItem::path((picks / "report.pdf").string()), DialogItem::path((picks / "gone.md").string()),
      DialogItem::path(picks.string()), DialogItem::url("file://" + (picks / "notes.md").string())});
  CallAnswer added = call("add_files_from_picker");
  ASSERT_TRUE(added.ok) << added.text;
  EXPECT_EQ(added.text, "2");
  // The existing report.pdf is never overwritten, and each copy is queued under its vault name.
  EXPECT_EQ(test::read_file(vault / "report.pdf"), "old");
  EXPECT_EQ(test::read_file(vault / "report-2.pdf"), "new report");
  EXPECT_EQ(test::read_file(vault / "notes.md"), "notes");
  EXPECT_EQ(queued(), (std::set<fs::path>{vault / "report-2.pdf", vault / "notes.md"}));
  EXPECT_EQ(dialogs->titles().back(), "Add files to vault");
}

TEST_F(AccountCommands, ACopyFailureStopsTheRestAndKeepsEarlierCopies) {
  sign_in("ada");
  // The third name is taken and as long as a name can be: its free form,
  // with "-1" added, is too long for the file system.
  std::string longest = std::string(251, 'n') + ".txt";
  // 251 letters plus ".txt" make a 255-byte name. Because that name is taken, the copy tries a
  // variant with "-1" added, 257 bytes long, which the file system rejects.
  fs::path vault = make_vault("v", {longest});
  // The vault root is set directly on the state, bypassing both the picker and the stored setting.
  state->vault_root = vault;
  fs::path picks = home.path() / "picks";
  for (const std::string& n : {std::string("1.txt"), std::string("2.txt"), longest, std::string("4.txt"),
                               std::string("5.txt")}) {
    test::write_file(picks / n, n);
  }
  std::vector<DialogItem> items;
  for (const std::string& n : {std::string("1.txt"), std::string("2.txt"), longest, std::string("4.txt"),
                               std::string("5.txt")}) {
    items.push_back(DialogItem::path((picks / n).string()));
  }
  dialogs->answer_files(items);
  // Copies run in pick order and stop at the first failure. 1.txt and 2.txt stay copied and
  // queued, 4.txt and 5.txt are never reached, and the answer is the copy error.
  CallAnswer added = call("add_files_from_picker");
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(added.text, "Could not copy " + longest + ": File name too long (os error 36)");
  EXPECT_TRUE(fs::exists(vault / "1.txt"));
  EXPECT_TRUE(fs::exists(vault / "2.txt"));
  EXPECT_FALSE(fs::exists(vault / "4.txt"));
  EXPECT_FALSE(fs::exists(vault / "5.txt"));
  EXPECT_EQ(queued(), (std::set<fs::path>{vault / "1.txt", vault / "2.txt"}));
}

TEST_F(AccountCommands, DeleteFileWithAndWithoutTheCloudNotice) {
  sign_in("ada", "tok-del");
  fs::path vault = make_vault("v", {"keep.md", "drop.md"});
  // Rows are upserted directly so delete_file has ids it can resolve to paths.
  auto add_row = [&](const std::string& id, const fs::path& path) {
    FileRecord r;
    r.id = id;
    r.path = path.string();
    r.name = path.filename().string();
    r.status = "indexed";
    ASSERT_TRUE(upsert_file(*state->current_db(), r).ok());
  };
  add_row("id-drop", vault / "drop.md");
  add_row("id-keep", vault / "keep.md");

  // With keepCloud false, the file and its row are removed and no request is sent at all.
  CallAnswer dropped = call("delete_file", {{"fileId", "id-drop"}, {"keepCloud", false}});
  ASSERT_TRUE(dropped.ok) << dropped.text;
  EXPECT_EQ(dropped.text, "null");
  EXPECT_FALSE(fs::exists(vault / "drop.md"));
  EXPECT_TRUE(api.requests().empty());

  // The delete notice is scripted to fail with 500, yet the command still succeeds: a failed
  // notice does not fail the deletion.
  api.script({{"path", "/api/desktop/sync/delete"}, {"status", 500}});
  CallAnswer kept = call("delete_file", {{"fileId", "id-keep"}, {"keepCloud", true}});
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_TRUE(fs::exists(vault / "keep.md"));
  auto notices = api.requests_to("/api/desktop/sync/delete");
  ASSERT_EQ(notices.size(), 1u);
  // The notice sends the file id as document_id along with keep_cloud, and the session token as a
  // Bearer header.
  EXPECT_EQ(notices[0]["body"], R"({"document_id":"id-keep","keep_cloud":true})");
  EXPECT_EQ(notices[0]["headers"]["Authorization"], "Bearer tok-del");
  // With keepCloud true, keep.md stays on disk while both rows are gone.
  auto rows = list_file_rows(*state->current_db());
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());

  // An unknown id is not an error; the answer is simply null.
  CallAnswer unknown = call("delete_file", {{"fileId", "nope"}, {"keepCloud", false}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.text, "null");

  // While signed out, the row is still removed but no notice is sent, so the count stays at one.
  clear_session(*state->auth);
  add_row("id-3", vault / "keep.md");
  CallAnswer signed_out = call("delete_file", {{"fileId", "id-3"}, {"keepCloud", true}});
  EXPECT_TRUE(signed_out.ok);
  EXPECT_EQ(api.requests_to("/api/desktop/sync/delete").size(), 1u);
  EXPECT_TRUE(list_file_rows(*state->current_db())->empty());

  // keepCloud must be a JSON boolean. A number fails argument decoding, and the error names both
  // the key and the command.
  CallAnswer bad = call("delete_file", {{"fileId", "id-3"}, {"keepCloud", 0}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("invalid args `keepCloud` for command `delete_file`")) << bad.text;
}

// Rows deleted for a file that stays on disk would have the next walk
// index it again: only a file that is already gone counts as removed.
TEST_F(AccountCommands, DeleteFileKeepsTheRowsOfAFileThatCannotBeRemoved) {
  sign_in("ada");
  fs::path vault = make_vault("v", {});
  DbPtr db = state->current_db();
  // Each row is marked processing and given one chunk with a 384-float zero embedding. A keyword
  // hit after a failed deletion then shows that the chunk survived.
  auto add_row = [&](const std::string& id, const fs::path& path) {
    FileRecord r;
    r.id = id;
    r.path = path.string();
    r.name = path.filename().string();
    r.status = "processing";
    ASSERT_TRUE(upsert_file(*db, r).ok());
    ChunkRow chunk{"alpha words of " + id, std::nullopt, 0, embedding_blob(std::vector<float>(384, 0.0f))};
    ASSERT_TRUE(store_chunks(*db, id, {chunk}).ok());
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the path the row names
    std::string error;               // empty: the deletion succeeds
  };
  // The first two cases name paths that cannot exist (one runs through a plain file), so the rows
  // go. A folder cannot be removed as a file, so its rows stay.
  std::vector<Case> cases = {
      {"already gone", [&] { return vault / "gone.md"; }, ""},
      {"under a file, not a folder", [&] {
         test::write_file(vault / "plain", "x");
         return vault / "plain" / "inner.md";
       }, ""},
      {"a folder in its place", [&] {
         test::write_file(vault / "dir.md" / "inner.txt", "x");
         return vault / "dir.md";
       }, "Could not delete dir.md: Is a directory (os error 21)"},
  };
  // The superuser may delete anything, so the folder's permissions only
  // refuse an ordinary user.
  if (geteuid() != 0) {
    cases.push_back({"no permission", [&] {
                       fs::path locked = vault / "locked";
                       test::write_file(locked / "mine.md", "x");
                       fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
                       return locked / "mine.md";
                     }, "Could not delete mine.md: Permission denied (os error 13)"});
  }
  // Each case uses its own id, so rows left by one case cannot satisfy another case's checks.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "id-" + std::to_string(i);
    const fs::path path = c.make();
    add_row(id, path);
    CallAnswer answer = call("delete_file", {{"fileId", id}, {"keepCloud", false}});
    auto row = get_file(*db, id);
    ASSERT_TRUE(row.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << answer.text;
      EXPECT_FALSE(row->has_value());
      continue;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.error);
    ASSERT_TRUE(row->has_value());
    // After a failed deletion, the row reads indexed, not the processing it was written with, and
    // its one chunk can still be found.
    EXPECT_EQ((*row)->status, "indexed");
    EXPECT_EQ((*row)->chunk_count, 1);
    auto hits = keyword_search(*db, "alpha", 10);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].file_id, id);
    EXPECT_TRUE(fs::exists(path));
    // Out of the way for the next case.
    ASSERT_TRUE(delete_file_rows(*db, id).ok());
  }
  // Restoring owner permissions lets the temp dir be removed. The error-code form stays quiet when
  // the folder was never made, as under root.
  std::error_code ec;
  fs::permissions(vault / "locked", fs::perms::owner_all, std::filesystem::perm_options::replace, ec);
  // No case sent a notice, because keepCloud was false throughout.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(AccountCommands, OpenExternalUrl) {
  // Surrounding whitespace is trimmed before the check, and the trimmed URL is what the opener
  // records.
  CallAnswer trimmed = call("open_external_url", {{"url", "  https://morvex.io/pricing \n"}});
  ASSERT_TRUE(trimmed.ok) << trimmed.text;
  CallAnswer local = call("open_external_url", {{"url", "http://localhost:5173/"}});
  ASSERT_TRUE(local.ok);
  CallAnswer mail = call("open_external_url", {{"url", "mailto:"}});
  ASSERT_TRUE(mail.ok);
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"https://morvex.io/pricing", "http://localhost:5173/", "mailto:"}));

  // Each of these is refused with the same text and never reaches the opener. They cover a host
  // that only begins with an allowed name, userinfo ahead of another host, localhost without the
  // port accepted above, a scheme in different case, and an unlisted host.
  for (const char* refused : {"https://morvex.io.attacker.example/", "http://localhost:80@attacker.example/",
                              "http://localhost/", "Mailto:x", "https://example.com"}) {
    CallAnswer answer = call("open_external_url", {{"url", refused}});
    EXPECT_FALSE(answer.ok) << refused;
    EXPECT_EQ(answer.text, "URL not allowed");
  }
  // Only the three accepted URLs were recorded.
  EXPECT_EQ(opener->urls.size(), 3u);

  set_url_opener(std::make_unique<FailingOpener>());
  // This URL passes the allow check, so the failure text comes from the opener itself.
  CallAnswer failing = call("open_external_url", {{"url", "cursor://x"}});
  EXPECT_FALSE(failing.ok);
  EXPECT_EQ(failing.text, "no browser here");
}

// ---- the maker's API -------------------------------------------------------------

TEST_F(AccountCommands, CloudCommandsUpdateCheckAndOnboarding) {
  // Cloud sync needs a session; without one the answer is the sign-in error.
  CallAnswer signed_out = call("cloud_sync_now");
  EXPECT_EQ(signed_out.text, "Not signed in");

  sign_in("ada", "tok-c");
  CallAnswer pushed = call("cloud_sync_now");
  ASSERT_TRUE(pushed.ok) << pushed.text;
  EXPECT_EQ(pushed.text, "null");
  // An empty push still names the device, with no files and a null cursor.
  EXPECT_EQ(api.requests_to("/api/desktop/sync/push")[0]["body"], R"({"device_id":"device-7","files":[],"cursor":null})");

  // A pull needs a vault folder to write into.
  CallAnswer no_vault = call("cloud_pull_now");
  EXPECT_EQ(no_vault.text, "Choose a vault folder first");
  fs::path vault = make_vault("v", {});
  state->vault_root = vault;
  // One cloud document becomes a Markdown file named after its title and is queued, and the answer
  // counts it. The cursor from the reply is saved as cloud_pull_cursor.
  api.add_documents({{{"id", "d1"}, {"title", "From the cloud"}}});
  CallAnswer pulled = call("cloud_pull_now");
  ASSERT_TRUE(pulled.ok) << pulled.text;
  EXPECT_EQ(pulled.text, "1");
  EXPECT_EQ(queued(), (std::set<fs::path>{vault / "From the cloud.md"}));
  EXPECT_EQ(setting(state->current_db(), "cloud_pull_cursor"), "1");

  // A refused pull rejects the call and queues nothing.
  api.script({{"path", "/api/desktop/sync/pull"}, {"status", 401}, {"json", {{"error", "token expired"}, {"cursor", "999"}}}});
  // A 401 fails the call with the status text. The cursor in the refused reply is not stored, so
  // the saved cursor stays at 1.
  CallAnswer expired = call("cloud_pull_now");
  EXPECT_FALSE(expired.ok);
  EXPECT_EQ(expired.text, "Sync pull failed: 401 Unauthorized");
  EXPECT_EQ(setting(state->current_db(), "cloud_pull_cursor"), "1");

  CallAnswer update = call("check_for_updates");
  ASSERT_TRUE(update.ok) << update.text;
  // Only a prefix is compared, leaving the fields after update_available unchecked.
  EXPECT_TRUE(update.text.starts_with(R"({"current_version":"0.1.3","latest_version":"0.1.3","update_available":false,)"))
      << update.text;

  // A missing aiTools key fails argument decoding before any request is made.
  CallAnswer missing = call("submit_desktop_onboarding", {{"skipped", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `aiTools` for command `submit_desktop_onboarding`: command submit_desktop_onboarding "
            "missing required key aiTools");
  // Keys go out in snake_case with source set to desktop. Unsent audience and the given null
  // reason both appear as null, and success marks onboarding done in the current database.
  CallAnswer sent = call("submit_desktop_onboarding",
                         {{"reason", nullptr}, {"aiTools", {"cursor"}}, {"referralSource", "x"}, {"skipped", false}});
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(api.requests_to("/api/onboarding")[0]["body"],
            R"({"ai_tools":["cursor"],"audience":null,"reason":null,"referral_source":"x","skipped":false,"source":"desktop"})");
  EXPECT_EQ(setting(state->current_db(), "desktop_onboarding_done"), "1");
}

}  // namespace
}  // namespace morvex
