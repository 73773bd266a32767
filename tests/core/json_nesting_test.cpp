#include "util/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex {
namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"", true},
      {"42", true},
      {arrays(127), true},
      {arrays(128), false},
      {"{\"a\":" + arrays(126) + "}", true},
      {"{\"a\":" + arrays(127) + "}", false},
      // Siblings do not add up; only nesting counts.
      {"[" + arrays(126) + "," + arrays(126) + "]", true},
      // Brackets in strings, escaped quotes and backslashes are text.
      {"[\"" + std::string(500, '[') + "\"]", true},
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"[\"\\\\\"," + arrays(127) + "]", false},
      // Stray closers do not buy extra depth.
      {std::string(50, ']') + arrays(128), false},
      // Text cut inside the nesting still counts what was opened.
      {std::string(128, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_within(c.text), c.within) << c.text.substr(0, 80);
  }
  EXPECT_TRUE(json_nesting_within(arrays(3), 3));
  EXPECT_FALSE(json_nesting_within(arrays(4), 3));
}

}  // namespace
}  // namespace morvex
