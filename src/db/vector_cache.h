// In-memory copy of a database's chunk vectors for the semantic search,
// laid out so that SIMD lanes hold different vectors: each block keeps
// kVectorLanes vectors interleaved by dimension. That way every lane sums
// its own dot product in index order, exactly as the scalar formula does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvex {

inline constexpr size_t kVectorLanes = 32;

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

}  // namespace morvex
