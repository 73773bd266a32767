/*
 * Stores and reads the vault's file records and their text chunks in SQLite through the shared Db
 * handle. Each public function runs its statements inside Db::with_connection, so it holds the
 * handle's mutex. Each write also goes through write_keeping_vector_cache, whose callback gets a
 * VectorCacheEdit pointer that may be null; when it is set, the callback records in it the chunk
 * ids it removed and the (id, embedding) pairs it added. Reads share one path: file_columns builds
 * the SELECT, read_records steps through it, and file_record_from_row turns each row into a
 * FileRecord. Chunks are written to the chunks table and the chunks_fts full-text index in the
 * same callback, so the two stay paired by rowid.
 */
#include "db/files.h"

#include <cstring>

#include "db/sql.h"
#include "db/vector_cache.h"
#include "db/vector_kinds.h"

namespace morvex {

namespace {

// A database from before the kind column, read by a process that adds
// nothing, reads every kind as unknown.
std::string file_columns(const Db& db) {
  // The column order here must match the indexes file_record_from_row reads: column 9 is the kind,
  // or a literal NULL that optional_text reads as no kind.
  return std::string("SELECT id, path, name, mime, size_bytes, status, error_message, chunk_count, updated_at, ") +
         (db.has_vector_kind_column() ? "vector_kind" : "NULL") + " FROM files";
}

// Each column is read and checked before any field is filled, so the first failing column returns
// its error and the half-built record is dropped. Columns 3, 6 and 9 may be NULL and come back as
// empty optionals.
Result<FileRecord> file_record_from_row(const sql::Statement& stmt) {
  FileRecord r;
  auto id = stmt.text(0);
  if (!id) return std::move(id).take_error();
  auto path = stmt.text(1);
  if (!path) return std::move(path).take_error();
  auto name = stmt.text(2);
  if (!name) return std::move(name).take_error();
  auto mime = stmt.optional_text(3);
  if (!mime) return std::move(mime).take_error();
  auto size = stmt.integer(4);
  if (!size) return std::move(size).take_error();
  auto status = stmt.text(5);
  if (!status) return std::move(status).take_error();
  auto message = stmt.optional_text(6);
  if (!message) return std::move(message).take_error();
  auto count = stmt.integer(7);
  if (!count) return std::move(count).take_error();
  auto updated = stmt.integer(8);
  if (!updated) return std::move(updated).take_error();
  auto kind = stmt.optional_text(9);
  if (!kind) return std::move(kind).take_error();
  r.id = std::move(*id);
  r.path = std::move(*path);
  r.name = std::move(*name);
  r.mime = std::move(*mime);
  r.size_bytes = *size;
  r.status = std::move(*status);
  r.error_message = std::move(*message);
  r.chunk_count = *count;
  r.updated_at = *updated;
  r.vector_kind = std::move(*kind);
  return r;
}

// Steps until the statement reports no more rows. With first_only it stops after one record, which
// is how get_file_where takes only the first match.
Result<std::vector<FileRecord>> read_records(sql::Statement& stmt, bool first_only) {
  std::vector<FileRecord> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto record = file_record_from_row(stmt);
    if (!record) return std::move(record).take_error();
    out.push_back(std::move(*record));
    if (first_only) break;
  }
  return out;
}

// `where` is pasted after the column list and must bind its key as ?1. has_vector_kind_column is
// read from the handle while the lock is held, so the SQL matches the file as it was found at
// open.
Result<std::optional<FileRecord>> get_file_where(Db& db, const char* where, const std::string& key) {
  return db.with_connection<std::optional<FileRecord>>(
      [&](sqlite3* conn) -> Result<std::optional<FileRecord>> {
        auto stmt = sql::Statement::prepare(conn, file_columns(db) + where);
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, key);
        auto rows = read_records(*stmt, true);
        if (!rows) return std::move(rows).take_error();
        if (rows->empty()) return std::optional<FileRecord>();
        return std::optional<FileRecord>(std::move(rows->front()));
      });
}

