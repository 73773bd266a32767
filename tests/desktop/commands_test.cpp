// The dispatcher and the synchronous commands, called as the framework
// calls them, over real databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/context.h"
#include "app/setup.h"
#include "auth/session.h"
#include "commands/dispatcher.h"
#include "db/data_dir.h"
#include "db/files.h"
#include "fake_app.h"
#include "indexing/indexer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace morvex {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("morvex-commands-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    register_all_commands(table_);
  }
  void TearDown() override {
    if (state_) stop_indexer_thread(*state_->indexer);
    fs::remove_all(home_);
  }

  void start(bool signed_in) {
    DbPtr meta = open_db(data_dir() / "meta.db").value();
    FileRecord row;
    row.id = "f-meta";
    row.path = "/elsewhere/m.md";
    row.name = "m.md";
    row.status = "indexed";
    ASSERT_TRUE(upsert_file(*meta, row).ok());
    if (signed_in) {
      ASSERT_TRUE(set_setting(*meta, "session_json", R"({"access_token":"t","user_id":"u1"})").ok());
    }
    ASSERT_TRUE(setup_app(app_, generate_context({}, {})).ok());
    app_.run_tasks();  // the account restore
    state_ = app_.state<AppState>();
    stop_indexer_thread(*state_->indexer);  // keep queued paths where the test can see them
  }

  // (resolved, JSON text or failure text)
  std::pair<bool, std::string> call(const std::string& name, json args = json::object()) {
    auto responder = std::make_shared<test::RecordingResponder>();
    Invocation inv{name, std::move(args), "main", responder};
    if (!invoke_handler(table_, app_, inv)) return {false, "Command " + name + " not found"};
    app_.run_tasks();
    EXPECT_EQ(responder->answers.size(), 1u) << name;
    return responder->answers.empty() ? std::pair<bool, std::string>{false, ""} : responder->answers[0];
  }

  fs::path home_;
  test::FakeApp app_;
  CommandTable table_;
  std::shared_ptr<AppState> state_;
};

TEST_F(CommandsTest, NamesMatchExactly) {
  start(false);
  for (const char* name : {"list_file", "List_files", "list_files ", ""}) {
    auto responder = std::make_shared<test::RecordingResponder>();
    Invocation inv{name, json::object(), "main", responder};
    EXPECT_FALSE(invoke_handler(table_, app_, inv)) << name;
    EXPECT_TRUE(responder->answers.empty());
  }
  EXPECT_EQ(call("list_files"), (std::pair<bool, std::string>{true, "[]"}));
}

