/*
 * Runs keyword search through the FTS5 table and semantic search through an in-memory vector
 * cache, turning result rows into SearchHit values and writing them as JSON. Both searches borrow
 * a connection from Db and read hit texts through the same column list, so search_hit_from_row
 * reads both. A kept cache is reloaded inside a read transaction whenever the data version, query
 * dimension or vector kind no longer match. The ranked row ids are then looked up one by one in
 * that same snapshot.
 */
#include "db/search.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/sql.h"
#include "db/vector_cache.h"
#include "util/unicode.h"

namespace morvex {

namespace {

// Column order is what search_hit_from_row expects; the keyword query repeats it with the FTS
// join.
constexpr const char* kHitColumns =
    "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path "
    "FROM chunks c JOIN files f ON f.id = c.file_id";

// Each column is type-checked, so a NULL name or a non-integer index becomes an error rather than
// an empty value. Only heading_path may be NULL.
Result<SearchHit> search_hit_from_row(const sql::Statement& stmt, float score) {
  SearchHit hit;
  auto file_id = stmt.text(0);
  if (!file_id) return std::move(file_id).take_error();
  auto name = stmt.text(1);
  if (!name) return std::move(name).take_error();
  auto index = stmt.integer(2);
  if (!index) return std::move(index).take_error();
  auto content = stmt.text(3);
  if (!content) return std::move(content).take_error();
  auto heading = stmt.optional_text(4);
  if (!heading) return std::move(heading).take_error();
  hit.file_id = std::move(*file_id);
  hit.file_name = std::move(*name);
  hit.chunk_index = *index;
  hit.content = std::move(*content);
  hit.score = score;
  hit.heading_path = std::move(*heading);
  return hit;
}

// memcpy avoids an unaligned load from the blob. On big-endian hosts the bytes are swapped so
// stored vectors read the same everywhere.
float load_le_float(const char* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// bind takes int64_t, so a size_t limit above its maximum is capped rather than wrapping to a
// negative number.
int64_t clamp_limit(size_t limit) {
  return static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max()));
}

}  // namespace