// Takes a file's chunks out of the full-text index and then out of the
// table. External-content FTS5 needs the indexed text to remove a row.
Status delete_chunks_of(sqlite3* conn, const std::string& file_id, VectorCacheEdit* edit) {
  // The ids are gathered first, while the rows still exist, so the cache edit can drop them after
  // the DELETE below.
  if (edit) {
    auto ids = sql::Statement::prepare(conn, "SELECT id FROM chunks WHERE file_id = ?1");
    if (!ids) return std::move(ids).take_error();
    ids->bind(1, file_id);
    for (;;) {
      auto row = ids->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      auto id = ids->integer(0);
      if (!id) return std::move(id).take_error();
      edit->removed.push_back(*id);
    }
  }
  // The index must be cleared before the table rows go: this SELECT reads each chunk's content
  // from chunks, and once those rows are deleted there would be nothing to hand to the 'delete'
  // command.
  auto unindex = sql::Statement::prepare(
      conn,
      "INSERT INTO chunks_fts(chunks_fts, rowid, content) "
      "SELECT 'delete', id, content FROM chunks WHERE file_id = ?1");
  if (!unindex) return std::move(unindex).take_error();
  if (auto st = unindex->bind(1, file_id).run(); !st) return st;
  auto del = sql::Statement::prepare(conn, "DELETE FROM chunks WHERE file_id = ?1");
  if (!del) return std::move(del).take_error();
  return del->bind(1, file_id).run();
}

// A chunk's full-text rowid is the rowid of its table row, which pairs the two entries. An empty
// chunk list inserts nothing and succeeds.
Status insert_chunks(sqlite3* conn, const std::string& file_id, const std::vector<ChunkRow>& chunks,
                     VectorCacheEdit* edit) {
  auto insert = sql::Statement::prepare(
      conn,
      "INSERT INTO chunks(file_id, chunk_index, content, token_count, heading_path, embedding) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  if (!insert) return std::move(insert).take_error();
  auto index = sql::Statement::prepare(conn, "INSERT INTO chunks_fts(rowid, content) VALUES(?1, ?2)");
  if (!index) return std::move(index).take_error();
  for (const auto& chunk : chunks) {
    // Each statement is prepared once and reset before every new set of bindings, so one prepared
    // statement serves every chunk.
    sqlite3_reset(insert->handle());
    insert->bind(1, file_id)
        .bind(2, chunk.chunk_index)
        .bind(3, chunk.content)
        .bind(4, static_cast<int64_t>(chunk.content.size() / 4))
        .bind_optional(5, chunk.heading_path)
        .bind_blob(6, chunk.embedding);
    if (auto st = insert->run(); !st) return st;
    // The insert just ran on this connection, and the mutex keeps other callers off it, so this is
    // the new chunk's id.
    const int64_t id = sqlite3_last_insert_rowid(conn);
    if (edit) edit->added.emplace_back(id, chunk.embedding);
    sqlite3_reset(index->handle());
    index->bind(1, id).bind(2, chunk.content);
    if (auto st = index->run(); !st) return st;
  }
  return {};
}

// Named "locked" because it must run inside with_connection. On an error from the delete, no
// inserts happen, and the edit keeps whatever removals were already recorded.
Status replace_chunks_locked(sqlite3* conn, const std::string& file_id,
                             const std::vector<ChunkRow>& chunks, VectorCacheEdit* edit) {
  if (auto st = delete_chunks_of(conn, file_id, edit); !st) return st;
  return insert_chunks(conn, file_id, chunks, edit);
}

// vector_kind is not in the column list, so updating an existing row leaves its kind as it was.
// change_time_ns is always written, so an absent value replaces a stored one with NULL.
Status upsert_file_locked(sqlite3* conn, const FileRecord& r) {
  auto stmt = sql::Statement::prepare(
      conn,
      "INSERT INTO files(id, path, name, mime, size_bytes, status, error_message, chunk_count, "
      "updated_at, change_time_ns) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
      "path=excluded.path, name=excluded.name, mime=excluded.mime, "
      "size_bytes=excluded.size_bytes, status=excluded.status, "
      "error_message=excluded.error_message, chunk_count=excluded.chunk_count, "
      "updated_at=excluded.updated_at, change_time_ns=excluded.change_time_ns");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, r.id)
      .bind(2, r.path)
      .bind(3, r.name)
      .bind_optional(4, r.mime)
      .bind(5, r.size_bytes)
      .bind(6, r.status)
      .bind_optional(7, r.error_message)
      .bind(8, r.chunk_count)
      .bind(9, r.updated_at);
  if (r.change_time_ns)
    stmt->bind(10, *r.change_time_ns);
  else
    sqlite3_bind_null(stmt->handle(), 10);
  return stmt->run();
}

}  // namespace

