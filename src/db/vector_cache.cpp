#include "db/vector_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "db/sql.h"
#include "db/vector_kernels.h"

namespace morvex {

using namespace vector_kernels;

namespace {

// Scores blocks [first, last) and gives their `limit` best rows.
std::vector<RankedRow> rank_blocks(const VectorCache& cache, const std::vector<float>& q, float qnorm,
                                   size_t first, size_t last, size_t limit) {
  const size_t rows = cache.chunk_ids.size();
  const size_t block_floats = cache.dim * kVectorLanes;
  std::vector<RankedRow> out;
  out.reserve(std::min(rows, last * kVectorLanes) - first * kVectorLanes);
  float dots[kVectorLanes];
  for (size_t b = first; b < last; ++b) {
    dot_block(cache.blocks.data() + b * block_floats, q.data(), cache.dim, dots);
    const size_t n = std::min(kVectorLanes, rows - b * kVectorLanes);
    for (size_t j = 0; j < n; ++j) {
      const size_t r = b * kVectorLanes + j;
      const float ne_root = cache.norms[r];
      if (ne_root < 0.0f) continue;  // deleted
      out.push_back({r, ne_root != 0.0f ? dots[j] / (qnorm * ne_root) : 0.0f});
    }
  }
  keep_best(out, limit);
  return out;
}

}  // namespace

std::vector<RankedRow> rank_vector_cache(const VectorCache& cache, const std::vector<float>& q,
                                         size_t limit, unsigned threads, ScanStats* stats) {
  const size_t rows = cache.chunk_ids.size();
  limit = std::min(limit, rows - cache.dead_rows);
  if (stats) stats->exact_rows = 0;
  if (limit == 0) return {};
  float nq = 0.0f;
  for (float v : q) nq += v * v;
  if (q.empty() || q.size() != cache.dim || nq == 0.0f) {
    // Every score is 0: the first rows in order.
    std::vector<RankedRow> out;
    for (size_t r = 0; r < rows && out.size() < limit; ++r)
      if (cache.norms[r] >= 0.0f) out.push_back({r, 0.0f});
    return out;
  }
  const float qnorm = std::sqrt(nq);
  const size_t blocks = (rows + kVectorLanes - 1) / kVectorLanes;
  const size_t parts = std::clamp<size_t>(threads, 1, blocks);
  if (cache.codes.rows == rows && limit * kMinRowsPerCandidate <= rows) {
    if (auto ranked = rank_with_codes(cache, q, qnorm, limit, parts, stats)) return std::move(*ranked);
  }
  if (stats) stats->exact_rows = rows - cache.dead_rows;
  if (parts == 1) return rank_blocks(cache, q, qnorm, 0, blocks, limit);

  // Threads take runs of blocks from a shared counter, so a thread slowed
  // by other load on the machine holds up no one; each keeps its own best
  // rows, and the merge below orders them exactly as one pass would.
  constexpr size_t kRunBlocks = 32;
  const size_t runs = (blocks + kRunBlocks - 1) / kRunBlocks;
  std::atomic<size_t> next{0};
  std::vector<std::vector<RankedRow>> partial(parts);
  auto run = [&](size_t p) {
    std::vector<RankedRow>& best = partial[p];
    for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      auto found = rank_blocks(cache, q, qnorm, r * kRunBlocks, std::min(blocks, (r + 1) * kRunBlocks), limit);
      best.insert(best.end(), found.begin(), found.end());
      if (best.size() >= 4 * limit + 64) keep_best(best, limit);
    }
    keep_best(best, limit);
  };
  run_parts(parts, run);

  std::vector<RankedRow> merged;
  merged.reserve(parts * limit);
  for (auto& part : partial) merged.insert(merged.end(), part.begin(), part.end());
  keep_best(merged, limit);
  return merged;
}

