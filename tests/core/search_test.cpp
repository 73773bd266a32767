#include "db/search.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/files.h"
#include "indexing/semantic_store.h"
#include "test_support.h"

namespace morvex {
namespace {

using testing_support::TempDir;

TEST(KeywordExpression, QuotesEveryTermAndJoinsWithOr) {
  struct Case { const char* query; const char* expr; };
  const Case cases[] = {
      {"annual report", R"("annual" OR "report")"},
      {"  annual \t\n report  ", R"("annual" OR "report")"},
      {"say\"hi", R"("say""hi")"},
      {"OR", R"("OR")"},
      {"NEAR(a b) title:x pre*", R"x("NEAR(a" OR "b)" OR "title:x" OR "pre*")x"},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c", R"("a" OR "b" OR "c")"},  // ideographic and no-break spaces
      {"x x", R"("x" OR "x")"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_expression(c.query), c.expr) << c.query;
}

TEST(WriteScore, ShortestFormThatReadsBack) {
  struct Case { float value; const char* text; };
  const Case cases[] = {
      {1.0f, "1.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {0.5f, "0.5"}, {0.123f, "0.123"}, {0.1f, "0.1"},
      {1e-6f, "0.000001"}, {1.5e-6f, "0.0000015"}, {1e-7f, "1e-7"}, {1.5e-7f, "1.5e-7"},
      {-0.25f, "-0.25"}, {-1e-7f, "-1e-7"}, {12.5f, "12.5"}, {100.0f, "100.0"}, {1e13f, "1e13"},
      {0.70710677f, "0.70710677"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_score(c.value), c.text) << c.value;

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    float v = dist(rng) * std::pow(10.0f, static_cast<float>(-(i % 12)));
    std::string text = write_score(v);
    float back = 0.0f;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  }
}

TEST(WriteSearchHit, FixedOrderCompactJson) {
  SearchHit hit{"f1", "Notes \"A\".md", 3, "line\nnext é", 1.0f, std::nullopt};
  EXPECT_EQ(write_search_hits({hit}),
            R"([{"file_id":"f1","file_name":"Notes \"A\".md","chunk_index":3,"content":"line\nnext é","score":1.0,"heading_path":null}])");
  hit.heading_path = "# Top";
  hit.score = 0.25f;
  EXPECT_EQ(search_hit_json(hit).dump(), write_search_hit(hit));
  EXPECT_EQ(write_search_hits({}), "[]");
}

// The process locale as the window's process sets it from the environment
// (GTK calls setlocale): one whose decimal separator is a comma.
TEST(WriteSearchHit, ScoresAreTheSameInACommaDecimalLocale) {
  struct LocaleGuard {
    std::string before = std::setlocale(LC_ALL, nullptr);
    ~LocaleGuard() { std::setlocale(LC_ALL, before.c_str()); }
  } restore;
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: run scripts/setup.sh";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  SearchHit hit{"f1", "n", 0, "c", 0.87f, std::nullopt};
  EXPECT_EQ(search_hit_json(hit)["score"].get<double>(), 0.87);
  EXPECT_EQ(search_hit_json(hit).dump(), write_search_hit(hit));
  hit.score = 1.5e-7f;
  EXPECT_EQ(search_hit_json(hit)["score"].get<double>(), 1.5e-7);
  EXPECT_NE(write_search_hits({hit}).find("\"score\":1.5e-7,"), std::string::npos);
}

class SearchTest : public testing_support::VaultDbTest {
 protected:
  void add_file(const std::string& id, const std::vector<std::string>& texts) { add_file_named(id, id + ".txt", texts); }
  void exec(Db& db, const std::string& sql) {
    ASSERT_TRUE(db.with_connection<void>([&](sqlite3* conn) -> Status {
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return make_error(sqlite3_errmsg(conn));
      return {};
    }));
  }
  // Inserts a chunk with the given raw vector bytes (or NULL).
  void insert_raw(const std::string& file_id, int64_t index, const std::string& content,
                  const std::optional<std::string>& blob) {
    ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn, "INSERT INTO chunks(file_id, chunk_index, content, embedding) VALUES(?1,?2,?3,?4)", -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, file_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, index);
      sqlite3_bind_text(stmt, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      if (blob) sqlite3_bind_blob(stmt, 4, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return make_error(sqlite3_errmsg(conn));
      return {};
    }));
  }
  static std::string bytes_of(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }
};

TEST_F(SearchTest, KeywordSearchFindsEitherWordAndStems) {
  add_file("a", {"The annual report is out", "nothing here", "reports of the year"});
  add_file("b", {"say \"hi\" to everyone", "OR gates and AND gates"});

  auto hits = keyword_search(*db_, "annual   report", 10);
  ASSERT_TRUE(hits) << hits.error();
  std::vector<std::string> contents;
  for (auto& h : *hits) {
    contents.push_back(h.content);
    EXPECT_EQ(h.score, 1.0f);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"The annual report is out", "reports of the year"}));
  EXPECT_NE(write_search_hits(*hits).find("\"score\":1.0,"), std::string::npos);

  auto quoted = keyword_search(*db_, "say\"hi", 10);
  ASSERT_TRUE(quoted) << quoted.error();
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ((*quoted)[0].file_name, "b.txt");

  auto op = keyword_search(*db_, "OR", 10);
  ASSERT_TRUE(op) << op.error();
  ASSERT_EQ(op->size(), 1u);
  EXPECT_EQ((*op)[0].content, "OR gates and AND gates");

  auto none = keyword_search(*db_, "report", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, BlankQueriesOfEitherModeFindNothing) {
  add_file("a", {"some words", "more words"});
  for (const char* blank : {"", "  \t ", "\n", "\xE3\x80\x80"}) {  // the last: ideographic space
    auto keyword = keyword_search(*db_, blank, 10);
    ASSERT_TRUE(keyword) << keyword.error();
    EXPECT_TRUE(keyword->empty());
    auto semantic = semantic_search(*db_, blank, 10);
    ASSERT_TRUE(semantic) << semantic.error();
    EXPECT_TRUE(semantic->empty());
  }
}