TEST_F(CommandsTest, SearchArgumentFailures) {
  start(true);
  const std::string prefix = "invalid args `topK` for command `search_vault`: ";
  EXPECT_EQ(call("search_vault", {{"query", "x"}, {"mode", "keyword"}}),
            (std::pair<bool, std::string>{
                false, prefix + "command search_vault missing required key topK"}));
  for (json bad : {json(5.5), json(-1), json("5"), json(nullptr), json(true)}) {
    auto [ok, text] = call("search_vault", {{"query", "x"}, {"mode", "keyword"}, {"topK", bad}});
    EXPECT_FALSE(ok) << bad;
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  }
  // The first unreadable argument in table order is the one named.
  auto [ok, text] = call("search_vault", {{"mode", 1}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "invalid args `query` for command `search_vault`: "
                  "command search_vault missing required key query");
  EXPECT_EQ(call("search_vault", {{"query", "x"}, {"mode", "keyword"}, {"topK", 0}}),
            (std::pair<bool, std::string>{true, "[]"}));
}

TEST_F(CommandsTest, VaultCommandsAnswerEmptyWhileSignedOut) {
  start(false);
  EXPECT_EQ(call("list_files").second, "[]");  // although meta.db holds a row
  EXPECT_EQ(call("search_vault", {{"query", "m"}, {"mode", "keyword"}, {"topK", 5}}).second, "[]");
  EXPECT_EQ(call("get_vault_path").second, "null");
  EXPECT_EQ(call("get_desktop_onboarding_done").second, "false");
  EXPECT_EQ(call("get_session").second, R"({"email":null,"logged_in":false,"user_id":null})");
}

TEST_F(CommandsTest, VaultPathFallsBackToTheStoredSetting) {
  start(true);
  EXPECT_EQ(call("get_vault_path").second, "null");
  ASSERT_TRUE(set_setting(*state_->current_db(), "vault_root", "/stored/vault").ok());
  EXPECT_EQ(call("get_vault_path").second, "\"/stored/vault\"");
  {
    std::unique_lock lock(state_->vault_root_lock);
    state_->vault_root = fs::path("/in/memory");
  }
  EXPECT_EQ(call("get_vault_path").second, "\"/in/memory\"");
}

TEST_F(CommandsTest, OnboardingIsDoneOnlyForExactlyOne) {
  start(true);
  DbPtr db = state_->current_db();
  for (auto [value, want] : std::vector<std::pair<const char*, const char*>>{
           {"1", "true"}, {"1 ", "false"}, {"true", "false"}, {"", "false"}}) {
    ASSERT_TRUE(set_setting(*db, "desktop_onboarding_done", value).ok());
    EXPECT_EQ(call("get_desktop_onboarding_done").second, want) << '"' << value << '"';
  }
}

TEST_F(CommandsTest, ReindexQueuesAKnownFileEvenTwice) {
  start(true);
  FileRecord row;
  row.id = "f1";
  row.path = (home_ / "x.md").string();
  row.name = "x.md";
  row.status = "indexed";
  ASSERT_TRUE(upsert_file(*state_->current_db(), row).ok());
  EXPECT_EQ(call("reindex_file", {{"fileId", "nope"}}), (std::pair<bool, std::string>{false, "File not found"}));
  EXPECT_EQ(call("reindex_file", {{"fileId", "f1"}}).second, "null");
  EXPECT_EQ(call("reindex_file", {{"fileId", "f1"}}).second, "null");
  EXPECT_EQ(call("get_indexer_status").second,
            R"({"idle":false,"queue_depth":2,"active_file":null,"indexed_count":0,"error_count":0})");
  EXPECT_FALSE(call("reindex_file", {{"fileId", 1}}).first);
}

TEST_F(CommandsTest, LogoutSwitchesEveryHolderBackToMetaDb) {
  start(true);
  ASSERT_NE(state_->current_db(), state_->meta_db);
  FileRecord row;
  row.id = "f1";
  row.path = (home_ / "x.md").string();
  row.name = "x.md";
  ASSERT_TRUE(upsert_file(*state_->current_db(), row).ok());
  ASSERT_EQ(call("reindex_file", {{"fileId", "f1"}}).second, "null");

  EXPECT_EQ(call("logout").second, "null");
  EXPECT_EQ(call("get_session").second, R"({"email":null,"logged_in":false,"user_id":null})");
  EXPECT_EQ(state_->current_db(), state_->meta_db);
  EXPECT_EQ(state_->cloud->current_db(), state_->meta_db);
  EXPECT_EQ(state_->indexer->current_db(), state_->meta_db);
  EXPECT_EQ(call("get_indexer_status").second,
            R"({"idle":true,"queue_depth":0,"active_file":null,"indexed_count":0,"error_count":0})");
  EXPECT_EQ(get_setting(*state_->meta_db, "active_user_id").value(), "");
  // Signed out already: still null, and the queue is emptied again.
  EXPECT_EQ(call("logout").second, "null");
}

TEST_F(CommandsTest, FixedAnswers) {
  start(false);
  EXPECT_EQ(call("get_app_version").second, "\"0.1.3\"");
  EXPECT_EQ(call("start_mcp_server").second, "0");
}

// The whole table: every name the page may call, how it runs, and whether
// it waits for the account restore at start.
TEST(CommandTableTest, EveryCommandWithItsKind) {
  using K = CommandKind;
  using N = CommandNeeds;
  const std::map<std::string, std::pair<K, N>> want = {
      {"start_login", {K::Async, N::Account}},
      {"logout", {K::Async, N::Account}},
      {"get_session", {K::Sync, N::Account}},
      {"pick_vault_folder", {K::Async, N::Account}},
      {"add_files_from_picker", {K::Async, N::Account}},
      {"list_files", {K::Sync, N::Account}},
      {"delete_file", {K::Async, N::Account}},
      {"reindex_file", {K::Sync, N::Account}},
      {"search_vault", {K::Async, N::Account}},
      {"get_vault_path", {K::Sync, N::Account}},
      {"get_mcp_config", {K::Sync, N::Nothing}},
      {"get_app_version", {K::Sync, N::Nothing}},
      {"start_mcp_server", {K::Sync, N::Nothing}},
      {"install_mcp_client", {K::Sync, N::Nothing}},
      {"get_mcp_install_status", {K::Sync, N::Nothing}},
      {"get_indexer_status", {K::Sync, N::Account}},
      {"cloud_sync_now", {K::Async, N::Account}},
      {"cloud_pull_now", {K::Async, N::Account}},
      {"open_external_url", {K::Async, N::Account}},
      {"check_for_updates", {K::Async, N::Account}},
      {"submit_desktop_onboarding", {K::Async, N::Account}},
      {"get_desktop_onboarding_done", {K::Sync, N::Account}},
  };
  ASSERT_EQ(want.size(), 22u);
  CommandTable table;
  register_all_commands(table);
  std::vector<std::string> names = table.names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want_names;
  for (const auto& [name, kind] : want) want_names.push_back(name);
  EXPECT_EQ(names, want_names);
  for (const auto& [name, expected] : want) {
    const CommandTable::Entry* entry = table.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, expected.first) << name;
    EXPECT_EQ(entry->needs, expected.second) << name;
  }
}

