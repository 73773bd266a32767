// Rows of the files and chunks tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"

namespace morvex {

struct FileRecord {
  std::string id;
  std::string path;
  std::string name;
  std::optional<std::string> mime;
  int64_t size_bytes = 0;
  std::string status;
  std::optional<std::string> error_message;
  int64_t chunk_count = 0;
  int64_t updated_at = 0;
  // Read only: written by the stores ("model" or "hash"; none: not known).
  std::optional<std::string> vector_kind;
  // Write only: the file's inode change time in nanoseconds when it was
  // read, stored by upsert_file and store_file (none: not known). The row
  // reads leave it unset, so that they work on databases without the
  // column; file_change_time reads it.
  std::optional<int64_t> change_time_ns;
};

struct ChunkRow {
  std::string content;
  std::optional<std::string> heading_path;
  int64_t chunk_index = 0;
  std::string embedding;  // 384 little-endian floats, 1536 bytes
};

// Fixed member order: id, path, name, mime, size_bytes, status,
// error_message, chunk_count, updated_at.
nlohmann::ordered_json file_record_json(const FileRecord& record);
std::string write_file_records(const std::vector<FileRecord>& records);

Result<std::vector<FileRecord>> list_file_rows(Db& db);
Result<std::optional<FileRecord>> get_file(Db& db, const std::string& id);
Result<std::optional<FileRecord>> get_file_by_path(Db& db, const std::string& path);
Status upsert_file(Db& db, const FileRecord& record);
Status mark_file_error(Db& db, const std::string& id, const std::string& message);
// Deletes the file's row and chunks (and their full-text entries) in one
// transaction. Gives the deleted row's path, or nothing when no row had
// that id.
Result<std::optional<std::string>> delete_file_rows(Db& db, const std::string& id);
// Replaces the file's chunks in one transaction, keeping the full-text
// index in step row by row.
Status replace_chunks(Db& db, const std::string& file_id, const std::vector<ChunkRow>& chunks);
// In one transaction replaces the file's chunks with `chunks` and marks
// the file "indexed" with their count and the kind of their vectors
// (nothing: not known). On failure nothing changes.
Status store_chunks(Db& db, const std::string& file_id, const std::vector<ChunkRow>& chunks,
                    std::optional<std::string> vector_kind = std::nullopt);

// The rows whose path lies under `folder` (a path text without a trailing
// "/"), found through the path index.
Result<std::vector<FileRecord>> list_file_rows_under(Db& db, const std::string& folder);

// Paths of the indexed files whose vectors are not of `vector_kind` (or of
// no known kind).
Result<std::vector<std::string>> paths_not_of_vector_kind(Db& db, const std::string& vector_kind);

struct StoredChunkText {
  int64_t id = 0;
  std::string content;
};
// The file's chunk texts, in chunk order.
Result<std::vector<StoredChunkText>> chunk_texts_of(Db& db, const std::string& file_id);
struct StoredChunkVector {
  std::string content;
  std::string embedding;  // as stored
};
// The file's chunks that have a vector, in no particular order.
Result<std::vector<StoredChunkVector>> chunk_vectors_of(Db& db, const std::string& file_id);
// Gives the file's chunks new vectors (`vectors[i]` for the chunk with id
// `ids[i]`) and records their kind, in one transaction; texts and the
// full-text index stay as they are.
Status replace_chunk_vectors(Db& db, const std::string& file_id, const std::vector<int64_t>& ids,
                             const std::vector<std::string>& vectors, const std::string& vector_kind);

// The kind of vector the file's chunks hold, if known.
Result<std::optional<std::string>> file_vector_kind(Db& db, const std::string& file_id);

// The whole of a file's indexing in one transaction: writes the row (as
// given, marked "indexed" with the chunks' count, no message and the kind
// of their vectors) and replaces its chunks and their full-text entries.
// On failure nothing changes.
Status store_file(Db& db, const FileRecord& record, const std::vector<ChunkRow>& chunks,
                  std::optional<std::string> vector_kind = std::nullopt);

// The change time stored with the file's row (none: not known, or no row).
Result<std::optional<int64_t>> file_change_time(Db& db, const std::string& file_id);
// Records the change time of a file whose row is otherwise left as it is.
Status set_file_change_time(Db& db, const std::string& file_id, int64_t change_time_ns);
// Paths of the rows with this status, in path order.
Result<std::vector<std::string>> paths_with_status(Db& db, const std::string& status);

// A vector as stored in the embedding column: little-endian floats.
std::string embedding_blob(const std::vector<float>& v);

}  // namespace morvex