// mime and error_message become JSON null when absent. vector_kind and change_time_ns are not
// written, and ordered_json keeps the keys in insertion order.
nlohmann::ordered_json file_record_json(const FileRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["path"] = r.path;
  j["name"] = r.name;
  j["mime"] = r.mime ? nlohmann::ordered_json(*r.mime) : nlohmann::ordered_json(nullptr);
  j["size_bytes"] = r.size_bytes;
  j["status"] = r.status;
  j["error_message"] =
      r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json(nullptr);
  j["chunk_count"] = r.chunk_count;
  j["updated_at"] = r.updated_at;
  return j;
}

std::string write_file_records(const std::vector<FileRecord>& records) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(file_record_json(r));
  // The JSON is compact with no indentation. ensure_ascii is false, and invalid UTF-8 in any
  // string is replaced rather than thrown. An empty list gives "[]".
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<FileRecord>> list_file_rows(Db& db) {
  return db.with_connection<std::vector<FileRecord>>(
      [&](sqlite3* conn) -> Result<std::vector<FileRecord>> {
        // The rows are ordered by display name, not path.
        auto stmt = sql::Statement::prepare(conn, file_columns(db) + " ORDER BY name");
        if (!stmt) return std::move(stmt).take_error();
        return read_records(*stmt, false);
      });
}

Result<std::optional<FileRecord>> get_file(Db& db, const std::string& id) {
  return get_file_where(db, " WHERE id = ?1", id);
}

Result<std::optional<FileRecord>> get_file_by_path(Db& db, const std::string& path) {
  return get_file_where(db, " WHERE path = ?1", path);
}

// The edit is ignored here.
Status upsert_file(Db& db, const FileRecord& r) {
  // A files row alone never changes the search's candidates.
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn,
                                      [&](sqlite3* conn, VectorCacheEdit*) { return upsert_file_locked(conn, r); });
  });
}


// Only the status and message change; chunk_count and the chunks stay as they were. An unknown id
// updates nothing.
Status mark_file_error(Db& db, const std::string& id, const std::string& message) {
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit*) -> Status {
      auto stmt = sql::Statement::prepare(
          conn, "UPDATE files SET status = 'error', error_message = ?1 WHERE id = ?2");
      if (!stmt) return std::move(stmt).take_error();
      return stmt->bind(1, message).bind(2, id).run();
    });
  });
}

Result<std::optional<std::string>> delete_file_rows(Db& db, const std::string& id) {
  // The row is read in its own locked call before the delete, because afterward it is gone. The
  // returned path is the one stored at that moment.
  auto existing = get_file(db, id);
  if (!existing) return std::move(existing).take_error();
  auto deleted = db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit* edit) -> Status {
      if (auto st = delete_chunks_of(conn, id, edit); !st) return st;
      auto stmt = sql::Statement::prepare(conn, "DELETE FROM files WHERE id = ?1");
      if (!stmt) return std::move(stmt).take_error();
      return stmt->bind(1, id).run();
    });
  });
  if (!deleted) return std::move(deleted).take_error();
  // The delete runs even when no row was found. The caller then gets an empty optional instead of
  // an error.
  if (!*existing) return std::optional<std::string>();
  return std::optional<std::string>((*existing)->path);
}

// Only the chunks and the index change here; the file's status, chunk_count and vector_kind stay
// as they were, unlike store_chunks.
Status replace_chunks(Db& db, const std::string& file_id, const std::vector<ChunkRow>& chunks) {
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit* edit) {
      return replace_chunks_locked(conn, file_id, chunks, edit);
    });
  });
}

// Each float's bit pattern is written least significant byte first, whatever the host's byte
// order, at 4 bytes per element. For example, 1.0f (bits 0x3F800000) becomes the bytes 00 00 80
// 3F. An empty vector gives an empty string.
std::string embedding_blob(const std::vector<float>& v) {
  static_assert(sizeof(float) == 4);
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

Status store_chunks(Db& db, const std::string& file_id, const std::vector<ChunkRow>& rows,
                    std::optional<std::string> vector_kind) {
  // One transaction: other connections never see half a file, and the
  // whole file costs a single commit.
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit* edit) -> Status {
      // The kind is set on the edit before any chunk is recorded, so every id added below belongs
      // to it.
      if (edit) edit->kind = vector_kind;
      if (auto st = replace_chunks_locked(conn, file_id, rows, edit); !st) return st;
      auto stmt = sql::Statement::prepare(
          conn,
          "UPDATE files SET chunk_count = ?1, status = 'indexed', error_message = NULL, vector_kind = ?3 "
          "WHERE id = ?2");
      if (!stmt) return std::move(stmt).take_error();
      // chunk_count is the number of rows just stored, so a file stored with no chunks is
      // 'indexed' with a count of 0.
      stmt->bind(1, static_cast<int64_t>(rows.size())).bind(2, file_id).bind_optional(3, vector_kind);
      return stmt->run();
    });
  });
}

