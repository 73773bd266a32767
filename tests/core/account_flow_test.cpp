// Sign-in completion, cloud push and pull, and the onboarding submission
// against the loopback stand-in of the maker's API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>

#include "../support/fake_api.h"
#include "auth/callback.h"
#include "cloud/onboarding.h"
#include "cloud/sync.h"
#include "db/files.h"
#include "platform_doubles.h"
#include "support_env.h"
#include "util/vault_files.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::FakeApi;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(dir.path() / "meta.db");
    ASSERT_TRUE(db.ok()) << db.error();
    meta = *db;
    static std::atomic<int> counter{0};
    store = std::make_shared<test::RenamedServiceStore>(
        make_platform_credential_store(), ".account-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    auth = build_auth_state(meta, store);
    auth->api_base = api.base();
    cloud.device_id = "device-1";
    cloud.auth = auth;
    cloud.db = meta;
  }
  void TearDown() override { (void)store->delete_secret(kSessionCredentialService, kSessionCredentialAccount); }

  void sign_in_as(const std::string& token) {
    Session s;
    s.access_token = token;
    s.user_id = "u1";
    store_session(*auth, s);
  }
  std::optional<std::string> setting(const char* key) {
    auto v = get_setting(*meta, key);
    return v.ok() ? *v : std::nullopt;
  }
  // A callback URL the sign-in page of the stand-in sends the browser to.
  std::string callback_for(const std::string& state) {
    auto page = api.get("/auth/sign-in/complete?state=" + state + "&email=ada%40example.com&user_id=user-ada");
    EXPECT_EQ(page.status, 302);
    return page.header("location").value_or("");
  }

  test::TempDir dir;
  FakeApi api;
  DbPtr meta;
  std::shared_ptr<CredentialStore> store;
  AuthStatePtr auth;
  CloudSync cloud;
};

