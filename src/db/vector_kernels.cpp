#include "db/vector_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace morvex {
namespace vector_kernels {

namespace {

// Dot products of one block's kVectorLanes vectors with q, or (kSelf) of
// each vector with itself. Each lane is one vector's own sum in index
// order, a multiply then an add (never fused): the result is bit-identical
// to the scalar loop, only several vectors advance at once.
template <typename V, bool kSelf>
inline __attribute__((always_inline)) void dot_lanes(const float* block, const float* q, size_t dim, float* out) {
  constexpr size_t kWidth = sizeof(V) / sizeof(float), kRegs = kVectorLanes / kWidth;
  V acc[kRegs] = {};
  for (size_t i = 0; i < dim; ++i) {
    const float* p = block + i * kVectorLanes;
    V qi;
    if constexpr (!kSelf)
      for (size_t l = 0; l < kWidth; ++l) qi[l] = q[i];
#pragma GCC unroll 8
    for (size_t k = 0; k < kRegs; ++k) {
      V e;
      std::memcpy(&e, p + kWidth * k, sizeof e);
      if constexpr (kSelf)
        acc[k] += e * e;
      else
        acc[k] += qi * e;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

void dot_block_sse(const float* block, const float* q, size_t dim, float* out) {
  dot_lanes<v4f, false>(block, q, dim, out);
}
__attribute__((target("avx2"))) void dot_block_avx2(const float* block, const float* q, size_t dim, float* out) {
  dot_lanes<v8f, false>(block, q, dim, out);
}

using DotBlock = void (*)(const float*, const float*, size_t, float*);
std::atomic<DotBlock> dot_block_kernel{__builtin_cpu_supports("avx2") ? dot_block_avx2 : dot_block_sse};

}  // namespace

void dot_block(const float* block, const float* q, size_t dim, float* out) {
  dot_block_kernel.load(std::memory_order_relaxed)(block, q, dim, out);
}

void self_dot_block(const float* block, size_t dim, float* out) { dot_lanes<v4f, true>(block, nullptr, dim, out); }

bool avx2_kernels() { return dot_block_kernel.load(std::memory_order_relaxed) == dot_block_avx2; }

// Higher score first; equal scores in row order. A NaN score (only from a
// stored vector holding NaN) sorts after every number.
bool ranks_before(const RankedRow& a, const RankedRow& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

void keep_best(std::vector<RankedRow>& rows, size_t limit) {
  if (limit >= rows.size()) {
    std::sort(rows.begin(), rows.end(), ranks_before);
  } else {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end(),
                      ranks_before);
    rows.resize(limit);
  }
}

// Each vector's sum of squares in index order, as the scalar formula sums
// it, for one whole block; then the norms of the rows that have a usable
// vector (marked 1 by the loader).
void block_norms(VectorCache& cache, size_t b) {
  const float* block = cache.blocks.data() + b * cache.dim * kVectorLanes;
  float sums[kVectorLanes];
  self_dot_block(block, cache.dim, sums);
  const size_t rows = cache.chunk_ids.size();
  for (size_t j = 0; j < kVectorLanes && b * kVectorLanes + j < rows; ++j) {
    float& norm = cache.norms[b * kVectorLanes + j];
    if (norm != 0.0f) norm = std::sqrt(sums[j]);
  }
}

}  // namespace vector_kernels

void use_portable_vector_kernel_for_testing(bool portable) {
  const bool avx2 = !portable && __builtin_cpu_supports("avx2");
  vector_kernels::dot_block_kernel = avx2 ? vector_kernels::dot_block_avx2 : vector_kernels::dot_block_sse;
  vector_kernels::use_portable_code_kernel(portable);
}

}  // namespace morvex