TEST(ArgsTest, TypesAreReadStrictly) {
  Args args("cmd", json{{"s", "x"}, {"n", nullptr}, {"l", {"a", "b"}}, {"bad_l", {"a", 1}},
                        {"b", true}, {"zero", 0}, {"i", 7}, {"big", 18446744073709551615ull}});
  EXPECT_EQ(args.text("s").value(), "x");
  EXPECT_FALSE(args.text("n").ok());
  EXPECT_FALSE(args.text_or_null("n").value().has_value());
  EXPECT_FALSE(args.text_or_null("absent").value().has_value());
  EXPECT_EQ(args.text_or_null("s").value(), "x");
  EXPECT_FALSE(args.text_or_null("b").ok());
  EXPECT_EQ(args.text_list("l").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(args.text_list("bad_l").ok());
  EXPECT_FALSE(args.text_list("s").ok());
  EXPECT_TRUE(args.boolean("b").value());
  EXPECT_FALSE(args.boolean("zero").ok());
  EXPECT_FALSE(args.boolean("s").ok());
  EXPECT_EQ(args.non_negative_integer("i").value(), 7u);
  EXPECT_EQ(args.non_negative_integer("big").value(), 18446744073709551615ull);
  EXPECT_EQ(args.boolean("missing").error(),
            "invalid args `missing` for command `cmd`: command cmd missing required key missing");
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

std::shared_ptr<AppState> restored_state() {
  auto state = std::make_shared<AppState>();
  state->restored.open();
  return state;
}

TEST(DispatcherTest, AThrowingBodyStillAnswersOnce) {
  test::FakeApp app;
  app.manage(restored_state());
  CommandTable table;
  table.add("boom_sync", CommandKind::Sync, [](CommandContext&) -> CommandOutput {
    throw std::runtime_error("broken");
  });
  table.add("boom_async", CommandKind::Async, [](CommandContext&) -> CommandOutput {
    throw std::runtime_error("broken too");
  });
  for (const char* name : {"boom_sync", "boom_async"}) {
    auto responder = std::make_shared<test::RecordingResponder>();
    Invocation inv{name, json::object(), "main", responder};
    EXPECT_TRUE(invoke_handler(table, app, inv));
    app.run_tasks();
    ASSERT_EQ(responder->answers.size(), 1u) << name;
    EXPECT_FALSE(responder->answers[0].first);
  }
}

TEST(DispatcherTest, AsynchronousBodiesRunOnTheRuntimeAndReadArgumentsThere) {
  test::FakeApp app;
  app.manage(restored_state());
  CommandTable table;
  table.add("slow", CommandKind::Async, [](CommandContext& ctx) -> CommandOutput {
    auto flag = ctx.args.boolean("flag");
    if (!flag) return std::move(flag).take_error();
    return nlohmann::ordered_json(*flag);
  });
  auto ok = std::make_shared<test::RecordingResponder>();
  Invocation good{"slow", json{{"flag", true}}, "main", ok};
  EXPECT_TRUE(invoke_handler(table, app, good));
  auto bad = std::make_shared<test::RecordingResponder>();
  Invocation wrong{"slow", json{{"flag", "false"}}, "main", bad};
  EXPECT_TRUE(invoke_handler(table, app, wrong));
  EXPECT_TRUE(ok->answers.empty());  // nothing ran on the calling thread
  EXPECT_TRUE(bad->answers.empty());
  EXPECT_EQ(app.run_tasks(), 2u);
  EXPECT_EQ(ok->answers, (std::vector<std::pair<bool, std::string>>{{true, "true"}}));
  ASSERT_EQ(bad->answers.size(), 1u);
  EXPECT_EQ(bad->answers[0].second.rfind("invalid args `flag` for command `slow`: ", 0), 0u);
}

}  // namespace
}  // namespace morvex