TEST_F(AccountFlow, SignInStoresTheSessionAndClearsThePendingState) {
  SignInStart start = begin_sign_in(*auth);
  EXPECT_EQ(start.url, api.base() + "/auth/sign-in?desktop=1&state=" + start.state);
  EXPECT_EQ(read_pending_state(*auth), start.state);
  EXPECT_EQ(setting("desktop_auth_state"), start.state);

  auto outcome = complete_sign_in(*auth, callback_for(start.state));
  ASSERT_EQ(outcome.kind, CallbackOutcome::Kind::kSignedIn) << outcome.message;
  EXPECT_EQ(outcome.session.email, "ada@example.com");
  EXPECT_EQ(outcome.session.user_id, "user-ada");
  EXPECT_TRUE(outcome.session.access_token.has_value());
  EXPECT_TRUE(outcome.session.expires_at.has_value());
  EXPECT_EQ(read_session(*auth), outcome.session);
  EXPECT_FALSE(read_pending_state(*auth));
  EXPECT_EQ(setting("desktop_auth_state"), "");
  EXPECT_EQ(setting("active_user_id"), "user-ada");

  auto exchange = api.requests_to("/api/auth/desktop/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(exchange[0]["headers"].contains("Authorization"));
  auto body = nlohmann::json::parse(exchange[0]["body"].get<std::string>());
  EXPECT_EQ(body["state"], start.state);

  // The same link again: nothing is pending any more.
  auto again = complete_sign_in(*auth, callback_for(start.state));
  EXPECT_EQ(again.kind, CallbackOutcome::Kind::kFailed);
  EXPECT_EQ(again.message, "Desktop state mismatch");
}

TEST_F(AccountFlow, CallbacksThatStopBeforeTheExchange) {
  struct Case {
    std::string url;
    CallbackOutcome::Kind kind;
    std::string message;
  };
  begin_sign_in(*auth);
  std::string pending = *read_pending_state(*auth);
  const Case cases[] = {
      {"morvex://AUTH/callback?code=c&state=" + pending, CallbackOutcome::Kind::kIgnored, ""},
      {"morvex://auth/callback/?code=c&state=" + pending, CallbackOutcome::Kind::kIgnored, ""},
      {"https://auth/callback?code=c&state=" + pending, CallbackOutcome::Kind::kIgnored, ""},
      {"morvex://auth/callback?state=" + pending, CallbackOutcome::Kind::kFailed,
       "Missing code or state in callback URL"},
      {"morvex://auth/callback?code=c", CallbackOutcome::Kind::kFailed, "Missing code or state in callback URL"},
      {"morvex://auth/callback?code=c&state=other", CallbackOutcome::Kind::kFailed, "Desktop state mismatch"},
      {"morvex://auth/callback?code=c&state=" + pending + "&state=x", CallbackOutcome::Kind::kFailed,
       "Desktop state mismatch"},
      {"morvex://auth/callback?code=c&state=" + pending + "x", CallbackOutcome::Kind::kFailed,
       "Desktop state mismatch"},
  };
  for (const auto& c : cases) {
    auto outcome = complete_sign_in(*auth, c.url);
    EXPECT_EQ(outcome.kind, c.kind) << c.url;
    EXPECT_EQ(outcome.message, c.message) << c.url;
  }
  EXPECT_TRUE(api.requests_to("/api/auth/desktop/exchange").empty());
  EXPECT_EQ(read_pending_state(*auth), pending);

  // Nothing pending: even an empty state is a mismatch.
  clear_pending_state(*auth);
  auto none = complete_sign_in(*auth, "morvex://auth/callback?code=c&state=");
  EXPECT_EQ(none.message, "Desktop state mismatch");
}

TEST_F(AccountFlow, ExchangeFailuresLeaveTheSignInPending) {
  const std::string long_body = std::string(150, 'a') + std::string(150, 'b');
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string message;
  };
  const Case cases[] = {
      {"refused", {{"status", 401}, {"body", long_body}}, "Auth exchange failed: " + long_body.substr(0, 200)},
      {"multi-byte body", {{"status", 500}, {"body", std::string(250, 'x').replace(199, 1, "\xC3\xA9")}},
       "Auth exchange failed: " + std::string(199, 'x') + "\xC3\xA9"},
      {"refused, body cut", {{"status", 502}, {"mode", "cut_body"}, {"body", "partial"}}, "Auth exchange failed: "},
      {"not json", {{"status", 200}, {"body", "<html>"}},
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"token a number", {{"status", 200}, {"json", {{"access_token", 5}}}}, "Missing access_token"},
      {"an array", {{"status", 200}, {"json", nlohmann::json::array({"access_token"})}}, "Missing access_token"},
      {"nested too deep",
       {{"status", 200}, {"body", R"({"access_token":"t","x":)" + std::string(127, '[') + std::string(127, ']') + "}"}},
       "recursion limit exceeded"},
      {"connection dropped", {{"mode", "drop"}}, "Empty reply from server"},
  };
  std::string state = begin_sign_in(*auth).state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = c.script;
    script["path"] = "/api/auth/desktop/exchange";
    api.script(script);
    auto outcome = complete_sign_in(*auth, "morvex://auth/callback?code=abc&state=" + state);
    EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::kFailed);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(read_pending_state(*auth), state);
    EXPECT_FALSE(read_session(*auth).access_token);
  }
}