Status store_file(Db& db, const FileRecord& record, const std::vector<ChunkRow>& chunks,
                  std::optional<std::string> vector_kind) {
  // The caller's record is copied and forced into the indexed state, whatever status or error it
  // carried.
  FileRecord row = record;
  row.status = "indexed";
  row.error_message.reset();
  row.chunk_count = static_cast<int64_t>(chunks.size());
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit* edit) -> Status {
      if (edit) edit->kind = vector_kind;
      // The files row is written first, then its kind, which upsert_file_locked never touches, and
      // last the chunks, all in one callback.
      if (auto st = upsert_file_locked(conn, row); !st) return st;
      auto kind = sql::Statement::prepare(conn, "UPDATE files SET vector_kind = ?1 WHERE id = ?2");
      if (!kind) return std::move(kind).take_error();
      if (auto st = kind->bind_optional(1, vector_kind).bind(2, row.id).run(); !st) return st;
      return replace_chunks_locked(conn, row.id, chunks, edit);
    });
  });
}

Result<std::vector<FileRecord>> list_file_rows_under(Db& db, const std::string& folder) {
  return db.with_connection<std::vector<FileRecord>>(
      [&](sqlite3* conn) -> Result<std::vector<FileRecord>> {
        // "0" follows "/" in byte order: the range is exactly the paths
        // that begin with folder + "/", read from the path's own index.
        auto stmt = sql::Statement::prepare(conn, file_columns(db) + " WHERE path > ?1 AND path < ?2");
        if (!stmt) return std::move(stmt).take_error();
        // An example with folder "/a" gives the range ("/a/", "/a0"). "/a/b.txt" falls inside.
        // "/ab" falls outside because 'b' sorts after '0', and "/a-x" falls outside because '-'
        // sorts before '/'. The folder itself and "/a/" are left out by the strict comparisons.
        stmt->bind(1, folder + "/").bind(2, folder + "0");
        return read_records(*stmt, false);
      });
}

Result<std::vector<std::string>> paths_not_of_vector_kind(Db& db, const std::string& vector_kind) {
  return db.with_connection<std::vector<std::string>>(
      [&](sqlite3* conn) -> Result<std::vector<std::string>> {
        // Only indexed files with chunks are listed. A NULL kind counts as different: `vector_kind
        // <> ?1` is NULL for such rows, so the IS NULL test is needed. For example, with ?1 = "x",
        // rows with kinds NULL, "x" and "y" return the first and the last.
        auto stmt = sql::Statement::prepare(
            conn,
            "SELECT path FROM files WHERE status = 'indexed' AND chunk_count > 0 "
            "AND (vector_kind IS NULL OR vector_kind <> ?1) ORDER BY path");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, vector_kind);
        return stmt->first_column_texts();
      });
}

Result<std::vector<StoredChunkText>> chunk_texts_of(Db& db, const std::string& file_id) {
  return db.with_connection<std::vector<StoredChunkText>>(
      [&](sqlite3* conn) -> Result<std::vector<StoredChunkText>> {
        auto stmt = sql::Statement::prepare(
            conn, "SELECT id, content FROM chunks WHERE file_id = ?1 ORDER BY chunk_index, id");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, file_id);
        std::vector<StoredChunkText> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::move(row).take_error();
          if (!*row) break;
          auto id = stmt->integer(0);
          if (!id) return std::move(id).take_error();
          auto content = stmt->text(1);
          if (!content) return std::move(content).take_error();
          out.push_back({*id, std::move(*content)});
        }
        return out;
      });
}

Result<std::vector<StoredChunkVector>> chunk_vectors_of(Db& db, const std::string& file_id) {
  return db.with_connection<std::vector<StoredChunkVector>>(
      [&](sqlite3* conn) -> Result<std::vector<StoredChunkVector>> {
        auto stmt = sql::Statement::prepare(
            conn, "SELECT content, embedding FROM chunks WHERE file_id = ?1 AND embedding IS NOT NULL");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, file_id);
        std::vector<StoredChunkVector> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::move(row).take_error();
          if (!*row) break;
          auto content = stmt->text(0);
          if (!content) return std::move(content).take_error();
          out.push_back({std::move(*content), std::string(stmt->blob(1))});
        }
        return out;
      });
}

