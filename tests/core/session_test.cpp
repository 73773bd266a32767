// The session record, its restore at start-up and its stores: a real
// meta.db and the real Secret Service of the test session.
#include "auth/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>

#include "platform_doubles.h"
#include "test_support.h"
#include "support_env.h"

namespace morvex {
namespace {

using test::ScopedEnv;

std::string base64url(const std::string& bytes, bool padded) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::string make_jwt(const std::string& claims, bool padded = false) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})", false) + "." + base64url(claims, padded) +
         ".c2lnbmF0dXJl";
}

std::optional<std::string> setting(Db& db, const char* key) {
  auto value = get_setting(db, key);
  EXPECT_TRUE(value.ok()) << value.error();
  return value.ok() ? *value : std::nullopt;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_db(dir_.path() / "meta.db");
    ASSERT_TRUE(db.ok()) << db.error();
    meta_ = *db;
    static std::atomic<int> counter{0};
    store_ = std::make_shared<test::RenamedServiceStore>(
        make_platform_credential_store(),
        ".test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  }
  void TearDown() override {
    (void)store_->delete_secret(kSessionCredentialService, kSessionCredentialAccount);
  }

  void put_credential(const std::string& text) {
    Status written = store_->write_secret(kSessionCredentialService, kSessionCredentialAccount, text);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  std::optional<std::string> credential() {
    auto secret = store_->read_secret(kSessionCredentialService, kSessionCredentialAccount);
    EXPECT_TRUE(secret.ok()) << secret.error();
    return secret.ok() ? *secret : std::nullopt;
  }
  void put_setting(const char* key, const std::string& value) {
    ASSERT_TRUE(set_setting(*meta_, key, value).ok());
  }
  AuthStatePtr build() { return build_auth_state(meta_, store_); }

  test::TempDir dir_;
  DbPtr meta_;
  std::shared_ptr<CredentialStore> store_;
  ScopedEnv api_env_{"MORVEX_API_URL", std::nullopt};
  ScopedEnv vite_env_{"VITE_MORVEX_API_URL", std::nullopt};
};

TEST_F(SessionTest, StoredCredentialWinsAndTheLegacyCopyIsNotRead) {
  Session stored{"token-a", "refresh-a", "a@example.com", 1700000000, "user-a"};
  put_credential(write_session_json(stored));
  const std::string legacy = write_session_json(Session{"token-b", {}, {}, {}, "user-b"});
  put_setting("session_json", legacy);

  auto auth = build();
  EXPECT_EQ(read_session(*auth), stored);
  EXPECT_EQ(setting(*meta_, "session_json"), legacy);
  EXPECT_EQ(auth->api_base, kDefaultApiBase);
  EXPECT_FALSE(read_pending_state(*auth).has_value());
}

TEST_F(SessionTest, LegacyPlainTextSessionMovesIntoTheStoreAndIsEmptied) {
  Session legacy{"token-b", {}, "b@example.com", -5, "user-b"};
  put_setting("session_json", write_session_json(legacy));
  // A stored copy without a token does not stop the move.
  put_credential(write_session_json(Session{{}, {}, {}, {}, "user-old"}));

  auto auth = build();
  EXPECT_EQ(read_session(*auth), legacy);
  EXPECT_EQ(credential(), write_session_json(legacy));
  EXPECT_EQ(setting(*meta_, "session_json"), "");

  // The next start finds it in the store alone.
  EXPECT_EQ(read_session(*build()), legacy);
}

TEST_F(SessionTest, UnusableLegacyCopiesChangeNothing) {
  const Session token_less{{}, {}, {}, {}, "user-c"};
  for (const std::string legacy : {"not json", R"({"email":"only@example.com"})", "",
                                   R"({"access_token":5})"}) {
    put_credential(write_session_json(token_less));
    put_setting("session_json", legacy);
    auto auth = build();
    EXPECT_EQ(read_session(*auth), token_less) << legacy;
    EXPECT_FALSE(session_status(*auth).logged_in);
    EXPECT_EQ(session_status(*auth).user_id, "user-c");
    EXPECT_EQ(setting(*meta_, "session_json"), legacy);
  }
}

TEST_F(SessionTest, MissingUserIdComesFromTheTokenSubjectAndIsSaved) {
  const std::string token = make_jwt(R"({"sub":"user-42","exp":1})");
  put_credential(write_session_json(Session{token, {}, {}, {}, {}}));

  auto auth = build();
  const Session expected{token, {}, {}, {}, "user-42"};
  EXPECT_EQ(read_session(*auth), expected);
  EXPECT_EQ(credential(), write_session_json(expected));
  EXPECT_FALSE(setting(*meta_, "active_user_id").has_value());
}

TEST_F(SessionTest, TokenWithoutAStringSubjectLeavesTheUserIdAbsent) {
  for (const std::string& token : {make_jwt(R"({"sub":42})"), std::string("opaque-token")}) {
    put_credential(write_session_json(Session{token, {}, {}, {}, {}}));
    auto auth = build();
    EXPECT_FALSE(read_session(*auth).user_id.has_value()) << token;
    EXPECT_TRUE(session_status(*auth).logged_in);
  }
}

TEST_F(SessionTest, PendingStateIsRestoredUnlessEmpty) {
  EXPECT_FALSE(read_pending_state(*build()).has_value());
  put_setting("desktop_auth_state", "");
  EXPECT_FALSE(read_pending_state(*build()).has_value());
  put_setting("desktop_auth_state", "3f1c0b3e-1111-4222-8333-444455556666");
  EXPECT_EQ(read_pending_state(*build()), "3f1c0b3e-1111-4222-8333-444455556666");
}

TEST_F(SessionTest, StoredSessionSurvivesARestartAndSignOutClearsEveryCopy) {
  auto first = build();
  const Session session{"token-s", "refresh-s", "s@example.com", 1800000000, "user-s"};
  store_session(*first, session);
  EXPECT_EQ(read_session(*first), session);
  EXPECT_EQ(setting(*meta_, "active_user_id"), "user-s");

  auto second = build();
  EXPECT_EQ(read_session(*second), session);
  set_pending_state(*second, "state-1");

  clear_session(*second);
  EXPECT_EQ(read_session(*second), Session{});
  EXPECT_FALSE(read_pending_state(*second).has_value());
  EXPECT_FALSE(credential().has_value());
  EXPECT_EQ(setting(*meta_, "session_json"), "");
  EXPECT_EQ(setting(*meta_, "active_user_id"), "");
  EXPECT_EQ(setting(*meta_, "desktop_auth_state"), "state-1");

  // Signing out again, with no entry left, behaves the same.
  clear_session(*second);
  EXPECT_EQ(read_session(*second), Session{});
  EXPECT_EQ(setting(*meta_, "active_user_id"), "");

  auto third = build();
  EXPECT_EQ(read_session(*third), Session{});
}

TEST_F(SessionTest, SessionWithoutUserLeavesTheActiveUserAlone) {
  put_setting("active_user_id", "user-before");
  auto auth = build();
  store_session(*auth, Session{"token-only", {}, {}, {}, {}});
  EXPECT_EQ(setting(*meta_, "active_user_id"), "user-before");
  EXPECT_TRUE(session_status(*auth).logged_in);
}

TEST_F(SessionTest, PendingStateLivesInMemoryAndInTheSetting) {
  auto auth = build();
  set_pending_state(*auth, "state-a");
  set_pending_state(*auth, "state-b");
  EXPECT_EQ(read_pending_state(*auth), "state-b");
  EXPECT_EQ(setting(*meta_, "desktop_auth_state"), "state-b");
  EXPECT_EQ(read_pending_state(*build()), "state-b");

  clear_pending_state(*auth);
  EXPECT_FALSE(read_pending_state(*auth).has_value());
  EXPECT_EQ(setting(*meta_, "desktop_auth_state"), "");
}

TEST_F(SessionTest, StatusReportsTheTokenAsLoggedIn) {
  auto auth = build();
  EXPECT_EQ(write_session_status(session_status(*auth)),
            R"({"email":null,"logged_in":false,"user_id":null})");
  store_session(*auth, Session{"t", {}, "e@example.com", {}, "u"});
  EXPECT_EQ(write_session_status(session_status(*auth)),
            R"({"email":"e@example.com","logged_in":true,"user_id":"u"})");
}

TEST_F(SessionTest, ApiBaseComesFromTheEnvironmentVerbatim) {
  struct Case {
    std::optional<std::string> morvex, vite;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kDefaultApiBase},
      {"http://127.0.0.1:9/base/", "http://vite", "http://127.0.0.1:9/base/"},
      {"", "http://vite", ""},
      {std::nullopt, " http://vite ", " http://vite "},
      {"\xff\xfe", "http://vite", "http://vite"},
  };
  for (const auto& c : cases) {
    ScopedEnv morvex("MORVEX_API_URL", c.morvex);
    ScopedEnv vite("VITE_MORVEX_API_URL", c.vite);
    EXPECT_EQ(api_base_from_env(), c.expected);
    EXPECT_EQ(build()->api_base, c.expected);
  }
}

// ---- no token left in the files ----------------------------------------

// A meta.db as an earlier version left it: the six-statement schema and a
// plain-text session, written without our own open.
void seed_legacy_meta(const std::filesystem::path& path, const Session& session) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  const std::string schema = testing_support::original_schema();
  ASSERT_EQ(sqlite3_exec(conn, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "INSERT INTO settings(key, value) VALUES('session_json', ?1)", -1, &stmt, nullptr),
            SQLITE_OK);
  const std::string json = write_session_json(session);
  sqlite3_bind_text(stmt, 1, json.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}

// Paths of the files under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

Session legacy_tokens() {
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(std::chrono::steady_clock::now()
                                                                              .time_since_epoch()
                                                                              .count());
  return Session{"access-token-" + tag, "refresh-token-" + tag, "legacy@example.com", {}, "user-legacy"};
}

void expect_no_token(const std::filesystem::path& root, const Session& session, const char* when) {
  EXPECT_EQ(files_holding(root, *session.access_token), std::vector<std::string>{}) << when;
  EXPECT_EQ(files_holding(root, *session.refresh_token), std::vector<std::string>{}) << when;
}

// The legacy copy moves into the Secret Service: neither token may stay in
// the database, its free space or its log, while the handle is open and
// after.
TEST_F(SessionTest, MovedLegacySessionLeavesNoTokenInAnyFile) {
  test::TempDir home;
  const auto path = home.path() / ".morvex/meta.db";
  const Session legacy = legacy_tokens();
  seed_legacy_meta(path, legacy);
  {
    auto db = open_db(path);
    ASSERT_TRUE(db.ok()) << db.error();
    // A write before the restore, as the set-up's: the log then holds the
    // settings page with the tokens in it.
    ASSERT_TRUE(set_setting(**db, "device_id", "d-1").ok());
    auto auth = build_auth_state(*db, store_);
    ASSERT_EQ(read_session(*auth), legacy);
    ASSERT_EQ(credential(), write_session_json(legacy));
    ASSERT_EQ(setting(**db, "session_json"), "");
    expect_no_token(home.path(), legacy, "while open");
  }
  expect_no_token(home.path(), legacy, "after the close");
}

// Where the Secret Service cannot be reached, the legacy copy stays until
// sign-out empties it; then no token may stay either.
TEST_F(SessionTest, SignOutLeavesNoTokenInAnyFile) {
  test::TempDir child_dir;
  EXPECT_EQ(test::run_child_test(
                "SessionChild.DISABLED_SignOutWithoutAStore",
                {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (child_dir.path() / "no-bus").string()},
                 {"MORVEX_TEST_DIR", child_dir.path().string()}}),
            0);
}

