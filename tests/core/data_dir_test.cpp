#include "db/data_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>

#include "test_support.h"

namespace morvex {
namespace {

using testing_support::EnvOverride;
using testing_support::TempDir;

TEST(DataDir, HomeThenUserProfileThenRelative) {
  struct Case { std::optional<std::string> home, profile; std::string expected; };
  const Case cases[] = {
      {"/h", "/p", "/h/.morvex"},
      {std::nullopt, "/p", "/p/.morvex"},
      {std::nullopt, std::nullopt, ".morvex"},
      {"", "/p", ".morvex"},
      {"/bad\xff", "/p", "/p/.morvex"},  // not valid Unicode counts as unset
  };
  for (const auto& c : cases) {
    EnvOverride home("HOME", c.home);
    EnvOverride profile("USERPROFILE", c.profile);
    EXPECT_EQ(data_dir().string(), c.expected) << c.home.value_or("(unset)");
  }
}

// Even with no home folder at all, the relative fallback writes into this
// test process's own folder, never into the folder the tests were started from.
TEST(DataDir, TestsRunInAHomeAndWorkingFolderOfTheirOwn) {
  const char* own = std::getenv("MORVEX_TEST_PRIVATE_HOME");
  ASSERT_NE(own, nullptr);
  const std::filesystem::path home = own;
  EXPECT_EQ(home.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_EQ(data_dir(), home / ".morvex");
  EXPECT_EQ(std::filesystem::current_path(), home);

  EnvOverride no_home("HOME", std::nullopt);
  EnvOverride no_profile("USERPROFILE", std::nullopt);
  auto db = open_user_db("nobody");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(std::filesystem::absolute((*db)->path()), home / ".morvex/users/nobody/morvex.db");
  db->reset();
  std::filesystem::remove_all(home / ".morvex");
}

TEST(SanitizeUserId, KeepsAsciiAlnumAndDashOnly) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"0a1b-C9", "0a1b-C9"},
      {"user.name@mail_x", "user_name_mail_x"},
      {"J\xC3\xBCrgen", "J_rgen"},          // one non-ASCII letter, one "_"
      {"\xF0\x9F\x98\x80!", "__"},           // a four-byte character too
      {"../etc", "___etc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_user_id(c.in), c.out) << c.in;
}

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path() / ".morvex"; }
  void make_legacy(const std::string& marker) {
    auto db = open_db(dir_ / "morvex.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(set_setting(**db, "vault_root", marker));
  }
  TempDir tmp_;
  EnvOverride home_{"HOME", tmp_.path().string()};
  std::filesystem::path dir_;
};

TEST_F(UserDbTest, NoLegacyFileCreatesTheUsersDatabaseOnly) {
  auto db = open_user_db("u.1");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->path(), dir_ / "users" / "u_1" / "morvex.db");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "users/u_1/morvex.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "meta.db"));
}

TEST_F(UserDbTest, LegacyFileMovesOnceToTheFirstUser) {
  make_legacy("/legacy-vault");
  auto first = open_user_db("first@x");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(get_setting(**first, "vault_root")->value_or(""), "/legacy-vault");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex.db"));
  auto meta = open_db(dir_ / "meta.db");
  ASSERT_TRUE(meta);
  EXPECT_EQ(get_setting(**meta, "legacy_db_migrated_to")->value_or(""), "first@x");

  // A legacy file that appears again is not handed to a second user.
  make_legacy("/second-legacy");
  auto second = open_user_db("second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(get_setting(**second, "vault_root")->has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "morvex.db"));
}

TEST_F(UserDbTest, ExistingUserDatabaseWinsOverTheLegacyFile) {
  {
    auto own = open_user_db("me");
    ASSERT_TRUE(own);
    ASSERT_TRUE(set_setting(**own, "vault_root", "/mine"));
  }
  make_legacy("/legacy");
  auto again = open_user_db("me");
  ASSERT_TRUE(again);
  EXPECT_EQ(get_setting(**again, "vault_root")->value_or(""), "/mine");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "morvex.db"));
}

// The users folder on another file system makes the rename fail, so the
// legacy file is copied; a file-size limit breaks the copy off part-way, as
// a full disk does. Nothing may stay at the user's path, and the next open
// must move the legacy file after all.
TEST_F(UserDbTest, ACopyBrokenOffLeavesNothingBehindAndTheNextOpenMovesTheFile) {
  EnvOverride shm("TMPDIR", "/dev/shm");
  TempDir other;
  struct stat here{}, there{};
  if (::stat(tmp_.path().c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  make_legacy("/legacy-vault");
  {
    auto legacy = open_db(dir_ / "morvex.db");
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(set_setting(**legacy, "filler", std::string(512 * 1024, 'x')));
  }
  std::filesystem::create_directory_symlink(other.path(), dir_ / "users");
  ASSERT_TRUE(open_db(dir_ / "meta.db"));  // made before the limit

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 128 * 1024;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto broken = open_user_db("u1");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "File too large (os error 27)");
  EXPECT_TRUE(std::filesystem::is_empty(other.path() / "u1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "morvex.db"));
  EXPECT_FALSE(get_setting(*open_db(dir_ / "meta.db").value(), "legacy_db_migrated_to")->has_value());

  auto again = open_user_db("u1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(get_setting(**again, "vault_root")->value_or(""), "/legacy-vault");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "morvex.db"));
}

TEST_F(UserDbTest, DataDirectoryThatCannotBeCreatedIsAnError) {
  testing_support::write_file(tmp_.path() / "file", "x");
  EnvOverride home("HOME", (tmp_.path() / "file").string());
  auto db = open_user_db("u");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace morvex
