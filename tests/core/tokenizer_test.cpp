#include "indexing/tokenizer.h"

#include <gtest/gtest.h>

#include "../support/embedding_model.h"

namespace morvex {
namespace {

using embedding_test::provisioned_model_dir;
using embedding_test::read_fixture;

const WordPieceTokenizer& minilm_tokenizer() {
  static const WordPieceTokenizer tokenizer = [] {
    auto t = WordPieceTokenizer::load(provisioned_model_dir() / "tokenizer.json");
    if (!t) throw std::runtime_error("the provisioned tokenizer is missing (run scripts/setup.sh): " + t.error());
    return std::move(t).value();
  }();
  return tokenizer;
}

TEST(WordPieceTokenizer, MatchesTheReferenceTokenizerOnHardStrings) {
  const auto fixture = read_fixture("tokens.json");
  const size_t max_tokens = fixture.at("max_tokens").get<size_t>();
  ASSERT_GE(fixture.at("cases").size(), 20u);
  for (const auto& c : fixture.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(minilm_tokenizer().encode(c.at("text").get<std::string>(), max_tokens),
              c.at("ids").get<std::vector<int64_t>>());
  }
}

TEST(WordPieceTokenizer, CutsLongTextsToTheLimitKeepingClsAndSep) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i) + " ";
  const auto full = minilm_tokenizer().encode(text, 100000);
  ASSERT_GT(full.size(), 600u);
  for (size_t limit : {2u, 3u, 5u, 128u, 512u}) {
    SCOPED_TRACE(limit);
    auto ids = minilm_tokenizer().encode(text, limit);
    ASSERT_EQ(ids.size(), limit);
    EXPECT_EQ(ids.front(), 101);
    EXPECT_EQ(ids.back(), 102);
    EXPECT_TRUE(std::equal(ids.begin() + 1, ids.end() - 1, full.begin() + 1));
  }
  // A limit below two still leaves the two markers.
  EXPECT_EQ(minilm_tokenizer().encode(text, 0), (std::vector<int64_t>{101, 102}));
}

TEST(WordPieceTokenizer, InvalidUtf8BytesAreDroppedLikeReplacementCharacters) {
  EXPECT_EQ(minilm_tokenizer().encode("ab\xff\xfe" "cd \xc3", 512), minilm_tokenizer().encode("abcd", 512));
  EXPECT_EQ(minilm_tokenizer().encode("caf\xc3\xa9", 512), minilm_tokenizer().encode("cafe", 512));
}

TEST(WordPieceTokenizer, RejectsFilesItCannotFollow) {
  const std::string wordpiece =
      R"("model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "a": 3}})";
  const std::string bert = R"("normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"})";
  const std::string post = R"("post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]})";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "invalid JSON"},
      {"{" + bert + "," + post + "}", "missing \"model\""},
      {R"({"model": {"type": "BPE", "vocab": {}}, )" + bert + "," + post + "}", "not WordPiece"},
      {"{" + wordpiece + R"(, "normalizer": {"type": "NFKC"}, "pre_tokenizer": {"type": "BertPreTokenizer"},)" +
           post + "}",
       "unsupported normalizer NFKC"},
      {"{" + wordpiece + R"(, "normalizer": null, "pre_tokenizer": {"type": "Whitespace"},)" + post + "}",
       "unsupported pre-tokenizer"},
      {R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}, )" + bert + "," + post + "}", "unknown token"},
      {"{" + wordpiece + "," + bert + R"(, "post_processor": {"type": "BertProcessing", "cls": ["<s>", 5], "sep": ["[SEP]", 2]}})",
       "special tokens"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    auto t = WordPieceTokenizer::from_json(json);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().find(message), std::string::npos) << t.error();
  }
  auto good = WordPieceTokenizer::from_json("{" + wordpiece + "," + bert + "," + post + "}");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->encode("A a b", 16), (std::vector<int64_t>{1, 3, 3, 0, 2}));

  auto missing = WordPieceTokenizer::load("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

}  // namespace
}  // namespace morvex