TEST(SessionChild, DISABLED_SignOutWithoutAStore) {
  const char* dir = std::getenv("MORVEX_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  const std::filesystem::path home = std::filesystem::path(dir) / "home";
  const auto path = home / ".morvex/meta.db";
  const Session legacy = legacy_tokens();
  seed_legacy_meta(path, legacy);
  {
    auto db = open_db(path);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(set_setting(**db, "device_id", "d-1").ok());
    auto auth = build_auth_state(*db);
    ASSERT_EQ(read_session(*auth), legacy);
    ASSERT_EQ(setting(**db, "session_json"), write_session_json(legacy));

    clear_session(*auth);
    EXPECT_EQ(setting(**db, "session_json"), "");
    expect_no_token(home, legacy, "while open");
  }
  expect_no_token(home, legacy, "after the close");
}

// With no Secret Service reachable, the session still works for the run:
// restored from the legacy copy (which then stays), stored and cleared in
// memory.
TEST_F(SessionTest, UnreachableStoreKeepsTheSessionForThisProcessOnly) {
  test::TempDir child_dir;
  EXPECT_EQ(test::run_child_test(
                "SessionChild.DISABLED_UnreachableStore",
                {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (child_dir.path() / "no-bus").string()},
                 {"MORVEX_TEST_DIR", child_dir.path().string()}}),
            0);
}

