#include "cloud/update_check.h"

#include <gtest/gtest.h>

#include "../support/fake_api.h"
#include "platform/platform_info.h"

namespace morvex {
namespace {

using testing::FakeApi;

TEST(IsNewerVersion, ComparesDottedNumbers) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.9", true},
      {"v0.2.0", "0.1.3", true},
      {"vv0.2.0", "0.1.3", true},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"0.1.3-beta", "0.1.3", false},
      {"0.1.4rc1", "0.1.3", true},
      {"V1.0", "0.1.3", false},
      {" \t0.1.4\xE2\x80\x83", "0.1.3", true},  // ends in an em space
      {"0.1.3", "0.1.3", false},
      {"0.1.2", "0.1.3", false},
      {"", "0", false},
      {"0.1.", "0.1", false},
      {"0..1", "0.0.0", true},
      {"18446744073709551616", "1", false},  // one past the largest: reads as 0
      {"18446744073709551615", "18446744073709551614", true},
      {"x.2", "0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
  }
}

class UpdateCheck : public ::testing::Test {
 protected:
  void reply(nlohmann::json script) {
    script["method"] = "GET";
    script["path"] = path();
    api.script(script);
  }
  std::string path() const {
    return std::string("/api/desktop/updates/") + platform_os_name() + "/" + platform_arch_name() + "/0.1.3";
  }
  std::string platform_key() const { return std::string(platform_os_name()) + "-" + platform_arch_name(); }
  FakeApi api;
};

TEST_F(UpdateCheck, ANewerVersionWithItsDownload) {
  reply({{"json", {{"version", "0.1.4"}, {"notes", ""}, {"platforms", {{platform_key(), {{"url", "https://dl/x"}}}}}}}});
  auto info = check_for_updates(api.base());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(update_info_json(*info).dump(),
            R"({"current_version":"0.1.3","latest_version":"0.1.4","update_available":true,"notes":"","download_url":"https://dl/x"})");
  ASSERT_EQ(api.requests_to(path()).size(), 1u);
  EXPECT_FALSE(api.requests_to(path())[0]["headers"].contains("Authorization"));
}

TEST_F(UpdateCheck, RepliesThatSayUpToDate) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string latest;
    std::string notes;
    std::string download;
  };
  std::string fallback = api.base() + "/download";
  const Case cases[] = {
      {"only the same version", {{"json", {{"version", "0.1.3"}}}}, "0.1.3",
       "You are on the latest Morvex Desktop version.", fallback},
      {"version as a number", {{"json", {{"version", 2}, {"notes", "n"}}}}, "0.1.3", "n", fallback},
      {"an array", {{"json", nlohmann::json::array({1, 2})}}, "0.1.3",
       "You are on the latest Morvex Desktop version.", fallback},
      {"server error", {{"status", 500}, {"body", "not json at all"}}, "0.1.3", "Could not reach update server.",
       fallback},
      {"other platform only",
       {{"json", {{"version", "0.1.2"}, {"platforms", {{"windows-x86_64", {{"url", "https://win"}}}}}}}}, "0.1.2",
       "You are on the latest Morvex Desktop version.", fallback},
      {"empty url kept", {{"json", {{"version", ""}, {"platforms", {{platform_key(), {{"url", ""}}}}}}}}, "",
       "You are on the latest Morvex Desktop version.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.script);
    auto info = check_for_updates(api.base());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->current_version, "0.1.3");
    EXPECT_EQ(info->latest_version, c.latest);
    EXPECT_FALSE(info->update_available);
    EXPECT_EQ(info->notes, c.notes);
    EXPECT_EQ(info->download_url, c.download);
  }
}

TEST_F(UpdateCheck, FailuresAreTheClientsText) {
  reply({{"body", "<html>"}});
  auto not_json = check_for_updates(api.base());
  ASSERT_FALSE(not_json.ok());
  EXPECT_TRUE(not_json.error().starts_with("error decoding response body")) << not_json.error();

  reply({{"body", R"({"version":"9.9.9","x":)" + std::string(127, '[') + std::string(127, ']') + "}"}});
  auto deep = check_for_updates(api.base());
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "error decoding response body: recursion limit exceeded");

  reply({{"mode", "drop"}});
  auto dropped = check_for_updates(api.base());
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().empty());
}

}  // namespace
}  // namespace morvex
