#include "indexing/chunker.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

// Words "w0001 w0002 ..." (6 bytes each with the blank) cut to exactly
// `bytes` bytes, never ending in a blank.
std::string words_of(size_t bytes, char tag = 'w') {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "%c%04d ", tag, i % 10000);
    s += word;
  }
  s.resize(bytes);
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

std::vector<std::string> words_in(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST(ChunkText, BlankTextGivesNothing) {
  for (const char* text : {"", "   ", "\n\n\n", "\t \r\n \xE3\x80\x80 \xC2\xA0"})
    EXPECT_TRUE(chunk_text(text).empty()) << text;
}

TEST(ChunkText, HeadingOnLastChunkNeeds397Bytes) {
  std::string title = "# Weekly notes";
  struct Case {
    size_t body_bytes;
    bool has_heading;
  } cases[] = {{100, false}, {397 - 16 - 1, false}, {397 - 16, true}, {1000, true}};
  for (const auto& c : cases) {
    std::string body = words_of(c.body_bytes);
    std::string text = title + "\n\n" + body + "\n";
    auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].content, title + "\n\n" + body);
    size_t buffer_bytes = title.size() + 2 + body.size();
    EXPECT_EQ(chunks[0].token_count, (buffer_bytes + 3) / 4);
    auto headings = join_heading_paths(chunks);
    if (c.has_heading)
      EXPECT_EQ(headings[0], "Weekly notes") << buffer_bytes;
    else
      EXPECT_EQ(headings[0], std::nullopt) << buffer_bytes;
  }
}

TEST(ChunkText, FullBufferCarriesAFifthOfItsWordsOver) {
  std::string first = words_of(3000);
  std::string second = words_of(500, 'v');
  auto chunks = chunk_text("# Intro\n\n" + first + "\n\n" + second);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "# Intro\n\n" + first);
  auto words = words_in("# Intro " + first);
  size_t k = static_cast<size_t>(static_cast<float>(words.size()) * 0.2f);
  std::string overlap;
  for (size_t i = words.size() - k; i < words.size(); ++i) overlap += (overlap.empty() ? "" : " ") + words[i];
  EXPECT_EQ(chunks[1].content, overlap + "\n\n" + second);
  EXPECT_EQ(chunks[0].heading_path, std::vector<std::string>{"Intro"});
  EXPECT_EQ(chunks[1].heading_path, std::vector<std::string>{"Intro"});
  EXPECT_EQ(chunks[1].chunk_index, 1u);
}

TEST(ChunkText, OverlapCountInSinglePrecision) {
  struct Case {
    int words;
    int carried;
  } cases[] = {{4, 0}, {5, 1}, {9, 1}, {10, 2}, {14, 2}, {15, 3}};
  for (const auto& c : cases) {
    std::string first;
    for (int i = 0; i < c.words; ++i) first += (i ? " word" : "word") + std::to_string(i);
    // The second paragraph alone overflows the buffer, forcing an emit.
    std::string second = words_of(3200, 'z');
    auto chunks = chunk_text(first + "\n\n" + second);
    ASSERT_EQ(chunks.size(), 2u) << c.words;
    std::string expected_start;
    for (int i = c.words - c.carried; i < c.words; ++i)
      expected_start += (expected_start.empty() ? "word" : " word") + std::to_string(i);
    if (c.carried == 0) {
      EXPECT_EQ(chunks[1].content, second);
      // The untrimmed buffer began with the two line feeds.
      EXPECT_EQ(chunks[1].token_count, (2 + second.size() + 3) / 4);
    } else {
      EXPECT_EQ(chunks[1].content, expected_start + "\n\n" + second) << c.words;
    }
  }
}

TEST(ChunkText, OversizedFirstParagraphIsCutAtSentenceEnds) {
  std::string paragraph;
  for (int i = 0; paragraph.size() < 10000; ++i)
    paragraph += "Sentence number " + std::to_string(i) + " says something useful about the topic. ";
  paragraph.resize(paragraph.size() - 2);  // no trailing ". "
  auto chunks = chunk_text(paragraph);
  ASSERT_GT(chunks.size(), 3u);
  std::string rejoined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].content.size(), kMaxChunkBytes);
    EXPECT_EQ(chunks[i].chunk_index, i);
    rejoined += (i ? ". " : "") + chunks[i].content;
  }
  EXPECT_EQ(rejoined, paragraph);  // no overlap, only the ". " at each cut gone

  std::string no_sentences = words_of(10000);
  auto whole = chunk_text(no_sentences);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].content.size(), 10000u);
}

TEST(ChunkText, LaterLongParagraphIsNeverCut) {
  std::string first = words_of(200);
  std::string big = words_of(5000, 'b');
  std::string tail = words_of(100, 't');
  auto chunks = chunk_text(first + "\n\n" + big + "\n\n" + tail);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, first);
  // 200 bytes hold 34 words: 6 carried over, then the whole big paragraph.
  EXPECT_GT(chunks[1].content.size(), 5000u);
  EXPECT_EQ(chunks[1].content.substr(chunks[1].content.size() - big.size()), big);
  EXPECT_EQ(chunks[2].content.substr(chunks[2].content.size() - tail.size()), tail);
}

TEST(ChunkText, OnlyLineFeedPairsSeparateParagraphs) {
  std::string crlf = "# Title line\r\n\r\n" + words_of(500) + "\r\n\r\nmore";
  auto chunks = chunk_text(crlf);
  ASSERT_EQ(chunks.size(), 1u);
  auto headings = join_heading_paths(chunks);
  // The whole text after the marks is one paragraph, so all of it is the heading.
  EXPECT_EQ(headings[0], std::string(crlf.substr(2)));
}

TEST(ChunkText, HeadingsReplaceEachOtherAndMayBeEmpty) {
  std::string body = words_of(3190);
  std::string text = "# One\n\n" + body + "\n\n## Two\n\n" + body + "\n\n#include <stdio.h>\n\n" + body +
                     "\n\n###\n\n" + words_of(500);
  auto chunks = chunk_text(text);
  auto headings = join_heading_paths(chunks);
  // A heading is set before its paragraph's size test, so the chunk that
  // the heading paragraph pushes out already carries it; "##" does not nest
  // under "#", a code line starting with "#" is a heading, and marks alone
  // give an empty heading (not none).
  std::vector<std::optional<std::string>> expected = {"Two", "Two", "include <stdio.h>", "include <stdio.h>",
                                                       "", ""};
  EXPECT_EQ(headings, expected);
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_index, i);
}

TEST(ChunkText, LengthsAreUtf8Bytes) {
  // 1000 three-byte characters between blanks: 3999 bytes, 1999 characters.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xE6\x97\xA5 ";
  wide.pop_back();
  std::string text = "\xE3\x80\x80" + wide + "\xC2\xA0\n\nend";
  auto chunks = chunk_text(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, wide);  // trimmed of U+3000 and U+00A0
  std::string overlap;
  for (int i = 0; i < 200; ++i) overlap += i ? " \xE6\x97\xA5" : "\xE6\x97\xA5";
  EXPECT_EQ(chunks[1].content, overlap + "\n\nend");
  EXPECT_EQ(chunk_contents(chunks), (std::vector<std::string>{chunks[0].content, chunks[1].content}));
}

}  // namespace
}  // namespace morvex