TEST(SessionChild, DISABLED_UnreachableStore) {
  const char* dir = std::getenv("MORVEX_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  auto db = open_db(std::filesystem::path(dir) / "meta.db");
  ASSERT_TRUE(db.ok());
  DbPtr meta = *db;
  const Session legacy{"token-l", {}, {}, {}, "user-l"};
  ASSERT_TRUE(set_setting(*meta, "session_json", write_session_json(legacy)).ok());

  auto auth = build_auth_state(meta);
  EXPECT_EQ(read_session(*auth), legacy);
  EXPECT_EQ(*get_setting(*meta, "session_json"), write_session_json(legacy));
  EXPECT_FALSE(load_session_credential(*credential_store()).has_value());
  EXPECT_FALSE(save_session_credential(*credential_store(), legacy).ok());
  EXPECT_FALSE(delete_session_credential(*credential_store()).ok());

  const Session fresh{"token-f", {}, "f@example.com", {}, "user-f"};
  store_session(*auth, fresh);
  EXPECT_EQ(read_session(*auth), fresh);
  EXPECT_EQ(*get_setting(*meta, "active_user_id"), "user-f");

  clear_session(*auth);
  EXPECT_EQ(read_session(*auth), Session{});
  EXPECT_EQ(*get_setting(*meta, "session_json"), "");
}

// The entry the desktop uses, seen by another client of the same store. Run
// on a bus and keyring of its own so no other test sees this entry.
TEST(SessionCredential, LivesUnderTheDesktopServiceAndAccount) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "runtime");
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  const std::string unlock =
      "printf '%s' child-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "exec \"$@\"";
  EXPECT_EQ(test::run_child_test("SessionCredentialChild.DISABLED_DesktopEntry",
                                 {{"HOME", (dir.path() / "home").string()},
                                  {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()}},
                                 {"dbus-run-session", "--", "sh", "-c", unlock, "sh"}),
            0);
}

