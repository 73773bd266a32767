// In-memory copy of a database's chunk vectors for the semantic search,
// laid out so that SIMD lanes hold different vectors: each block keeps
// kVectorLanes vectors interleaved by dimension. That way every lane sums
// its own dot product in index order, exactly as the scalar formula does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/result.h"

struct sqlite3;

namespace morvex {

inline constexpr size_t kVectorLanes = 32;
// Below this many rows per thread, starting a thread costs more than the
// rows take to scan (4,096 vectors of 384 floats are 6 MB).
inline constexpr size_t kMinRowsPerScanThread = 4096;

struct VectorCache {
  bool loaded = false;
  unsigned int data_version = 0;  // the pager's version when loaded
  size_t dim = 0;

  // One entry per candidate row, in the order the database yields them.
  std::vector<int64_t> chunk_ids;
  // The square root of the sum of squares of each vector, or 0 when the
  // stored vector has another length than dim (that row always scores 0).
  std::vector<float> norms;
  // ceil(rows / kVectorLanes) blocks of dim * kVectorLanes floats;
  // block b holds row b*kVectorLanes+j's value i at [i*kVectorLanes + j].
  std::vector<float> blocks;

  void clear() {
    loaded = false;
    chunk_ids.clear();
    norms.clear();
    blocks.clear();
  }
};

// Reads every candidate vector (chunks with a vector and a files row, in
// chunk id order) into the cache, for queries of `dim` floats. Leaves
// `loaded` and `data_version` to the caller.
Status load_vector_cache(sqlite3* conn, VectorCache& cache, size_t dim);

struct RankedRow {
  size_t row = 0;  // index into the cache's rows
  float score = 0.0f;
};

// The `limit` best rows for the query: higher score first, equal scores in
// row order, NaN last. Each score is the scalar cosine formula's, bit for
// bit, whatever the number of threads.
std::vector<RankedRow> rank_vector_cache(const VectorCache& cache, const std::vector<float>& query,
                                         size_t limit, unsigned threads);

// How many threads the search scans a cache of that many rows with: one for
// small caches, at most one per core.
unsigned vector_scan_threads(size_t rows);

}  // namespace morvex
