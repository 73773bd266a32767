#include "cloud/api_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/fake_api.h"
#include "platform/platform_info.h"

namespace morvex {
namespace {

using testing::FakeApi;

TEST(ApiClient, SignInUrlPercentEncodesTheState) {
  const std::pair<const char*, const char*> cases[] = {
      {"0f8c3a52-6a3e-4c3b-9d65-0a1b2c3d4e5f", "0f8c3a52-6a3e-4c3b-9d65-0a1b2c3d4e5f"},
      {"a b/c?d&e=f", "a%20b%2Fc%3Fd%26e%3Df"},
      {"~._-", "~._-"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [state, encoded] : cases) {
    EXPECT_EQ(sign_in_url("https://x.example", state),
              std::string("https://x.example/auth/sign-in?desktop=1&state=") + encoded);
  }
  // The base is used as it stands, trailing slash and all.
  EXPECT_EQ(sign_in_url("http://h/", "s"), "http://h//auth/sign-in?desktop=1&state=s");
}

TEST(ApiClient, FormEncoding) {
  EXPECT_EQ(form_urlencode("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(form_urlencode("*-._~"), "*-._%7E");
  EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
}

TEST(ApiClient, EachRequestHasItsPathAuthorizationAndBody) {
  FakeApi api;
  ASSERT_TRUE(exchange_code(api.base(), "the-code", "the-state").ok());
  ASSERT_TRUE(register_device(api.base(), "tok", "dev-1").ok());
  ASSERT_TRUE(push_file_list(api.base(), "tok", R"({"device_id":"dev-1","files":[],"cursor":null})").ok());
  ASSERT_TRUE(pull_documents(api.base(), "tok", "dev 1", "").ok());
  ASSERT_TRUE(send_delete_notice(api.base(), "tok", "file-9").ok());
  ASSERT_TRUE(fetch_update_info(api.base(), "0.1.3").ok());
  ASSERT_TRUE(post_onboarding(api.base(), "tok", R"({"skipped":true})").ok());

  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 7u);
  struct Expect {
    const char* method;
    std::string path;
    const char* query;
    const char* auth;  // nullptr: no Authorization header
    const char* body;
  };
  const std::string updates = std::string("/api/desktop/updates/") + platform_os_name() + "/" +
                              platform_arch_name() + "/0.1.3";
  const std::string device_body = std::string(R"({"app_version":"0.1.3","device_id":"dev-1","platform":")") +
                                  platform_os_name() + "\"}";
  const Expect want[] = {
      {"POST", "/api/auth/desktop/exchange", "", nullptr, R"({"code":"the-code","state":"the-state"})"},
      {"POST", "/api/desktop/device", "", "Bearer tok", device_body.c_str()},
      {"POST", "/api/desktop/sync/push", "", "Bearer tok", R"({"device_id":"dev-1","files":[],"cursor":null})"},
      {"GET", "/api/desktop/sync/pull", "device_id=dev+1&since=", "Bearer tok", ""},
      {"POST", "/api/desktop/sync/delete", "", "Bearer tok", R"({"document_id":"file-9","keep_cloud":true})"},
      {"GET", updates, "", nullptr, ""},
      {"POST", "/api/onboarding", "", "Bearer tok", R"({"skipped":true})"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(seen[i]["method"], want[i].method);
    EXPECT_EQ(seen[i]["path"], want[i].path);
    EXPECT_EQ(seen[i]["query"], want[i].query);
    EXPECT_EQ(seen[i]["body"], want[i].body);
    const auto& headers = seen[i]["headers"];
    if (want[i].auth) {
      EXPECT_EQ(headers.value("Authorization", ""), want[i].auth);
    } else {
      EXPECT_FALSE(headers.contains("Authorization"));
    }
    if (want[i].method == std::string("POST")) {
      EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
    }
  }
}

TEST(ApiClient, JsonErrorTextLeavesOutWhatWasRead) {
  try {
    auto parsed = nlohmann::json::parse(R"({"access_token":"secret-part)");
    FAIL() << "parse should fail: " << parsed.dump();
  } catch (const std::exception& e) {
    std::string text = json_error_text(e);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace morvex