TEST(SessionCredentialChild, DISABLED_DesktopEntry) {
  auto store = make_platform_credential_store();
  const Session session{"token-d", "refresh-d", "d@example.com", 7, "user-d"};
  ASSERT_TRUE(save_session_credential(*store, session).ok());

  FILE* pipe = popen("secret-tool lookup service io.morvex.desktop account session", "r");
  ASSERT_NE(pipe, nullptr);
  std::string found;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) found.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(found, write_session_json(session));
  EXPECT_EQ(load_session_credential(*store), session);

  EXPECT_TRUE(delete_session_credential(*store).ok());
  EXPECT_TRUE(delete_session_credential(*store).ok());  // already gone counts as done
  EXPECT_FALSE(load_session_credential(*store).has_value());
}

TEST(SessionJson, WritesAllFiveKeysInOrder) {
  EXPECT_EQ(write_session_json(Session{{}, {}, "only@example.com", {}, {}}),
            R"({"access_token":null,"refresh_token":null,"email":"only@example.com","expires_at":null,"user_id":null})");
  EXPECT_EQ(write_session_json(Session{"a", "r", "e", -42, "u"}),
            R"({"access_token":"a","refresh_token":"r","email":"e","expires_at":-42,"user_id":"u"})");
  const Session awkward{"quote\" back\\ line\n", {}, "é@example.com", INT64_MIN, "\x01"};
  auto back = parse_session(write_session_json(awkward));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, awkward);
}

