// The Secret Service store against the real gnome-keyring of the test
// session, and against a session bus that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/credential_store.h"
#include "support_env.h"

namespace morvex {
namespace {

// Distinct per test process: ctest runs tests at the same time on one keyring.
std::string unique_service() {
  static std::atomic<int> counter{0};
  return "io.morvex.desktop.test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// What secret-tool, a separate Secret Service client, finds for the entry.
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(SecretServiceStore, WritesReplacesReadsAndDeletesOneEntry) {
  auto store = make_platform_credential_store();
  const std::string service = unique_service();

  auto missing = store->read_secret(service, "session");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->write_secret(service, "session", "first").ok());
  Status replaced = store->write_secret(service, "session", "{\"second\":\"é\"}");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  ASSERT_TRUE(store->write_secret(service, "other", "kept").ok());

  auto read = store->read_secret(service, "session");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::optional<std::string>("{\"second\":\"é\"}"));
  EXPECT_EQ(secret_tool_lookup(service, "session"), std::optional<std::string>("{\"second\":\"é\"}"));

  auto removed = store->delete_secret(service, "session");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto gone = store->read_secret(service, "session");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto again = store->delete_secret(service, "session");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);

  auto other = store->read_secret(service, "other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::optional<std::string>("kept"));
  (void)store->delete_secret(service, "other");
}

TEST(SecretServiceStore, EveryCallFailsWithoutASessionBus) {
  test::TempDir dir;
  EXPECT_EQ(test::run_child_test("SecretServiceStoreChild.DISABLED_Unreachable",
                                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}}),
            0);
}

TEST(SecretServiceStoreChild, DISABLED_Unreachable) {
  auto store = make_platform_credential_store();
  auto read = store->read_secret("io.morvex.desktop", "session");
  EXPECT_FALSE(read.ok());
  Status written = store->write_secret("io.morvex.desktop", "session", "x");
  EXPECT_FALSE(written.ok());
  auto removed = store->delete_secret("io.morvex.desktop", "session");
  EXPECT_FALSE(removed.ok());
  if (!written.ok()) {
    EXPECT_FALSE(written.error().empty());
  }
}

}  // namespace
}  // namespace morvex
