// The database's chunk store and semantic search, with the embedding done
// here: texts and queries become vectors before they reach the database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/files.h"
#include "db/search.h"

namespace morvex {

// One row per text, in order, each with its embedding; heading_paths may
// be shorter than texts.
std::vector<ChunkRow> embed_chunks(const std::vector<std::string>& texts,
                                   const std::vector<std::optional<std::string>>& heading_paths);

// Embeds every text (outside the database's lock), then stores them with
// store_chunks: in one transaction, and on failure nothing changes.
Status embed_and_store_chunks(Db& db, const std::string& file_id, const std::vector<std::string>& texts,
                              const std::vector<std::optional<std::string>>& heading_paths);

// semantic_search_vector for the query's embedding; a blank query (only
// white space) gives no hits.
Result<std::vector<SearchHit>> semantic_search(Db& db, const std::string& query, size_t limit);

}  // namespace morvex
