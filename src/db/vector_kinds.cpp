/*
 * Sorts files by the kind of their stored vectors. A kind recorded in the files table is used
 * where one exists; otherwise a caller's classifier runs on the file's first embedded chunk.
 * update_vector_kind_census keeps a per-kind count and file list in a census on the vector cache,
 * and rebuilds it only when it is invalid or when the data version or the classifier's presence
 * changes. record_vector_kind writes a classified kind back so later censuses skip the chunk read,
 * and files_of_unrecorded_vector_kind lists the files still without one.
 */
#include "db/vector_kinds.h"

#include "db/sql.h"
#include "db/vector_cache.h"

namespace morvex {

namespace {

struct FirstChunk {
  std::string content;
  std::string vector;
};

// The file's first chunk that has a vector, or nothing.
Result<std::optional<FirstChunk>> read_first_chunk(sqlite3* conn, const std::string& file_id) {
  auto stmt = sql::Statement::prepare(
      conn,
      "SELECT content, embedding FROM chunks WHERE file_id = ?1 AND embedding IS NOT NULL "
      "ORDER BY chunk_index, id LIMIT 1");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, file_id);
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<FirstChunk>();
  auto content = stmt->text(0);
  if (!content) return std::move(content).take_error();
  return std::optional<FirstChunk>(FirstChunk{std::move(*content), std::string(stmt->blob(1))});
}

}  // namespace

std::string vector_kind_expression(sqlite3* conn) {
  auto has = files_have_vector_kind_column(conn);
  // An error from the column check is treated like a missing column, so the queries select NULL
  // and every file counts as of unknown kind.
  return has && *has ? "vector_kind" : "NULL";
}

Status update_vector_kind_census(sqlite3* conn, VectorKindCensus& census, unsigned data_version,
                                 const VectorKindClassifier* classify) {
  // A census built without a classifier is not reused for a call with one, or the reverse, because
  // the unknown files' kinds differ between the two.
  if (census.valid && census.data_version == data_version && census.classified == (classify != nullptr)) return {};
  // The census is marked invalid before any work, so an error returned midway leaves a census that
  // the next call rebuilds instead of a half-filled one.
  census.valid = false;
  census.files.clear();
  census.holding.clear();
  // A recorded kind was written with the file's chunks: its count tells
  // whether it holds any. Only files of unknown kind have their chunks
  // looked at.
  const std::string kind_column = vector_kind_expression(conn);
  // For a recorded kind, the third column is whether the file has chunks. For an unknown kind, it
  // is the least id of an embedded chunk, or NULL when there is none, and that id keys the
  // classification memo.
  auto stmt = sql::Statement::prepare(
      conn, "SELECT f.id, " + kind_column + ", CASE WHEN " + kind_column +
                " IS NULL THEN (SELECT min(c.id) FROM chunks c WHERE c.file_id = f.id AND c.embedding IS NOT NULL) "
                "ELSE f.chunk_count > 0 END FROM files f");
  if (!stmt) return std::move(stmt).take_error();
  std::unordered_map<int64_t, std::string> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return std::move(id).take_error();
    auto recorded = stmt->optional_text(1);
    if (!recorded) return std::move(recorded).take_error();
    if (*recorded) {
      auto holds_column = stmt->integer(2);
      // A failed read of this flag counts the file as holding none instead of failing the census.
      const bool holds = holds_column && *holds_column != 0;
      // Adding 0 still creates the entry, so a recorded kind appears in holding even when none of
      // its files holds vectors.
      census.holding[**recorded] += holds ? 1 : 0;
      census.files[**recorded].insert(std::move(*id));
      continue;
    }
    if (stmt->is_null(2)) continue;  // no vectors: nothing to classify
    auto first = stmt->integer(2);
    if (!first) return std::move(first).take_error();
    std::string kind;
    if (classify) {
      // A file whose least embedded chunk id is unchanged since the last census reuses that pass's
      // classification instead of reading and classifying its chunk again.
      if (auto known = census.found.find(*first); known != census.found.end()) {
        kind = known->second;
      } else {
        auto chunk = read_first_chunk(conn, *id);
        if (!chunk) return std::move(chunk).take_error();
        // The chunk may be gone since the outer query read its id; the file is then left out of
        // the counts.
        if (!*chunk) continue;
        kind = (*classify)((*chunk)->content, (*chunk)->vector);
      }
      found.emplace(*first, kind);
    }
    // Without a classifier, every unknown file is counted under the same default-constructed kind.
    ++census.holding[kind];
    census.files[kind].insert(std::move(*id));
  }
  // Only the files still unknown are remembered.
  census.found = std::move(found);
  census.valid = true;
  census.data_version = data_version;
  census.classified = classify != nullptr;
  return {};
}

