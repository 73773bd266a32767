#include "db/files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/search.h"
#include "indexing/semantic_store.h"
#include "test_support.h"

namespace morvex {
namespace {

using testing_support::query;
using testing_support::TempDir;


FileRecord record(const std::string& id, const std::string& path, const std::string& name) {
  FileRecord r;
  r.id = id;
  r.path = path;
  r.name = name;
  r.mime = "text/plain";
  r.size_bytes = 10;
  r.status = "processing";
  r.updated_at = 100;
  return r;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_hash_embedder();
    auto opened = open_db(tmp_ / "v.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  // What the full-text index holds, term by term, per row: equal to what a
  // rebuild gives only when incremental upkeep is right.
  std::vector<std::string> fts_instances() {
    query(*db_, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab USING fts5vocab(main, chunks_fts, instance)");
    return query(*db_, "SELECT term, doc, offset FROM temp.fts_vocab ORDER BY term, doc, offset");
  }
  void expect_fts_equals_rebuild() {
    auto before = fts_instances();
    ASSERT_EQ(query(*db_, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')"), std::vector<std::string>{});
    EXPECT_EQ(before, fts_instances());
  }
  TempDir tmp_;
  DbPtr db_;
};

TEST_F(FilesTest, UpsertReplacesColumnsAndKeepsChunks) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a.txt", "a.txt")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"one", "two"}, {}));
  FileRecord changed = record("a", "/v/b.md", "b.md");
  changed.mime.reset();
  changed.status = "error";
  changed.error_message = "bad";
  changed.size_bytes = 77;
  changed.chunk_count = 9;
  changed.updated_at = 200;
  ASSERT_TRUE(upsert_file(*db_, changed));
  auto got = get_file(*db_, "a");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(file_record_json(**got).dump(),
            R"({"id":"a","path":"/v/b.md","name":"b.md","mime":null,"size_bytes":77,"status":"error","error_message":"bad","chunk_count":9,"updated_at":200})");
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM chunks WHERE file_id = 'a'"), std::vector<std::string>{"2"});
}

TEST_F(FilesTest, UpsertOfNewIdWithStoredPathFailsAndChangesNothing) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a.txt", "a.txt")));
  auto st = upsert_file(*db_, record("b", "/v/a.txt", "other"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "UNIQUE constraint failed: files.path");
  EXPECT_EQ(query(*db_, "SELECT id, name FROM files"), std::vector<std::string>{"a|a.txt"});
}

TEST_F(FilesTest, LookupsListingAndJson) {
  auto empty = list_file_rows(*db_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(write_file_records(*empty), "[]");

  ASSERT_TRUE(upsert_file(*db_, record("1", "/v/b.txt", "b.txt")));
  ASSERT_TRUE(upsert_file(*db_, record("2", "/v/Z.txt", "Z.txt")));
  ASSERT_TRUE(upsert_file(*db_, record("3", "/v/é \"q\".txt", "é \"q\".txt")));
  auto rows = list_file_rows(*db_);
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (auto& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z.txt", "b.txt", "é \"q\".txt"}));  // byte order
  EXPECT_NE(write_file_records(*rows).find(R"("name":"é \"q\".txt")"), std::string::npos);

  EXPECT_TRUE(get_file_by_path(*db_, "/v/b.txt")->has_value());
  EXPECT_FALSE(get_file_by_path(*db_, "/v/B.TXT")->has_value());
  EXPECT_FALSE(get_file(*db_, "nope")->has_value());
}

TEST_F(FilesTest, BadlyTypedColumnFailsTheWholeListing) {
  ASSERT_TRUE(upsert_file(*db_, record("1", "/v/a", "a")));
  query(*db_, "UPDATE files SET size_bytes = 'big' WHERE id = '1'");
  auto rows = list_file_rows(*db_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Invalid column type Text at index: 4, name: size_bytes");
}

TEST_F(FilesTest, MarkErrorKeepsChunksAndIgnoresUnknownIds) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a", "a")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"x"}, {}));
  ASSERT_TRUE(mark_file_error(*db_, "a", "unreadable"));
  ASSERT_TRUE(mark_file_error(*db_, "ghost", "x"));
  EXPECT_EQ(query(*db_, "SELECT status, error_message, chunk_count FROM files"),
            std::vector<std::string>{"error|unreadable|1"});
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM chunks"), std::vector<std::string>{"1"});
}

TEST_F(FilesTest, StoreChunksWritesRowsVectorsAndStatus) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a", "a")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"abc", "ten bytes!", "third"}, {std::string("# H"), std::nullopt}));
  EXPECT_EQ(query(*db_, "SELECT chunk_index, content, token_count, heading_path, length(embedding) FROM chunks ORDER BY id"),
            (std::vector<std::string>{"0|abc|0|# H|1536", "1|ten bytes!|2|NULL|1536", "2|third|1|NULL|1536"}));
  EXPECT_EQ(query(*db_, "SELECT status, error_message, chunk_count FROM files"), std::vector<std::string>{"indexed|NULL|3"});

  // The stored bytes are the little-endian floats of the text's vector.
  auto blob = (*db_).with_connection<std::string>([](sqlite3* conn) -> Result<std::string> {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn, "SELECT embedding FROM chunks WHERE content = 'third'", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    std::string out(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  });
  ASSERT_TRUE(blob);
  EXPECT_EQ(cosine_score(embed_text("third"), *blob), 1.0f);

  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {}, {}));
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM chunks"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(*db_, "SELECT status, error_message, chunk_count FROM files"), std::vector<std::string>{"indexed|NULL|0"});
}

TEST_F(FilesTest, StoringAFileIsOneCommit) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a", "a")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"old one", "old two"}, {}));
  int commits = 0;
  auto hook = [](void* n) { ++*static_cast<int*>(n); return 0; };
  ASSERT_TRUE(db_->with_connection<void>([&](sqlite3* conn) -> Status {
    sqlite3_commit_hook(conn, hook, &commits);
    return {};
  }));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"new one", "new two", "new three"}, {}));
  EXPECT_EQ(commits, 1);
}

