// What the vector cache's load, scan and codes share: the SIMD kernels,
// the order of ranked rows, and running parts of a job on the scan's
// workers. Only src/db/vector_*.cpp and scan_workers.cpp include it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "db/vector_cache.h"

namespace morvex::vector_kernels {

using v4f = float __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));
static_assert(kVectorLanes % 8 == 0);

inline float load_le_float(const char* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// Dot products of one block's kVectorLanes vectors with q, each lane summed
// in index order, multiply then add: bit-identical to the scalar loop.
void dot_block(const float* block, const float* q, size_t dim, float* out);
// The same of each vector with itself.
void self_dot_block(const float* block, size_t dim, float* out);
// Whether dot_block runs the AVX2 kernel; the codes follow its choice.
bool avx2_kernels();
// The norms of block b's rows that have a usable vector (marked 1 by the
// loader), from sums of squares in index order.
void block_norms(VectorCache& cache, size_t b);

// Higher score first; equal scores in row order; NaN last.
bool ranks_before(const RankedRow& a, const RankedRow& b);
// Sorts `rows` by rank and keeps the first `limit`.
void keep_best(std::vector<RankedRow>& rows, size_t limit);

// Runs job(0) .. job(parts - 1) on the scan's workers or, while another
// scan holds them, on threads of our own.
void run_parts(size_t parts, const std::function<void(size_t)>& job);

// With more than one row in this many to score exactly, the full scan is
// as quick as the codes.
inline constexpr size_t kMinRowsPerCandidate = 16;
// The full scan's result from the codes, or nothing when the bounds leave
// too many rows to score exactly (or the query is out of the codes' range).
std::optional<std::vector<RankedRow>> rank_with_codes(const VectorCache& cache, const std::vector<float>& q,
                                                      float qnorm, size_t limit, size_t parts, ScanStats* stats);
void use_portable_code_kernel(bool portable);

}  // namespace morvex::vector_kernels
