#include "auth/callback_url.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

TEST(CallbackUrl, OnlyThisApplicationsCallbackIsRead) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"morvex://auth/callback?code=c&state=s", true},
      {"MORVEX://auth/callback?code=c&state=s", true},  // the parsed scheme is lower case
      {"morvex://auth/callback", true},
      {"morvex://auth/callback#code=c", true},
      {"morvex://AUTH/callback?code=c&state=s", false},
      {"morvex://auth/callback/?code=c&state=s", false},
      {"morvex://auth/Callback?code=c&state=s", false},
      {"morvex://auth/?code=c&state=s", false},
      {"morvex:///callback?code=c&state=s", false},
      {"morvex:auth/callback?code=c", false},
      {"https://auth/callback?code=c&state=s", false},
      {"not a url at all", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_callback_url(c.url).has_value(), c.accepted) << c.url;
  }
}

TEST(CallbackUrl, QueryValuesAreFormDecoded) {
  struct Case {
    const char* url;
    std::optional<std::string> code;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"morvex://auth/callback?code=abc&state=s1", "abc", "s1"},
      {"morvex://auth/callback?code=a+b%20c%2Bd&state=%C3%A9", "a b c+d", "\xC3\xA9"},
      {"morvex://auth/callback?state=first&code=x&state=last", "x", "last"},
      {"morvex://auth/callback?code=&state=s", "", "s"},
      {"morvex://auth/callback?code&state=s", "", "s"},
      {"morvex://auth/callback?state=s", std::nullopt, "s"},
      {"morvex://auth/callback?code=c", "c", std::nullopt},
      {"morvex://auth/callback?Code=c&STATE=s&other=1", std::nullopt, std::nullopt},
      {"morvex://auth/callback?co%64e=c&state=%zz%", "c", "%zz%"},
      {"morvex://auth/callback?code=%FF&state=s", "\xEF\xBF\xBD", "s"},
  };
  for (const auto& c : cases) {
    auto params = parse_callback_url(c.url);
    ASSERT_TRUE(params.has_value()) << c.url;
    EXPECT_EQ(params->code, c.code) << c.url;
    EXPECT_EQ(params->state, c.state) << c.url;
  }
}

}  // namespace
}  // namespace morvex
