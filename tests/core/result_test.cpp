#include "util/result.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive");
  return v;
}

TEST(Result, CarriesValueOrMessage) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not positive");
  Status s = make_error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "x");
}

}  // namespace
}  // namespace morvex