TEST_F(AccountFlow, ACutTokenNeverReachesTheMessage) {
  std::string state = begin_sign_in(*auth).state;
  api.script({{"path", "/api/auth/desktop/exchange"}, {"status", 200}, {"body", R"({"access_token":"tok-SECRET-1)"}});
  auto outcome = complete_sign_in(*auth, "morvex://auth/callback?code=abc&state=" + state);
  ASSERT_EQ(outcome.kind, CallbackOutcome::Kind::kFailed);
  EXPECT_EQ(outcome.message.find("SECRET"), std::string::npos) << outcome.message;
}

TEST_F(AccountFlow, AReplyWithoutUserOrWithAFractionalExpiry) {
  std::string state = begin_sign_in(*auth).state;
  api.script({{"path", "/api/auth/desktop/exchange"},
              {"json", {{"access_token", "t1"}, {"expires_at", 1.5}, {"email", 7}, {"extra", true}}}});
  auto outcome = complete_sign_in(*auth, "morvex://auth/callback?code=&state=" + state);
  ASSERT_EQ(outcome.kind, CallbackOutcome::Kind::kSignedIn) << outcome.message;
  Session expected;
  expected.access_token = "t1";
  EXPECT_EQ(outcome.session, expected);
  EXPECT_EQ(read_session(*auth), expected);
  EXPECT_FALSE(setting("active_user_id").has_value());
  auto sent = nlohmann::json::parse(api.requests_to("/api/auth/desktop/exchange")[0]["body"].get<std::string>());
  EXPECT_EQ(sent["code"], "");
}

// ---- push ------------------------------------------------------------------

TEST_F(AccountFlow, PushRegistersTheDeviceThenSendsEveryRow) {
  sign_in_as("tok-1");
  FileRecord row;
  row.id = "f1";
  row.path = "/vault/b.md";
  row.name = "b.md";
  row.size_bytes = 42;
  row.status = "error";
  ASSERT_TRUE(upsert_file(*meta, row).ok());
  ASSERT_TRUE(cloud_sync_now(cloud).ok());

  auto device = api.requests_to("/api/desktop/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0]["headers"]["Authorization"], "Bearer tok-1");
  auto registration = nlohmann::json::parse(device[0]["body"].get<std::string>());
  EXPECT_EQ(registration["device_id"], "device-1");
  EXPECT_EQ(registration["app_version"], "0.1.3");
  auto push = api.requests_to("/api/desktop/sync/push");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0]["body"],
            R"({"device_id":"device-1","files":[{"local_id":"f1","path":"/vault/b.md","checksum":null,"size_bytes":42}],"cursor":null})");
}

TEST_F(AccountFlow, PushFailures) {
  EXPECT_EQ(cloud_sync_now(cloud).error(), "Not signed in");
  EXPECT_TRUE(api.requests().empty());

  sign_in_as("tok-1");
  api.script({{"path", "/api/desktop/device"}, {"status", 404}});
  EXPECT_EQ(cloud_sync_now(cloud).error(), "Device register failed: 404 Not Found");
  EXPECT_TRUE(api.requests_to("/api/desktop/sync/push").empty());

  api.script({{"path", "/api/desktop/sync/push"}, {"status", 500}});
  EXPECT_EQ(cloud_sync_now(cloud).error(), "Sync push failed: 500 Internal Server Error");

  api.script({{"path", "/api/desktop/sync/push"}, {"status", 599}});
  EXPECT_EQ(cloud_sync_now(cloud).error(), "Sync push failed: 599 <unknown status code>");

  api.script({{"path", "/api/desktop/device"}, {"mode", "drop"}});
  Status dropped = cloud_sync_now(cloud);
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().empty());
  EXPECT_EQ(dropped.error().find("tok-1"), std::string::npos);
}

// ---- pull ------------------------------------------------------------------

class CloudPull : public AccountFlow {
 protected:
  void SetUp() override {
    AccountFlow::SetUp();
    vault = dir.path() / "vault";
    fs::create_directories(vault);
    sign_in_as("tok-2");
  }
  Result<uint64_t> pull() {
    return cloud_pull_now(cloud, vault, [this](const fs::path& folder) { walked.push_back(folder); });
  }
  fs::path vault;
  std::vector<fs::path> walked;
};

TEST_F(CloudPull, WritesStubsAndKeepsTheCursor) {
  std::ofstream(vault / "notes.md") << "mine";
  api.add_documents({{{"id", "d1"}, {"title", "notes"}},
                     {{"id", "d2"}, {"title", "a/b:c"}},
                     {{"id", "d3"}, {"title", "a/b:c"}},
                     nlohmann::json::object()});
  auto first = pull();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(read_text(vault / "notes.md"), "mine");
  EXPECT_TRUE(read_text(vault / "notes-1.md").starts_with("# notes\n\nCloud document id: d1\n"));
  EXPECT_TRUE(read_text(vault / "a_b_c.md").starts_with("# a/b:c\n"));
  EXPECT_NE(read_text(vault / "a_b_c-1.md").find("id: d3"), std::string::npos);
  EXPECT_NE(read_text(vault / "Untitled.md").find("Cloud document id: doc\n"), std::string::npos);
  EXPECT_EQ(walked, std::vector<fs::path>{vault});

  auto pulls = api.requests_to("/api/desktop/sync/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["query"], "device_id=device-1&since=");
  EXPECT_EQ(pulls[0]["headers"]["Authorization"], "Bearer tok-2");
  auto cursor = get_setting(*meta, "cloud_pull_cursor");
  ASSERT_TRUE(cursor.ok() && cursor->has_value());
  EXPECT_EQ(**cursor, "4");

  // The next pull starts after these documents.
  api.add_documents({{{"id", "d5"}, {"title", "later"}}});
  auto second = pull();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(api.requests_to("/api/desktop/sync/pull")[1]["query"], "device_id=device-1&since=4");
}

TEST_F(CloudPull, RepliesWithoutDocumentsOrWithOddCursors) {
  ASSERT_TRUE(set_setting(*meta, "cloud_pull_cursor", "c0").ok());
  api.script({{"path", "/api/desktop/sync/pull"}, {"json", {{"cursor", 7}}}});
  auto numeric = pull();
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(*numeric, 0u);
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "c0");
  EXPECT_EQ(walked.size(), 1u);

  api.script({{"path", "/api/desktop/sync/pull"}, {"body", "<html>"}});
  auto not_json = pull();
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal");
  EXPECT_EQ(walked.size(), 1u);
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "c0");
}