// Starts from to_chars' shortest scientific form and moves the point. For 123.25, "1.2325e+02"
// gives digits "12325", k = -2 and kk = 3, which yields "123.25". For 1.0, "1e+00" gives k = 0 and
// kk = 1, which yields "1.0".
std::string write_score(float score) {
  if (!std::isfinite(score)) return "null";
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. -1.25e-07
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // value = digits * 10^k; the decimal point sits kk digits from the left.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  // A whole number of up to 13 digits, padded with k zeros; 1e14 has kk = 15 and falls through to
  // the exponent form "1e14".
  if (0 <= k && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Keys are inserted in the order documented for the fixed member order.
nlohmann::ordered_json search_hit_json(const SearchHit& hit) {
  nlohmann::ordered_json j;
  j["file_id"] = hit.file_id;
  j["file_name"] = hit.file_name;
  j["chunk_index"] = hit.chunk_index;
  j["content"] = hit.content;
  if (std::isfinite(hit.score)) {
    // from_chars reads the point whatever the process locale says.
    const std::string text = write_score(hit.score);
    double value = 0.0;
    // Parsing the short decimal gives the double nearest to it, not the widened float: 0.1f
    // widened is 0.100000001490116…, while "0.1" read back is 0.1.
    std::from_chars(text.data(), text.data() + text.size(), value);
    j["score"] = value;
  } else
    j["score"] = nullptr;
  j["heading_path"] =
      hit.heading_path ? nlohmann::ordered_json(*hit.heading_path) : nlohmann::ordered_json(nullptr);
  return j;
}

// Built by hand so the score keeps write_score's exact text. Strings go through nlohmann with
// invalid UTF-8 replaced, so bad bytes in stored content still give valid JSON.
std::string write_search_hit(const SearchHit& hit) {
  auto text = [](const std::string& s) {
    return nlohmann::ordered_json(s).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string out = "{\"file_id\":";
  out += text(hit.file_id);
  out += ",\"file_name\":";
  out += text(hit.file_name);
  out += ",\"chunk_index\":";
  out += std::to_string(hit.chunk_index);
  out += ",\"content\":";
  out += text(hit.content);
  out += ",\"score\":";
  out += write_score(hit.score);
  out += ",\"heading_path\":";
  out += hit.heading_path ? text(*hit.heading_path) : "null";
  out += '}';
  return out;
}

std::string write_search_hits(const std::vector<SearchHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    out += write_search_hit(hits[i]);
  }
  out += ']';
  return out;
}

// Each term becomes a quoted FTS5 string with any inner quote doubled. The query foo "x" gives
// "foo" OR """x""", so operators typed by the user match only as words.
std::string keyword_expression(std::string_view query) {
  std::string expr;
  for (std::string_view term : split_white_space(query)) {
    if (!expr.empty()) expr += " OR ";
    expr += '"';
    for (char c : term) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
  }
  return expr;
}

// Every keyword hit has score 1.0. Hits come in whatever order FTS5 yields them, since there is no
// ORDER BY.
Result<std::vector<SearchHit>> keyword_search(Db& db, const std::string& query, size_t limit) {
  return db.with_connection<std::vector<SearchHit>>(
      [&](sqlite3* conn) -> Result<std::vector<SearchHit>> {
        auto search = sql::Statement::prepare(
            conn,
            "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path "
            "FROM chunks_fts fts JOIN chunks c ON c.id = fts.rowid JOIN files f ON f.id = "
            "c.file_id WHERE chunks_fts MATCH ?1 LIMIT ?2");
        // The statement is prepared before the blank-query check, so a preparation error is
        // reported even for a blank query.
        if (!search) return std::move(search).take_error();
        std::vector<SearchHit> hits;
        const std::string expression = keyword_expression(query);
        // FTS5 rejects the empty expression: a blank query finds nothing.
        if (expression.empty()) return hits;
        search->bind(1, expression).bind(2, clamp_limit(limit));
        for (;;) {
          auto row = search->step();
          if (!row) return std::move(row).take_error();
          if (!*row) break;
          auto hit = search_hit_from_row(*search, 1.0f);
          if (!hit) return std::move(hit).take_error();
          hits.push_back(std::move(*hit));
        }
        return hits;
      });
}

namespace {

// The `limit` best rows of the cache for the query, with their texts.
// `ranked`: the ranking already made while the cache was loaded.
Result<std::vector<SearchHit>> hits_from_cache(sqlite3* conn, const VectorCache& cache,
                                               const std::vector<float>& query, size_t limit,
                                               const std::optional<std::vector<RankedRow>>& ranked = std::nullopt) {
  // When the cache was just loaded, the ranking made during that load is reused instead of
  // scanning the rows a second time.
  const std::vector<RankedRow> kept =
      ranked ? *ranked : rank_vector_cache(cache, query, limit, vector_scan_threads(cache.chunk_ids.size()));

  auto text = sql::Statement::prepare(conn, std::string(kHitColumns) + " WHERE c.id = ?1");
  if (!text) return std::move(text).take_error();
  std::vector<SearchHit> hits;
  hits.reserve(kept.size());
  for (const RankedRow& r : kept) {
    // One statement serves every row, reset before each new bind.
    sqlite3_reset(text->handle());
    text->bind(1, cache.chunk_ids[r.row]);
    auto row = text->step();
    if (!row) return std::move(row).take_error();
    // Cannot happen inside one snapshot unless the cache and the database disagree; it is reported
    // rather than skipped.
    if (!*row) return make_error("chunk vanished during the search");
    auto hit = search_hit_from_row(*text, r.score);
    if (!hit) return std::move(hit).take_error();
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace

// Example: q = [1, 0] and a blob holding [1, 1] give dot 1, nq 1 and ne 2, so the score is 1/√2 ≈
// 0.707.
float cosine_score(const std::vector<float>& q, std::string_view blob) {
  const size_t n = blob.size() / 4;
  // A blob whose byte length is not four times the query's size scores 0, as does an empty query.
  if (q.empty() || n != q.size()) return 0.0f;
  float dot = 0.0f, nq = 0.0f, ne = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float e = load_le_float(blob.data() + 4 * i);
    dot += q[i] * e;
    nq += q[i] * q[i];
    ne += e * e;
  }
  if (nq == 0.0f || ne == 0.0f) return 0.0f;
  return dot / (std::sqrt(nq) * std::sqrt(ne));
}

Result<std::vector<SearchHit>> semantic_search_vector(Db& db, const std::vector<float>& query,
                                                      size_t limit, const std::optional<std::string>& kind,
                                                      const VectorKindClassifier* classify, VectorCacheUse use) {
  return db.with_connection<std::vector<SearchHit>>(
      [&](sqlite3* conn) -> Result<std::vector<SearchHit>> {
        // Only the thread holding this connection touches the kept cache here, so it is read and
        // reloaded without a lock of its own.
        VectorCache& kept_cache = db.vector_cache();
        const LaterWorkHold until_the_hits_are_read;
        // A load to come steps its rows on more connections, which must
        // begin reading before this one's transaction does.
        SnapshotReaders readers;
        // Extra readers are opened only when the kept cache already looks stale and the connection
        // is not inside a transaction, since a begun transaction would fix the snapshot before
        // them.
        if (use == VectorCacheUse::kKeep && sqlite3_get_autocommit(conn)) {
          const VectorCache& c = kept_cache;
          auto now = read_data_version(conn);
          if (now && (!c.loaded || c.data_version != *now || c.dim != query.size() || c.kind != kind))
            readers.open(conn, *now, kExtraLoadReaders);
        }
        // One snapshot for the vectors and the texts read afterwards.
        auto tx = sql::ReadTransaction::begin(conn);
        if (!tx) return std::move(tx).take_error();
        // The version is read again inside the snapshot; the decision to reload rests on this
        // value, not the one read before BEGIN.
        auto version = read_data_version(conn);
        if (!version) return std::move(version).take_error();
        readers.confirm(*version);
        if (kind && classify) {
          // On failure the census is marked not valid before the error is returned.
          if (auto st = update_vector_kind_census(conn, kept_cache.kinds, *version, classify); !st) {
            kept_cache.kinds.valid = false;
            return std::move(st).take_error();
          }
        }
        // A one-off search loads into a local cache, leaving the kept one of the usual kind
        // untouched, but shares its kind census.
        if (use == VectorCacheUse::kOnce) {
          VectorCache once;
          if (auto st = load_vector_cache(conn, once, query.size(), kind, &kept_cache.kinds); !st)
            return std::move(st).take_error();
          return hits_from_cache(conn, once, query, limit);
        }
        VectorCache& cache = kept_cache;
        LoadScoring scoring{&query, limit, std::nullopt};
        // Any of four mismatches forces a reload: never loaded, a different data version, a
        // different query length, or a different kind.
        if (!cache.loaded || cache.data_version != *version || cache.dim != query.size() ||
            cache.kind != kind) {
          auto st = load_vector_cache(conn, cache, query.size(), kind, nullptr, &readers, &scoring);
          if (!st) {
            // loaded and data_version are set only after a successful load, so a failed load
            // leaves the cache cleared and unloaded.
            cache.clear();
            return std::move(st).take_error();
          }
          cache.loaded = true;
          cache.data_version = *version;
        } else if (cache.chunk_ids.size() >= kMinRowsForCodes) {
          // Not on the query that loaded the cache: a process that searches
          // once (a new MCP server) would pay for codes it never uses.
          update_vector_codes(cache);
        }

        return hits_from_cache(conn, cache, query, limit, scoring.ranked);
      });
}

// When several chunks share the index, the one with the lowest id is taken. The score is 0 because
// nothing was compared.
Result<std::optional<SearchHit>> find_chunk(Db& db, const std::string& file_id, int64_t chunk_index) {
  return db.with_connection<std::optional<SearchHit>>(
      [&](sqlite3* conn) -> Result<std::optional<SearchHit>> {
        auto stmt = sql::Statement::prepare(
            conn, std::string(kHitColumns) +
                      " WHERE c.file_id = ?1 AND c.chunk_index = ?2 ORDER BY c.id LIMIT 1");
        if (!stmt) return std::move(stmt).take_error();
        stmt->bind(1, file_id).bind(2, chunk_index);
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (!*row) return std::optional<SearchHit>();
        auto hit = search_hit_from_row(*stmt, 0.0f);
        if (!hit) return std::move(hit).take_error();
        return std::optional<SearchHit>(std::move(*hit));
      });
}

}  // namespace morvex