Status replace_chunk_vectors(Db& db, const std::string& file_id, const std::vector<int64_t>& ids,
                             const std::vector<std::string>& vectors, const std::string& vector_kind) {
  // The sizes are checked before the lock is taken, so a mismatch touches nothing.
  if (ids.size() != vectors.size()) return make_error("one vector per chunk is needed");
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit* edit) -> Status {
      // The file_id condition limits each update to this file's chunks; an id from another file
      // matches no row.
      auto update = sql::Statement::prepare(conn, "UPDATE chunks SET embedding = ?1 WHERE id = ?2 AND file_id = ?3");
      if (!update) return std::move(update).take_error();
      for (size_t i = 0; i < ids.size(); ++i) {
        sqlite3_reset(update->handle());
        update->bind_blob(1, vectors[i]).bind(2, ids[i]).bind(3, file_id);
        if (auto st = update->run(); !st) return st;
      }
      auto kind = sql::Statement::prepare(conn, "UPDATE files SET vector_kind = ?1 WHERE id = ?2");
      if (!kind) return std::move(kind).take_error();
      if (auto st = kind->bind(1, vector_kind).bind(2, file_id).run(); !st) return st;
      if (edit) {
        // The same ids come back with new vectors: the cache drops them and,
        // as they are not newer than its rows, loads afresh.
        edit->kind = vector_kind;
        // This assignment replaces any removals recorded earlier in the edit. For example, ids {7,
        // 9} with vectors {a, b} give removed {7, 9} and added {(7, a), (9, b)}.
        edit->removed = ids;
        for (size_t i = 0; i < ids.size(); ++i) edit->added.emplace_back(ids[i], vectors[i]);
      }
      return {};
    });
  });
}

Result<std::optional<std::string>> file_vector_kind(Db& db, const std::string& file_id) {
  return db.with_connection<std::optional<std::string>>(
      [&](sqlite3* conn) -> Result<std::optional<std::string>> {
        // Three cases give an empty result: a file without the column, which is answered without a
        // query; an unknown id; and a NULL kind.
        if (!db.has_vector_kind_column()) return std::optional<std::string>();
        auto stmt = sql::Statement::prepare(conn, "SELECT vector_kind FROM files WHERE id = ?1");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, file_id);
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (!*row) return std::optional<std::string>();
        return stmt->optional_text(0);
      });
}

Result<std::optional<int64_t>> file_change_time(Db& db, const std::string& file_id) {
  return db.with_connection<std::optional<int64_t>>([&](sqlite3* conn) -> Result<std::optional<int64_t>> {
    auto stmt = sql::Statement::prepare(conn, "SELECT change_time_ns FROM files WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind(1, file_id);
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    // A missing row and a NULL value both give an empty optional, so a caller cannot tell them
    // apart.
    if (!*row || stmt->is_null(0)) return std::optional<int64_t>();
    auto value = stmt->integer(0);
    if (!value) return std::move(value).take_error();
    return std::optional<int64_t>(*value);
  });
}

Status set_file_change_time(Db& db, const std::string& file_id, int64_t change_time_ns) {
  return db.with_connection<void>([&](sqlite3* conn) -> Status {
    // Only the change time is written; the chunks stay as they were, so the edit is ignored.
    return write_keeping_vector_cache(db, conn, [&](sqlite3* conn, VectorCacheEdit*) -> Status {
      auto stmt = sql::Statement::prepare(conn, "UPDATE files SET change_time_ns = ?1 WHERE id = ?2");
      if (!stmt) return std::move(stmt).take_error();
      return stmt->bind(1, change_time_ns).bind(2, file_id).run();
    });
  });
}

Result<std::vector<std::string>> paths_with_status(Db& db, const std::string& status) {
  return db.with_connection<std::vector<std::string>>([&](sqlite3* conn) -> Result<std::vector<std::string>> {
    // Paths are compared to the status string exactly and come back in byte order.
    auto stmt = sql::Statement::prepare(conn, "SELECT path FROM files WHERE status = ?1 ORDER BY path");
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind(1, status);
    return stmt->first_column_texts();
  });
}

}  // namespace morvex