Result<std::map<std::string, size_t>> stored_vector_kinds(Db& db, const VectorKindClassifier& classify) {
  return db.with_connection<std::map<std::string, size_t>>(
      [&](sqlite3* conn) -> Result<std::map<std::string, size_t>> {
        auto tx = sql::ReadTransaction::begin(conn);
        if (!tx) return std::move(tx).take_error();
        // The version read and the census query run inside one read transaction, so the counts
        // match the version they are stored under.
        auto version = read_data_version(conn);
        if (!version) return std::move(version).take_error();
        VectorKindCensus& census = db.vector_cache().kinds;
        if (auto st = update_vector_kind_census(conn, census, *version, &classify); !st) {
          census.valid = false;
          return std::move(st).take_error();
        }
        return census.holding;
      });
}

Result<std::vector<std::string>> files_of_unrecorded_vector_kind(Db& db) {
  return db.with_connection<std::vector<std::string>>([&](sqlite3* conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto has = files_have_vector_kind_column(conn);
    if (!has) return std::move(has).take_error();
    if (!*has) return out;
    auto stmt = sql::Statement::prepare(
        conn,
        "SELECT f.id FROM files f WHERE f.vector_kind IS NULL "
        "AND EXISTS (SELECT 1 FROM chunks c WHERE c.file_id = f.id AND c.embedding IS NOT NULL) ORDER BY f.id");
    if (!stmt) return std::move(stmt).take_error();
    return stmt->first_column_texts();
  });
}

Result<std::optional<std::string>> record_vector_kind(Db& db, const std::string& file_id,
                                                      const VectorKindClassifier& classify) {
  auto chunk = db.with_connection<std::optional<FirstChunk>>(
      [&](sqlite3* conn) { return read_first_chunk(conn, file_id); });
  if (!chunk) return std::move(chunk).take_error();
  if (!*chunk) return std::optional<std::string>();
  const std::string kind = classify((*chunk)->content, (*chunk)->vector);
  auto recorded = db.with_connection<std::optional<std::string>>(
      [&](sqlite3* conn) -> Result<std::optional<std::string>> {
        std::optional<std::string> now;
        // The kind changes no candidate vector: a loaded cache stays as it is.
        auto st = write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit*) -> Status {
          auto update = sql::Statement::prepare(
              conn, "UPDATE files SET vector_kind = ?1 WHERE id = ?2 AND vector_kind IS NULL");
          if (!update) return std::move(update).take_error();
          if (auto st = update->bind(1, kind).bind(2, file_id).run(); !st) return st;
          // A store meanwhile recorded its own kind, which wins.
          auto read = sql::Statement::prepare(conn, "SELECT vector_kind FROM files WHERE id = ?1");
          if (!read) return std::move(read).take_error();
          read->bind(1, file_id);
          auto row = read->step();
          if (!row) return std::move(row).take_error();
          // With no row, no file has this id and nullopt is returned. Otherwise the stored kind is
          // returned, which may differ from kind.
          if (*row) {
            auto value = read->optional_text(0);
            if (!value) return std::move(value).take_error();
            now = std::move(*value);
          }
          return {};
        });
        if (!st) return std::move(st).take_error();
        return now;
      });
  return recorded;
}

}  // namespace morvex
