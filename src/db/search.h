// Keyword (FTS5) and semantic (cosine over stored vectors) search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"

namespace morvex {

struct SearchHit {
  std::string file_id;
  std::string file_name;
  int64_t chunk_index = 0;
  std::string content;
  float score = 0.0f;
  std::optional<std::string> heading_path;
};

// Fixed member order; the score written as the shortest decimal that reads
// back as the same float.
nlohmann::ordered_json search_hit_json(const SearchHit& hit);
std::string write_search_hits(const std::vector<SearchHit>& hits);

Result<std::vector<SearchHit>> keyword_search(Db& db, const std::string& query, size_t limit);
Result<std::vector<SearchHit>> semantic_search(Db& db, const std::string& query, size_t limit);

}  // namespace morvex
