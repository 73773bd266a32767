#include "indexing/semantic_store.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "db/vector_kernels.h"
#include "db/vector_kinds.h"
#include "indexing/embedding.h"
#include "util/unicode.h"

namespace morvex {

namespace {

// Float rounding apart, a hash vector stored by any build is the one
// computed here again.
constexpr float kSameVectorTolerance = 1e-5f;

}  // namespace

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

std::string stored_vector_kind(std::string_view content, std::string_view vector) {
  const std::vector<float> hash = hash_embedding(content);
  if (vector.size() / 4 != hash.size()) return embedding_kind_text(EmbeddingKind::kModel);
  for (size_t i = 0; i < hash.size(); ++i) {
    const float stored = vector_kernels::load_le_float(vector.data() + 4 * i);
    // Unit vectors: a model's vector differs from the hash one by far more.
    if (!(std::abs(stored - hash[i]) <= kSameVectorTolerance)) return embedding_kind_text(EmbeddingKind::kModel);
  }
  return embedding_kind_text(EmbeddingKind::kHash);
}

std::string semantic_search_unavailable_text() {
  // No failure recorded: another thread is creating the model right now,
  // or the model failed on this text.
  std::string reason = embedding_model_failure().value_or("the model is not ready yet");
  return "semantic search needs the embedding model, which could not be loaded: " + reason;
}

Result<std::vector<SearchHit>> semantic_search(Db& db, const std::string& query, size_t limit) {
  // A blank query scores every chunk alike: it finds nothing, as in the
  // keyword search.
  if (split_white_space(query).empty()) return std::vector<SearchHit>();
  const VectorKindClassifier classify = stored_vector_kind;
  const std::string model = embedding_kind_text(EmbeddingKind::kModel);
  const std::string hash = embedding_kind_text(EmbeddingKind::kHash);
  auto kinds = stored_vector_kinds(db, classify);
  if (!kinds) return std::move(kinds).take_error();
  auto count = [&](const std::string& kind) {
    auto it = kinds->find(kind);
    return it == kinds->end() ? size_t{0} : it->second;
  };
  // Hash vectors can always be computed: a vault of them needs no model.
  if (count(model) == 0) return semantic_search_vector(db, hash_embedding(query), limit, hash, &classify);

  // Embedding may create the model: never under the handle's mutex.
  Embedding e = embed_text_with_kind(query);
  if (e.kind == EmbeddingKind::kHash) {
    // The model's vectors cannot be searched; the fallback's can.
    if (count(hash) == 0) return make_error(semantic_search_unavailable_text());
    return semantic_search_vector(db, e.values, limit, hash, &classify);
  }
  auto hits = semantic_search_vector(db, e.values, limit, model, &classify);
  if (!hits || count(hash) == 0) return hits;
  // Both kinds (the fallback's files wait to be embedded again): each kind
  // scored against a query of its own, the lists merged by score. The
  // fallback's are read for this search alone, so the kept copy stays the
  // model's.
  auto more = semantic_search_vector(db, hash_embedding(query), limit, hash, &classify, VectorCacheUse::kOnce);
  if (!more) return std::move(more).take_error();
  std::vector<SearchHit> merged;
  merged.reserve(hits->size() + more->size());
  std::merge(std::make_move_iterator(hits->begin()), std::make_move_iterator(hits->end()),
             std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()), std::back_inserter(merged),
             [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (merged.size() > limit) merged.resize(limit);
  return merged;
}

}  // namespace morvex
