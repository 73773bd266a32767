#include "util/external_url.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

constexpr const char* kOrigin = "https://morvex.example";

TEST(ExternalUrl, AllowList) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      // the maker's pages
      {"https://morvex.example", true},
      {"https://morvex.example/", true},
      {"https://morvex.example/pricing?plan=pro#faq", true},
      {"https://morvex.example?x=1", true},
      {"https://morvex.example#top", true},
      {"https://morvex.example.attacker.example/", false},
      {"https://morvex.example@attacker.example/", false},
      {"https://morvex.example:443/", false},
      {"https://morvex.example\\@attacker.example", false},
      {"https://morvex.examplex", false},
      {"HTTPS://morvex.example/", false},
      {"http://morvex.example/", false},
      // a server on this machine
      {"http://localhost:3000", true},
      {"http://localhost:3000/", true},
      {"http://localhost:8080/docs?q=1#a", true},
      {"http://localhost:", false},
      {"http://localhost", false},
      {"http://localhost/x", false},
      {"http://localhost:/x", false},
      {"http://localhost:8080@attacker.example/", false},
      {"http://localhost:@attacker.example/", false},
      {"http://localhost:80\\@attacker.example/", false},
      {"http://localhost:80:81@attacker.example/", false},
      {"http://localhost:99999/", false},
      {"http://localhost:abc/", false},
      {"http://localhost.attacker.example:80/", false},
      {"HTTP://localhost:80/", false},
      // e-mail and the Cursor editor
      {"mailto:", true},
      {"mailto:support@morvex.example?subject=Hi", true},
      {"Mailto:support@morvex.example", false},
      {"cursor://anysphere.cursor-deeplink/mcp/install?name=morvex", true},
      {"Cursor://x", false},
      {"cursor:/x", false},
      // anything else
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://attacker.example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_external_url(c.url, kOrigin), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace morvex