// A refused pull is a failure even when its body looks like a reply.
TEST_F(CloudPull, ErrorStatusesFailAndChangeNothing) {
  ASSERT_TRUE(set_setting(*meta, "cloud_pull_cursor", "c0").ok());
  struct Case {
    int status;
    nlohmann::json body;
    std::string message;
  };
  const Case cases[] = {
      {401, {{"error", "token expired"}, {"cursor", "999"}}, "Sync pull failed: 401 Unauthorized"},
      {500, {{"documents", {{{"id", "d1"}, {"title", "x"}}}}, {"cursor", "c9"}}, "Sync pull failed: 500 Internal Server Error"},
      {302, {{"documents", {{{"id", "d1"}, {"title", "x"}}}}, {"cursor", "c9"}}, "Sync pull failed: 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.script({{"path", "/api/desktop/sync/pull"}, {"status", c.status}, {"json", c.body}});
    auto pulled = pull();
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error(), c.message);
  }
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "c0");
  EXPECT_TRUE(fs::is_empty(vault));
  EXPECT_TRUE(walked.empty());
}

// While set, a write past `bytes` fails with EFBIG instead of ending the
// process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    struct rlimit small = old_limit_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  struct rlimit old_limit_ {};
  struct sigaction old_action_ {};
};

// Documents whose stubs could not be written are pulled again: the cursor
// stays until every stub exists, and a retry copies none of the others.
TEST_F(CloudPull, StubsThatCannotBeWrittenKeepTheCursor) {
  // A stub over the file-size limit stands in for a full disk.
  const std::string huge_id(256 * 1024, 'i');
  api.add_documents({{{"id", huge_id}, {"title", "big"}}, {{"id", "d2"}, {"title", "ok"}}});
  const std::string message =
      "Could not write 1 of 2 pulled documents (big.md: File too large (os error 27)); the next pull tries them again";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Result<uint64_t> pulled = make_error("not pulled");
    {
      FileSizeLimit limit(64 * 1024);
      pulled = pull();
    }
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error(), message);
    EXPECT_FALSE(get_setting(*meta, "cloud_pull_cursor")->has_value());
    EXPECT_EQ(api.requests_to("/api/desktop/sync/pull")[attempt]["query"], "device_id=device-1&since=");
  }
  // The first attempt wrote ok.md and queued it; the second found it there.
  EXPECT_EQ(walked, std::vector<fs::path>{vault});
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(vault)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ok.md"});
  EXPECT_TRUE(read_text(vault / "ok.md").starts_with("# ok\n\nCloud document id: d2\n"));
}

// A title over the file-name limit blocked every later pull: its stub could
// never be written, so the cursor never moved.
TEST_F(CloudPull, ALongTitleIsCutToFitAndTheCursorMoves) {
  std::string title, stem;
  for (int i = 0; i < 100; ++i) title += "\xE6\xBC\xA2";  // 300 bytes
  for (int i = 0; i < 82; ++i) stem += "\xE6\xBC\xA2";
  api.add_documents({{{"id", "d1"}, {"title", title}}, {{"id", "d2"}, {"title", title}}});
  auto pulled = pull();
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(*pulled, 2u);
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "2");
  EXPECT_EQ(read_text(vault / (stem + ".md")), cloud_stub_content(title, "d1"));
  EXPECT_TRUE(read_text(vault / (stem + "-1.md")).starts_with("# " + title + "\n\nCloud document id: d2\n"));

  auto next = pull();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, 0u);
  EXPECT_EQ(api.requests_to("/api/desktop/sync/pull")[1]["query"], "device_id=device-1&since=2");
}