TEST_F(FilesTest, FailedStoreRollsBackToTheOldChunks) {
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a", "a")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"kept alpha", "kept beta"}, {}));
  query(*db_, "CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.content = 'boom' "
              "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  auto st = embed_and_store_chunks(*db_, "a", {"fresh", "boom"}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "boom refused");
  EXPECT_EQ(query(*db_, "SELECT content FROM chunks ORDER BY id"), (std::vector<std::string>{"kept alpha", "kept beta"}));
  EXPECT_EQ(query(*db_, "SELECT status, chunk_count FROM files"), std::vector<std::string>{"indexed|2"});
  auto hits = keyword_search(*db_, "alpha fresh", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "kept alpha");
  expect_fts_equals_rebuild();
}

TEST_F(FilesTest, FullTextIndexStaysEqualToARebuild) {
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(upsert_file(*db_, record(id, std::string("/v/") + id, id)));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"apples and pears", "running dogs"}, {}));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "b", {"pears only"}, {}));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"apples again"}, {}));  // re-index replaces
  ASSERT_TRUE(embed_and_store_chunks(*db_, "c", {"dogs run", "cats"}, {}));
  auto deleted = delete_file_rows(*db_, "c");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->value_or(""), "/v/c");
  ASSERT_TRUE(replace_chunks(*db_, "b", {ChunkRow{"pears replaced", std::nullopt, 0, ""}}));
  expect_fts_equals_rebuild();

  auto hits = keyword_search(*db_, "dog pear", 10);
  ASSERT_TRUE(hits);
  std::vector<std::string> found;
  for (auto& h : *hits) found.push_back(h.content);
  EXPECT_EQ(found, std::vector<std::string>{"pears replaced"});
}

TEST_F(FilesTest, RepairBringsInChunksTheIndexMissedAndOpeningAloneWritesNothing) {
  // As an earlier version leaves it when a store fails before its rebuild:
  // chunk rows that the full-text index never saw.
  ASSERT_TRUE(upsert_file(*db_, record("a", "/v/a", "a")));
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"indexed words"}, {}));
  query(*db_, "INSERT INTO chunks(file_id, chunk_index, content) VALUES('a', 1, 'unindexed words')");
  db_.reset();
  const std::string bytes = testing_support::read_file(tmp_ / "v.db");
  auto reopened = open_db(tmp_ / "v.db");
  ASSERT_TRUE(reopened);
  db_ = *reopened;
  // A reader (the MCP server) opens the file while another process may
  // be writing it: the open leaves it byte for byte as it was.
  EXPECT_EQ(keyword_search(*db_, "unindexed", 10)->size(), 0u);
  EXPECT_EQ(testing_support::read_file(tmp_ / "v.db"), bytes);
  repair_full_text_index(*db_);
  expect_fts_equals_rebuild();
  EXPECT_EQ(keyword_search(*db_, "unindexed", 10)->size(), 1u);
  // Replacing those chunks now removes them cleanly from the index.
  ASSERT_TRUE(embed_and_store_chunks(*db_, "a", {"fresh words"}, {}));
  EXPECT_EQ(query(*db_, "INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), std::vector<std::string>{});
  auto hits = keyword_search(*db_, "words", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "fresh words");
}

TEST_F(FilesTest, DeleteOfUnknownIdGivesNothing) {
  auto deleted = delete_file_rows(*db_, "ghost");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->has_value());
}

}  // namespace
}  // namespace morvex
