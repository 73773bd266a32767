// Indexing a changed file embeds only the chunks whose text is new: the
// others keep the vectors they have, as long as those are of the kind the
// embedding gives now.
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db/files.h"
#include "indexing/chunker.h"
#include "indexing/indexer.h"
#include "test_support.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

std::atomic<size_t> texts_embedded{0};

// The hash vectors served as the model's, counting every text it is given.
class CountingModel : public testing_support::HashEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    texts_embedded += texts.size();
    return HashEmbedder::embed(texts);
  }
};

void use_counting_model() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return std::unique_ptr<SentenceEmbedder>(new CountingModel); });
}

void use_failing_model() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return make_error("no model here"); }, std::chrono::hours(1));
}

// Paragraphs of about 700 bytes, numbered from `first`.
std::string paragraphs(int first, int count) {
  std::string out;
  for (int p = first; p < first + count; ++p) {
    out += "Entry " + std::to_string(p) + ":";
    for (int w = 0; w < 100; ++w) out += " word" + std::to_string((p * 31 + w) % 97);
    out += "\n\n";
  }
  return out;
}

std::set<std::string> contents_of(const std::string& text) {
  std::set<std::string> out;
  for (const Chunk& c : chunk_text(text)) out.insert(c.content);
  return out;
}

class VectorReuseTest : public testing_support::IndexerVaultTest {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();  // the failing model's log line
    IndexerVaultTest::SetUp();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    testing_support::use_hash_embedder();
  }

  void index(const fs::path& path) {
    auto s = index_file(*indexer_, path);
    ASSERT_TRUE(s) << s.error();
  }

  // Each stored chunk's vector against the hash of its text.
  void expect_every_vector_matches_its_text() {
    auto chunks = db_->with_connection<std::vector<StoredChunkVector>>(
        [&](sqlite3* conn) -> Result<std::vector<StoredChunkVector>> {
          sqlite3_stmt* stmt = nullptr;
          sqlite3_prepare_v2(conn, "SELECT content, embedding FROM chunks", -1, &stmt, nullptr);
          std::vector<StoredChunkVector> out;
          while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                           std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt, 1)))});
          }
          sqlite3_finalize(stmt);
          return out;
        });
    ASSERT_TRUE(chunks);
    ASSERT_FALSE(chunks->empty());
    for (const auto& c : *chunks) {
      const auto want = hash_embedding(c.content);
      ASSERT_EQ(c.embedding.size(), want.size() * sizeof(float));
      std::vector<float> got(want.size());
      std::memcpy(got.data(), c.embedding.data(), c.embedding.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << c.content.substr(0, 40);
    }
  }
};

TEST_F(VectorReuseTest, AnAppendedFileEmbedsOnlyItsNewChunks) {
  use_counting_model();
  const fs::path log = vault_ / "app.log";
  std::string text = paragraphs(0, 30);
  testing_support::write_file(log, text);
  index(log);
  ASSERT_EQ(texts_embedded.load(), contents_of(text).size());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto before = contents_of(text);
    text += paragraphs(30 + round * 4, 4);
    std::ofstream(log, std::ios::app) << paragraphs(30 + round * 4, 4);
    const auto after = contents_of(text);
    size_t fresh = 0;
    for (const auto& c : after) fresh += before.count(c) == 0;
    ASSERT_LT(fresh, after.size() / 3);  // most of the file is unchanged

    texts_embedded = 0;
    index(log);
    EXPECT_EQ(texts_embedded.load(), fresh);
    EXPECT_EQ(testing_support::query(*db_, "SELECT vector_kind, chunk_count FROM files"),
              std::vector<std::string>{"model|" + std::to_string(chunk_text(text).size())});
    expect_every_vector_matches_its_text();
  }
}

// Stored vectors of the other kind are never reused: once the model works,
// the whole file is embedded by it.
TEST_F(VectorReuseTest, VectorsOfAnotherKindAreEmbeddedAgain) {
  use_failing_model();
  const fs::path log = vault_ / "app.log";
  std::string text = paragraphs(0, 20);
  testing_support::write_file(log, text);
  index(log);
  ASSERT_EQ(testing_support::query(*db_, "SELECT vector_kind FROM files"), std::vector<std::string>{"hash"});

  use_counting_model();
  texts_embedded = 0;
  text += paragraphs(20, 2);
  testing_support::write_file(log, text);
  index(log);
  EXPECT_EQ(texts_embedded.load(), contents_of(text).size());
  EXPECT_EQ(testing_support::query(*db_, "SELECT vector_kind FROM files"), std::vector<std::string>{"model"});
  expect_every_vector_matches_its_text();
}

}  // namespace
}  // namespace morvex
