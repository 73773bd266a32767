// Keyword (FTS5) and semantic (cosine over stored vectors) search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/vector_kinds.h"

namespace morvex {

struct SearchHit {
  std::string file_id;
  std::string file_name;
  int64_t chunk_index = 0;
  std::string content;
  float score = 0.0f;
  std::optional<std::string> heading_path;
};

// The score as the shortest decimal that reads back as the same float:
// 1.0, 0.5, 0.000001, 1e-7, 1.5e-7; "null" when not finite.
std::string write_score(float score);

// Fixed member order: file_id, file_name, chunk_index, content, score,
// heading_path. The text writers give the exact score form above; the
// JSON value holds the score as the double nearest to that decimal, so
// nlohmann prints the same digits except for magnitudes below 1e-4.
nlohmann::ordered_json search_hit_json(const SearchHit& hit);
std::string write_search_hit(const SearchHit& hit);
std::string write_search_hits(const std::vector<SearchHit>& hits);

// The FTS5 expression for a user's query: each white-space separated term
// as a quoted literal, joined with " OR ".
std::string keyword_expression(std::string_view query);

// A blank query (no terms) gives no hits.
Result<std::vector<SearchHit>> keyword_search(Db& db, const std::string& query, size_t limit);
// Whether a search keeps the vectors it read for the next search (the
// usual kind), or reads them for this search alone (a kind searched only
// while a vault holds both, so the kept copy stays of the usual kind).
enum class VectorCacheUse { kKeep, kOnce };

// The stored chunks nearest the query's vector, best first. With a kind,
// only the chunks of files whose vectors are of that kind are scored: a
// model vector compared with a hash vector means nothing. Files whose kind
// is not recorded are classified by `classify` (none: they match no kind).
Result<std::vector<SearchHit>> semantic_search_vector(Db& db, const std::vector<float>& query,
                                                      size_t limit,
                                                      const std::optional<std::string>& kind = std::nullopt,
                                                      const VectorKindClassifier* classify = nullptr,
                                                      VectorCacheUse use = VectorCacheUse::kKeep);

// Cosine similarity of the query with a stored vector blob, in single
// precision with every sum in index order; 0 when the lengths differ or
// either vector is zero.
float cosine_score(const std::vector<float>& query, std::string_view blob);

// The chunk with that index in that file (the first in database order),
// as a hit with score 0, or nothing.
Result<std::optional<SearchHit>> find_chunk(Db& db, const std::string& file_id, int64_t chunk_index);

}  // namespace morvex