TEST_F(CloudPull, AVanishedVaultFolderKeepsTheCursor) {
  ASSERT_TRUE(set_setting(*meta, "cloud_pull_cursor", "c0").ok());
  fs::remove_all(vault);
  const nlohmann::json reply = {{"documents", {{{"id", "d1"}, {"title", "x"}}}}, {"cursor", "c9"}};
  api.script({{"path", "/api/desktop/sync/pull"}, {"json", reply}});
  auto pulled = pull();
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error(),
            "Could not write 1 of 1 pulled documents (x.md: No such file or directory (os error 2)); the next pull "
            "tries them again");
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "c0");
  EXPECT_TRUE(walked.empty());

  // Once the folder is back, the same documents arrive again.
  fs::create_directories(vault);
  api.script({{"path", "/api/desktop/sync/pull"}, {"json", reply}});
  auto again = pull();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 1u);
  EXPECT_TRUE(fs::exists(vault / "x.md"));
  EXPECT_EQ(**get_setting(*meta, "cloud_pull_cursor"), "c9");
  EXPECT_EQ(api.requests_to("/api/desktop/sync/pull")[1]["query"], "device_id=device-1&since=c0");
}

TEST_F(CloudPull, TitlesNeverWriteOutsideTheVault) {
  api.script({{"path", "/api/desktop/sync/pull"},
              {"json",
               {{"documents",
                 {{{"id", "1"}, {"title", "../../escape"}},
                  {{"id", "2"}, {"title", "..\\up"}},
                  {{"id", "3"}, {"title", "/abs/path"}},
                  {{"id", "4"}, {"title", std::string("ctl\x01\x1f")}},
                  {{"id", "5"}, {"title", ".."}}}}}}});
  auto pulled = pull();
  ASSERT_TRUE(pulled.ok());
  EXPECT_EQ(*pulled, 5u);
  size_t outside = 0;
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file() && e.path().parent_path() != vault && e.path().filename() != "meta.db" &&
        !e.path().filename().string().starts_with("meta.db")) {
      ++outside;
    }
  }
  EXPECT_EQ(outside, 0u);
  size_t inside = 0;
  for (auto& e : fs::directory_iterator(vault)) inside += e.is_regular_file();
  EXPECT_EQ(inside, 5u);
}

TEST_F(CloudPull, NeedsAFolderAndAToken) {
  auto no_folder = cloud_pull_now(cloud, std::nullopt, {});
  EXPECT_EQ(no_folder.error(), "Choose a vault folder first");
  clear_session(*auth);
  EXPECT_EQ(pull().error(), "Not signed in");
  EXPECT_TRUE(api.requests().empty());
}

// ---- onboarding ------------------------------------------------------------

TEST_F(AccountFlow, OnboardingBodyAndDoneMark) {
  auto active = [this] { return meta; };
  OnboardingSubmission s;
  s.referral_source = "friend";
  EXPECT_EQ(submit_desktop_onboarding(*auth, s, active).error(), "Not signed in");
  EXPECT_TRUE(api.requests().empty());

  sign_in_as("tok-3");
  api.script({{"path", "/api/onboarding"}, {"status", 201}});
  ASSERT_TRUE(submit_desktop_onboarding(*auth, s, active).ok());
  auto sent = api.requests_to("/api/onboarding");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"],
            R"({"ai_tools":[],"audience":null,"reason":null,"referral_source":"friend","skipped":false,"source":"desktop"})");
  EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer tok-3");
  EXPECT_EQ(**get_setting(*meta, "desktop_onboarding_done"), "1");

  OnboardingSubmission full{{"cursor", "claude"}, "me", "why", std::nullopt, true};
  EXPECT_EQ(write_onboarding_submission(full),
            R"({"ai_tools":["cursor","claude"],"audience":"me","reason":"why","referral_source":null,"skipped":true,"source":"desktop"})");
}

TEST_F(AccountFlow, RefusedOnboardingKeepsThe160FirstCharacters) {
  sign_in_as("tok-3");
  auto active = [this] { return meta; };
  std::string ascii = std::string(100, 'a') + std::string(200, 'b');
  api.script({{"path", "/api/onboarding"}, {"status", 400}, {"body", ascii}});
  EXPECT_EQ(submit_desktop_onboarding(*auth, {}, active).error(), "Could not save onboarding: " + ascii.substr(0, 160));

  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  api.script({{"path", "/api/onboarding"}, {"status", 422}, {"body", wide}});
  EXPECT_EQ(submit_desktop_onboarding(*auth, {}, active).error(), "Could not save onboarding: " + wide.substr(0, 320));
  EXPECT_FALSE(get_setting(*meta, "desktop_onboarding_done")->has_value());
}

}  // namespace
}  // namespace morvex
