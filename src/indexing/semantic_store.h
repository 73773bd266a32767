// The database's chunk store and semantic search, with the embedding done
// here: texts and queries become vectors before they reach the database.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "db/files.h"
#include "db/search.h"
#include "indexing/embedding.h"

namespace morvex {

// One row per text, in order, each with its embedding; heading_paths may
// be shorter than texts.
std::vector<ChunkRow> embed_chunks(const std::vector<std::string>& texts,
                                   const std::vector<std::optional<std::string>>& heading_paths);

struct EmbeddedChunks {
  std::vector<ChunkRow> rows;
  EmbeddingKind kind = EmbeddingKind::kHash;
};
// embed_chunks, all of one kind: when the model failed on some texts, every
// row gets the hash vector, so the file is one kind and is embedded again
// once the model works.
EmbeddedChunks embed_chunks_with_kind(const std::vector<std::string>& texts,
                                      const std::vector<std::optional<std::string>>& heading_paths);

// embed_chunks_with_kind, taking the vector of each text that `stored`
// holds (vectors of the kind `stored_kind`, the file's chunks as stored)
// instead of embedding it again, as long as the texts embedded now come
// out of the same kind. Only the text is embedded, so only the text has to
// match. `embedded` (if given) receives how many texts were embedded.
EmbeddedChunks embed_chunks_reusing(const std::vector<std::string>& texts,
                                    const std::vector<std::optional<std::string>>& heading_paths,
                                    const std::vector<StoredChunkVector>& stored,
                                    const std::optional<std::string>& stored_kind, size_t* embedded = nullptr);

// Embeds every text (outside the database's lock), then stores them and
// their kind with store_chunks: in one transaction, and on failure nothing
// changes.
Status embed_and_store_chunks(Db& db, const std::string& file_id, const std::vector<std::string>& texts,
                              const std::vector<std::optional<std::string>>& heading_paths);

// The kind of a file's vectors from its first chunk: the hash fallback's
// exactly when the stored vector is the hash embedding of the stored text
// (to float rounding), else the model's.
std::string stored_vector_kind(std::string_view content, std::string_view vector);

// The error of a search over model vectors in a process without the model.
std::string semantic_search_unavailable_text();

// semantic_search_vector for the query's embedding, over the chunks whose
// vectors are of the same kind as the query's (unrecorded kinds classified
// in memory); a blank query (only white space) gives no hits. A vault of
// hash vectors alone is searched with the hash query, model or not; model
// vectors without a model are an error, unless hash vectors are there to
// be searched; with the model, a vault holding both has each kind scored
// against its own query, merged by score.
Result<std::vector<SearchHit>> semantic_search(Db& db, const std::string& query, size_t limit);

}  // namespace morvex
