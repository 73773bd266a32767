#include "util/unicode_text.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

TEST(UnicodeText, LossyDecodingReplacesEachBadSequence) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // cut short: one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(UnicodeText, TakesCharactersNotBytes) {
  EXPECT_EQ(utf8_take_chars("abc", 2), "ab");
  EXPECT_EQ(utf8_take_chars("abc", 5), "abc");
  EXPECT_EQ(utf8_take_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_take_chars("", 3), "");
}

TEST(UnicodeText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");          // no-break space, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");       // zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace morvex
