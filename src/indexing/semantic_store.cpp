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

namespace {

EmbeddedChunks rows_of(const std::vector<std::string>& texts,
                       const std::vector<std::optional<std::string>>& heading_paths,
                       std::vector<std::string> blobs, EmbeddingKind kind) {
  EmbeddedChunks out;
  out.kind = kind;
  out.rows.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ChunkRow row;
    row.content = texts[i];
    if (i < heading_paths.size()) row.heading_path = heading_paths[i];
    row.chunk_index = static_cast<int64_t>(i);
    row.embedding = std::move(blobs[i]);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

EmbeddedChunks embed_chunks_with_kind(const std::vector<std::string>& texts,
                                      const std::vector<std::optional<std::string>>& heading_paths) {
  // All of one kind: a mixed file would be scored half against the wrong kind.
  Embeddings e = embed_texts_with_kind(texts);
  std::vector<std::string> blobs;
  blobs.reserve(texts.size());
  for (const auto& v : e.values) blobs.push_back(embedding_blob(v));
  return rows_of(texts, heading_paths, std::move(blobs), e.kind);
}

EmbeddedChunks embed_chunks_reusing(const std::vector<std::string>& texts,
                                    const std::vector<std::optional<std::string>>& heading_paths,
                                    const std::vector<StoredChunkVector>& stored,
                                    const std::optional<std::string>& stored_kind, size_t* embedded) {
  auto embed_all = [&] {
    if (embedded) *embedded = texts.size();
    return embed_chunks_with_kind(texts, heading_paths);
  };
  if (stored.empty() || !stored_kind || *stored_kind != embedding_kind_text(current_embedding_kind()))
    return embed_all();
  std::unordered_map<std::string_view, std::string_view> known;
  for (const auto& s : stored) {
    if (s.embedding.size() == kEmbeddingDim * sizeof(float)) known.emplace(s.content, s.embedding);
  }
  std::vector<std::string> fresh;
  std::unordered_map<std::string_view, size_t> fresh_at;
  for (const std::string& t : texts) {
    if (known.count(t) == 0 && fresh_at.emplace(t, fresh.size()).second) fresh.push_back(t);
  }
  Embeddings e = embed_texts_with_kind(fresh);
  // The model came or went meanwhile: the stored vectors are of the other kind.
  if (embedding_kind_text(e.kind) != *stored_kind) return embed_all();
  if (embedded) *embedded = fresh.size();
  std::vector<std::string> blobs;
  blobs.reserve(texts.size());
  for (const std::string& t : texts) {
    auto found = known.find(t);
    blobs.push_back(found != known.end() ? std::string(found->second)
                                         : embedding_blob(e.values[fresh_at.at(t)]));
  }
  return rows_of(texts, heading_paths, std::move(blobs), e.kind);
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