TEST(SessionJson, AcceptsObjectsAndFiveElementArrays) {
  struct Case {
    std::string text;
    Session expected;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","unknown":[1,{"x":{}}]})", {"a", {}, {}, {}, {}}},
      {R"(  {"Access_Token":"a","x":1,"x":2}  )", {}},
      {R"({"access_token":null,"user_id":"u"})", {{}, {}, {}, {}, "u"}},
      {R"({"expires_at":-9223372036854775808})", {{}, {}, {}, INT64_MIN, {}}},
      {R"({"expires_at":9223372036854775807})", {{}, {}, {}, INT64_MAX, {}}},
      {R"(["a",null,null,7,"u"])", {"a", {}, {}, 7, "u"}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_session(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(SessionJson, RefusesWrongShapesTypesAndRepeatedKeys) {
  const std::vector<std::string> refused = {
      R"({"email":"e","email":"f"})",
      R"({"access_token":"a","access_token":null})",
      R"({"expires_at":1.5})",
      R"({"expires_at":7.0})",
      R"({"expires_at":1e3})",
      R"({"expires_at":9223372036854775808})",
      R"({"expires_at":"7"})",
      R"({"access_token":5})",
      R"({"user_id":["u"]})",
      R"(["a",null,null,7])",
      R"(["a",null,null,7,"u",null])",
      R"([1,null,null,7,"u"])",
      "null",
      R"("text")",
      "{} {}",
      "",
      R"({"access_token":"a",})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_session(text).ok()) << text;

  // Nesting beyond the common readers' limit is refused before reading.
  auto deep = parse_session(R"({"access_token":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded, expected struct Session");
  EXPECT_TRUE(parse_session(R"({"access_token":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}").ok());

  auto short_array = parse_session(R"(["a"])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().find("struct Session with 5 elements"), std::string::npos);
  auto wrong_type = parse_session("42");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_NE(wrong_type.error().find("struct Session"), std::string::npos);
}

TEST(SessionJson, FailureTextsNeverQuoteTheInput) {
  for (const std::string text : {R"({"access_token":"secret-token-123")",
                                 R"({"access_token":"secret-token-123",)",
                                 R"({"refresh_token":secret-token-123})"}) {
    auto parsed = parse_session(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().find("secret-token"), std::string::npos) << parsed.error();
  }
}

TEST(JwtSubject, ReadsTheSecondPartWithOrWithoutPadding) {
  const std::string two_pad = R"({"sub":"abc"})";
  const std::string one_pad = R"({"sub":"abcd"})";
  ASSERT_EQ(base64url(two_pad, true).substr(base64url(two_pad, true).size() - 2), "==");
  ASSERT_EQ(base64url(one_pad, true).find('='), base64url(one_pad, true).size() - 1);
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  };
  const std::vector<Case> cases = {
      {make_jwt(two_pad), "abc"},
      {make_jwt(two_pad, true), "abc"},
      {make_jwt(one_pad), "abcd"},
      {make_jwt(one_pad, true), "abcd"},
      {make_jwt(R"({"sub":"ab"})", true), "ab"},
      {make_jwt(R"({"sub":"é-user"})"), "é-user"},
      {"x." + base64url(R"({"sub":"s"})", false), "s"},
      {"x." + base64url(R"({"sub":"s"})", false) + ".y.z", "s"},
      {make_jwt(R"({"sub":42})"), std::nullopt},
      {make_jwt(R"({"user":"u"})"), std::nullopt},
      {make_jwt(R"(["sub"])"), std::nullopt},
      {make_jwt("not json"), std::nullopt},
      {make_jwt(R"({"sub":"s","x":)" + std::string(127, '[') + std::string(127, ']') + "}"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"x.", std::nullopt},
      {"x.eyJzdWIiOiJzIn0+/", std::nullopt},
      {"x." + base64url(two_pad, false) + "=", std::nullopt},  // one "=" where two are due
      {"x." + base64url(one_pad, false) + "==", std::nullopt},
      {"x." + base64url(one_pad, false) + "===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_subject(c.token), c.subject) << c.token;
}

}  // namespace
}  // namespace morvex
