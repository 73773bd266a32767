#include "indexing/semantic_store.h"

#include "indexing/embedding.h"
#include "util/unicode.h"

namespace morvex {

std::vector<ChunkRow> embed_chunks(const std::vector<std::string>& texts,
                                   const std::vector<std::optional<std::string>>& heading_paths) {
  std::vector<ChunkRow> rows;
  rows.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ChunkRow row;
    row.content = texts[i];
    if (i < heading_paths.size()) row.heading_path = heading_paths[i];
    row.chunk_index = static_cast<int64_t>(i);
    row.embedding = embedding_blob(embed_text(texts[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

EmbeddedChunks embed_chunks_with_kind(const std::vector<std::string>& texts,
                                      const std::vector<std::optional<std::string>>& heading_paths) {
  EmbeddedChunks out;
  out.kind = EmbeddingKind::kModel;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (const std::string& text : texts) {
    Embedding e = embed_text_with_kind(text);
    if (e.kind == EmbeddingKind::kHash) out.kind = EmbeddingKind::kHash;
    vectors.push_back(std::move(e.values));
  }
  out.rows.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ChunkRow row;
    row.content = texts[i];
    if (i < heading_paths.size()) row.heading_path = heading_paths[i];
    row.chunk_index = static_cast<int64_t>(i);
    // A mixed file would be scored half against the wrong kind.
    row.embedding = embedding_blob(out.kind == EmbeddingKind::kHash ? hash_embedding(texts[i]) : vectors[i]);
    out.rows.push_back(std::move(row));
  }
  return out;
}

Status embed_and_store_chunks(Db& db, const std::string& file_id, const std::vector<std::string>& texts,
                              const std::vector<std::optional<std::string>>& heading_paths) {
  // Embedding can take long: done before the store takes the handle's mutex.
  EmbeddedChunks embedded = embed_chunks_with_kind(texts, heading_paths);
  return store_chunks(db, file_id, embedded.rows, std::string(embedding_kind_text(embedded.kind)));
}

Result<std::vector<SearchHit>> semantic_search(Db& db, const std::string& query, size_t limit) {
  // A blank query scores every chunk alike: it finds nothing, as in the
  // keyword search.
  if (split_white_space(query).empty()) return std::vector<SearchHit>();
  // Embedding may create the model: never under the handle's mutex.
  Embedding e = embed_text_with_kind(query);
  return semantic_search_vector(db, e.values, limit, std::string(embedding_kind_text(e.kind)));
}

}  // namespace morvex
