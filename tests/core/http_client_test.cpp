#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "../support/fake_api.h"
#include "util/http_status.h"

namespace morvex {
namespace {

using testing::FakeApi;

HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"X-Probe", "1"}};
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  FakeApi api;
  api.script({{"method", "POST"}, {"path", "/api/onboarding"}, {"status", 418}, {"body", "short and stout"}});
  auto reply = new_http_client()->send(post(api.base() + "/api/onboarding", R"({"a":1})"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, "short and stout");
  EXPECT_FALSE(reply->body_error);
  EXPECT_FALSE(reply->success());

  auto seen = api.requests_to("/api/onboarding");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"a":1})");
  EXPECT_EQ(seen[0]["headers"]["X-Probe"], "1");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(seen[0]["headers"].contains("Expect"));
}

TEST(HttpClient, TransportFailuresCarryTheClientsText) {
  FakeApi api;
  api.script({{"path", "/api/desktop/device"}, {"mode", "drop"}});
  auto dropped = new_http_client()->send(post(api.base() + "/api/desktop/device", "{}"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().empty());

  // A port nobody listens on: the API's own port after it has gone.
  std::string gone_base;
  {
    FakeApi short_lived;
    gone_base = short_lived.base();
  }
  auto refused = new_http_client()->send(post(gone_base + "/api/desktop/device", "{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
}

TEST(HttpClient, AHungServerEndsAtTheTimeLimit) {
  FakeApi api;
  api.script({{"path", "/api/desktop/sync/push"}, {"delay_ms", 5000}, {"status", 200}});
  auto client = new_platform_http_client(HttpLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  auto reply = client->send(post(api.base() + "/api/desktop/sync/push", "{}"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(HttpClient, ABodyCutShortKeepsTheStatusAndReportsTheBody) {
  FakeApi api;
  api.script({{"path", "/api/onboarding"}, {"mode", "cut_body"}, {"status", 400}, {"body", "partial"}});
  auto reply = new_http_client()->send(post(api.base() + "/api/onboarding", "{}"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 400);
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_FALSE(reply->body_error->empty());
}

TEST(HttpClient, RedirectsToOtherSchemesAreLeftToTheCaller) {
  FakeApi api;
  api.config({{"auto_sign_in", true}});
  auto page = api.get("/auth/sign-in?desktop=1&state=abc");
  EXPECT_EQ(page.status, 302);
  auto location = page.header("location");
  ASSERT_TRUE(location.has_value());
  EXPECT_TRUE(location->starts_with("morvex://auth/callback?code=")) << *location;
  EXPECT_NE(location->find("&state=abc"), std::string::npos);

  // Followed, such a redirect is a failure rather than a 302 reply.
  HttpRequest follow;
  follow.url = api.base() + "/auth/sign-in?desktop=1&state=abc";
  auto followed = new_http_client()->send(follow);
  EXPECT_FALSE(followed.ok());
}

TEST(HttpClient, FactoryCanBeSwapped) {
  struct Canned : HttpClient {
    Result<HttpResponse> send(const HttpRequest&) override { return make_error("canned"); }
  };
  set_http_client_factory([] { return std::make_unique<Canned>(); });
  auto reply = new_http_client()->send(HttpRequest{});
  set_http_client_factory({});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "canned");
}

TEST(HttpStatus, ReasonPhrases) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {418, "418 I'm a teapot"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace morvex