namespace {

// Appends one row after the last; its id is above every cached id.
void append_row(VectorCache& cache, int64_t id, std::string_view blob) {
  const size_t dim = cache.dim, block_floats = dim * kVectorLanes;
  const size_t r = cache.chunk_ids.size(), lane = r % kVectorLanes;
  if (lane == 0) cache.blocks.resize(cache.blocks.size() + block_floats);
  float* block = cache.blocks.data() + (r / kVectorLanes) * block_floats;
  if (lane == 0) std::fill(block, block + block_floats, 0.0f);
  cache.chunk_ids.push_back(id);
  float norm = 0.0f;
  if (dim > 0 && blob.size() / 4 == dim) {
    // The scalar sum in index order: the same bits as a block's lane sum.
    float ne = 0.0f;
    for (size_t i = 0; i < dim; ++i) {
      const float e = load_le_float(blob.data() + 4 * i);
      block[i * kVectorLanes + lane] = e;
      ne += e * e;
    }
    norm = std::sqrt(ne);
  }
  cache.norms.push_back(norm);
}

// Drops the deleted rows, keeping the others in order.
void compact(VectorCache& cache) {
  VectorCache out;
  out.dim = cache.dim;
  const size_t rows = cache.chunk_ids.size(), live = rows - cache.dead_rows;
  const size_t block_floats = cache.dim * kVectorLanes;
  out.chunk_ids.reserve(live + std::max<size_t>(1024, live / 8));
  out.norms.reserve(out.chunk_ids.capacity());
  out.blocks.reserve((out.chunk_ids.capacity() + kVectorLanes - 1) / kVectorLanes * block_floats);
  for (size_t r = 0; r < rows; ++r) {
    if (cache.norms[r] < 0.0f) continue;
    const size_t to = out.chunk_ids.size(), lane = to % kVectorLanes;
    if (lane == 0) {
      out.blocks.resize(out.blocks.size() + block_floats);
      std::fill(out.blocks.end() - static_cast<std::ptrdiff_t>(block_floats), out.blocks.end(), 0.0f);
    }
    const float* from = cache.blocks.data() + (r / kVectorLanes) * block_floats + r % kVectorLanes;
    float* dest = out.blocks.data() + (to / kVectorLanes) * block_floats + lane;
    for (size_t i = 0; i < cache.dim; ++i) dest[i * kVectorLanes] = from[i * kVectorLanes];
    out.chunk_ids.push_back(cache.chunk_ids[r]);
    out.norms.push_back(cache.norms[r]);
  }
  cache.chunk_ids = std::move(out.chunk_ids);
  cache.norms = std::move(out.norms);
  cache.blocks = std::move(out.blocks);
  cache.dead_rows = 0;
  cache.codes.clear();  // rows moved: coded again when next wanted
}

}  // namespace

void patch_vector_cache(VectorCache& cache, const VectorCacheEdit& edit) {
  // A cache of one kind takes only vectors of that kind; added vectors of
  // unknown kind would need the files table: reload.
  bool take_added = !cache.kind || edit.kind == cache.kind;
  if (cache.kind && !edit.kind && !edit.added.empty()) {
    cache.clear();
    return;
  }
  for (int64_t id : edit.removed) {
    auto it = std::lower_bound(cache.chunk_ids.begin(), cache.chunk_ids.end(), id);
    if (it == cache.chunk_ids.end() || *it != id) continue;  // never a candidate
    float& norm = cache.norms[static_cast<size_t>(it - cache.chunk_ids.begin())];
    if (norm >= 0.0f) {
      norm = -1.0f;
      ++cache.dead_rows;
    }
  }
  for (const auto& [id, blob] : edit.added) {
    if (!take_added) break;
    if (!cache.chunk_ids.empty() && id <= cache.chunk_ids.back()) {
      cache.clear();  // out of order: cannot happen with AUTOINCREMENT ids; reload
      return;
    }
    append_row(cache, id, blob);
  }
  if (cache.dead_rows * 4 > cache.chunk_ids.size()) compact(cache);
}

Result<unsigned int> read_data_version(sqlite3* conn) {
  auto probe = sql::Statement::prepare(conn, "SELECT 1 FROM chunks LIMIT 1");
  if (!probe) return std::move(probe).take_error();
  auto row = probe->step();  // takes the shared lock, which refreshes the version
  if (!row) return std::move(row).take_error();
  unsigned int version = 0;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
    return make_error(sql::error_text(conn));
  return version;
}

Status write_keeping_vector_cache(Db& db, sqlite3* conn,
                                  const std::function<Status(sqlite3*, VectorCacheEdit*)>& write) {
  auto tx = sql::Transaction::begin_immediate(conn);
  if (!tx) return std::move(tx).take_error();
  VectorCache& cache = db.vector_cache();
  bool track = false;
  if (cache.loaded) {
    auto before = read_data_version(conn);
    track = before && *before == cache.data_version;
  }
  VectorCacheEdit edit;
  if (auto st = write(conn, track ? &edit : nullptr); !st) return st;
  if (auto st = tx->commit(); !st) return st;
  if (track) {
    // Read without a new transaction: our commit moved the version, and a
    // later commit by another process must still show as a change.
    unsigned int after = 0;
    if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_DATA_VERSION, &after) == SQLITE_OK) {
      patch_vector_cache(cache, edit);
      cache.data_version = after;
    } else {
      cache.clear();
    }
  }
  return {};
}

}  // namespace morvex