TEST_F(SearchTest, SemanticSearchRanksByCosineAndKeepsTiesInDatabaseOrder) {
  add_file("a", {"alpha beta", "gamma delta", "alpha beta"});
  add_file("b", {"epsilon", "alpha beta"});

  auto hits = semantic_search(*db_, "alpha beta", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 5u);
  // Three identical texts score 1 and keep their database order.
  EXPECT_EQ((*hits)[0].file_id, "a");
  EXPECT_EQ((*hits)[0].chunk_index, 0);
  EXPECT_EQ((*hits)[1].file_id, "a");
  EXPECT_EQ((*hits)[1].chunk_index, 2);
  EXPECT_EQ((*hits)[2].file_id, "b");
  EXPECT_EQ((*hits)[2].chunk_index, 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*hits)[i].score, 1.0f, 1e-6f);
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);

  auto limited = semantic_search(*db_, "alpha beta", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
  auto zero = semantic_search(*db_, "alpha beta", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
}

TEST_F(SearchTest, ZeroQueryVectorAndOddVectorsScoreZeroInDatabaseOrder) {
  add_file("a", {"first"});
  insert_raw("a", 1, "empty blob", std::string());
  insert_raw("a", 2, "no vector", std::nullopt);
  std::string long_blob = bytes_of(hash_embedding("first")) + "x";  // 1537 bytes read as 384 floats
  insert_raw("a", 3, "long blob", long_blob);
  add_file("b", {"second"});

  auto blank = semantic_search_vector(*db_, std::vector<float>(kEmbeddingDim, 0.0f), 10);
  ASSERT_TRUE(blank) << blank.error();
  std::vector<std::string> order;
  for (auto& h : *blank) {
    order.push_back(h.content);
    EXPECT_EQ(h.score, 0.0f);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "empty blob", "long blob", "second"}));

  auto query = semantic_search(*db_, "first", 10);
  ASSERT_TRUE(query);
  ASSERT_EQ(query->size(), 4u);
  EXPECT_EQ((*query)[0].content, "first");
  EXPECT_EQ((*query)[1].content, "long blob");
  EXPECT_EQ((*query)[0].score, (*query)[1].score);
  auto empty_blob = std::find_if(query->begin(), query->end(), [](auto& h) { return h.content == "empty blob"; });
  ASSERT_NE(empty_blob, query->end());
  EXPECT_EQ(empty_blob->score, 0.0f);
}

TEST_F(SearchTest, ScoresAreBitIdenticalToTheScalarFormula) {
  add_file("f", {});
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  std::vector<std::string> blobs;
  for (int i = 0; i < 203; ++i) {  // not a multiple of the SIMD block
    std::vector<float> v(kEmbeddingDim);
    for (auto& x : v) x = dist(rng) * (i % 7 == 0 ? 1e-3f : 1.0f);
    if (i == 50) std::fill(v.begin(), v.end(), 0.0f);
    blobs.push_back(bytes_of(v));
    insert_raw("f", i, "chunk " + std::to_string(i), blobs.back());
  }
  std::vector<float> q(kEmbeddingDim);
  for (auto& x : q) x = dist(rng);
  auto hits = semantic_search_vector(*db_, q, 1000);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), blobs.size());
  for (const auto& h : *hits) {
    float expected = cosine_score(q, blobs[static_cast<size_t>(h.chunk_index)]);
    EXPECT_EQ(std::memcmp(&h.score, &expected, sizeof(float)), 0) << h.chunk_index;
  }
}

TEST_F(SearchTest, CachedVectorsNeverServeStaleResults) {
  add_file("a", {"old words"});
  auto first = semantic_search(*db_, "new words", 5);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  // A change through this handle.
  add_file("b", {"new words"});
  auto second = semantic_search(*db_, "new words", 5);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].content, "new words");

  // A change through another connection to the same file.
  auto other = open_db(tmp_ / "v.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(delete_file_rows(**other, "b"));
  auto third = semantic_search(*db_, "new words", 5);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].content, "old words");

  // Texts are read fresh too: a content change with the same vector shows.
  exec(**other, "UPDATE chunks SET content = 'renamed' WHERE file_id = 'a'");
  auto fourth = semantic_search(*db_, "new words", 5);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)[0].content, "renamed");
}

TEST_F(SearchTest, FindChunkLooksUpAnyChunkDirectly) {
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("chunk number " + std::to_string(i));
  add_file("a", {"first file"});
  add_file("big", texts);
  auto hit = find_chunk(*db_, "big", 149);
  ASSERT_TRUE(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->content, "chunk number 149");
  EXPECT_EQ((*hit)->file_name, "big.txt");
  EXPECT_FALSE(find_chunk(*db_, "big", 150)->has_value());
  EXPECT_FALSE(find_chunk(*db_, "BIG", 1)->has_value());
  EXPECT_FALSE(find_chunk(*db_, "big", -1)->has_value());
}

}  // namespace
}  // namespace morvex
