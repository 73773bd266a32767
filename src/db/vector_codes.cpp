#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <immintrin.h>

#include "db/vector_cache.h"
#include "db/vector_kernels.h"

namespace morvex {
namespace vector_kernels {

namespace {

// --- Codes -----------------------------------------------------------------
//
// For a row e coded as c with scale s, and the query q coded as d with
// scale t, Cauchy-Schwarz bounds the error of the coded dot product:
//   |q.e - s t c.d| <= |q| |e - s c| + |q - t d| (|e| + |e - s c|),
// so the cosine is within slack(e) + qslack (1 + slack(e)) of the coded
// estimate, where slack is each side's relative rounding error. On top of
// that kScoreMargin covers the float rounding of the exact formula (under
// 1e-4 for norms between 1e-15 and 1e15, where neither overflows nor
// underflows matters) and of the estimate itself.
constexpr float kScoreMargin = 1e-4f;
constexpr double kLeastNorm = 1e-15, kGreatestNorm = 1e15;

float rounded_up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

int8_t code_of(double v, double inverse_scale) {
  const double x = v * inverse_scale;
  const int c = static_cast<int>(x < 0.0 ? x - 0.5 : x + 0.5);
  return static_cast<int8_t>(std::clamp(c, -127, 127));
}

using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
using v4i = int32_t __attribute__((vector_size(16)));
using v8i = int32_t __attribute__((vector_size(32)));

// Codes lanes [from, to) of block b (rows b*kVectorLanes + lane), all lanes
// at once across the block's rows, as the scan reads them. VF holds W
// floats, VI W ints, VD W/2 doubles.
template <typename VF, typename VI, typename VD>
inline __attribute__((always_inline)) void code_lanes(VectorCache& cache, size_t b, size_t from, size_t to) {
  constexpr size_t kW = sizeof(VF) / sizeof(float), kRegs = kVectorLanes / kW;
  constexpr size_t kHalf = kW / 2;
  const size_t dim = cache.dim;
  const float* block = cache.blocks.data() + b * dim * kVectorLanes;
  VF largest[kRegs] = {}, non_finite[kRegs] = {};
  VD squares[2 * kRegs] = {};
  for (size_t i = 0; i < dim; ++i) {
    const float* p = block + i * kVectorLanes;
    for (size_t k = 0; k < kRegs; ++k) {
      VF e;
      std::memcpy(&e, p + kW * k, sizeof e);
      const VF magnitude = e < 0.0f ? -e : e;
      largest[k] = largest[k] < magnitude ? magnitude : largest[k];
      non_finite[k] += e - e;  // NaN from then on once an infinity or NaN comes
    }
    for (size_t k = 0; k < 2 * kRegs; ++k)
      for (size_t l = 0; l < kHalf; ++l) squares[k][l] += double{p[kHalf * k + l]} * p[kHalf * k + l];
  }
  // The scale of each lane; 0 (codes all 0) for a lane not coded from its
  // values.
  VF scale[kRegs] = {}, inverse[kRegs] = {};
  for (size_t j = from; j < to; ++j) {
    const size_t r = b * kVectorLanes + j;
    const double norm = std::sqrt(squares[j / kHalf][j % kHalf]);
    cache.codes.weight[r] = 0.0f;
    cache.codes.slack[r] = 0.0f;
    // A row without a usable vector scores 0 exactly: the estimate 0 with no
    // slack of its own is right. A deleted row is never scanned.
    if (cache.norms[r] <= 0.0f) continue;
    if (non_finite[j / kW][j % kW] != 0.0f || !(norm >= kLeastNorm && norm <= kGreatestNorm)) {
      cache.codes.slack[r] = std::numeric_limits<float>::infinity();
      continue;
    }
    scale[j / kW][j % kW] = largest[j / kW][j % kW] / 127.0f;
    inverse[j / kW][j % kW] = 127.0f / largest[j / kW][j % kW];
  }
  int8_t* codes = cache.codes.codes.data() + b * kVectorLanes * dim;
  const bool whole = from == 0 && to == kVectorLanes;
  VF error[kRegs] = {};
  for (size_t i = 0; i < dim; ++i) {
    const float* p = block + i * kVectorLanes;
    int32_t lane_codes[kVectorLanes];
    for (size_t k = 0; k < kRegs; ++k) {
      VF e;
      std::memcpy(&e, p + kW * k, sizeof e);
      const VF x = e * inverse[k];
      VI c = __builtin_convertvector(x + (x < 0.0f ? -0.5f : 0.5f), VI);
      c = c > 127 ? 127 : c;
      c = c < -127 ? -127 : c;
      const VF d = e - scale[k] * __builtin_convertvector(c, VF);
      error[k] += d * d;
      std::memcpy(lane_codes + kW * k, &c, sizeof c);
    }
    if (whole) {
      for (size_t j = 0; j < kVectorLanes; ++j) codes[j * dim + i] = static_cast<int8_t>(lane_codes[j]);
    } else {
      for (size_t j = from; j < to; ++j) codes[j * dim + i] = static_cast<int8_t>(lane_codes[j]);
    }
  }
  for (size_t j = from; j < to; ++j) {
    const float lane_scale = scale[j / kW][j % kW];
    if (lane_scale == 0.0f) continue;
    const double norm = std::sqrt(squares[j / kHalf][j % kHalf]);
    const size_t r = b * kVectorLanes + j;
    cache.codes.weight[r] = static_cast<float>(lane_scale / norm);
    // The float sums of squares of the errors are within 1e-4 of theirs, and
    // each error within 1.2e-7 |row| of its own (one rounding of scale * c,
    // one of the difference).
    cache.codes.slack[r] = rounded_up(std::sqrt(double{error[j / kW][j % kW]}) * (1.0 + 1e-4) / norm + 2.4e-7);
  }
}

void code_block_sse(VectorCache& cache, size_t b, size_t from, size_t to) {
  code_lanes<v4f, v4i, v2d>(cache, b, from, to);
}
__attribute__((target("avx2"))) void code_block_avx2(VectorCache& cache, size_t b, size_t from, size_t to) {
  code_lanes<v8f, v8i, v4d>(cache, b, from, to);
}

void code_block(VectorCache& cache, size_t b, size_t from, size_t to) {
  if (avx2_kernels())
    code_block_avx2(cache, b, from, to);
  else
    code_block_sse(cache, b, from, to);
}

int32_t code_dot_portable(const int8_t* a, const int16_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

__attribute__((target("avx2"))) int32_t code_dot_avx2(const int8_t* a, const int16_t* b, size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x0, y0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x1, y1));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum) + code_dot_portable(a + i, b + i, n - i);
}

using CodeDot = int32_t (*)(const int8_t*, const int16_t*, size_t);
std::atomic<CodeDot> code_dot_kernel{__builtin_cpu_supports("avx2") ? code_dot_avx2 : code_dot_portable};

struct Candidate {
  size_t row;
  float upper;
};

}  // namespace

std::optional<std::vector<RankedRow>> rank_with_codes(const VectorCache& cache, const std::vector<float>& q,
                                                      float qnorm, size_t limit, size_t parts, ScanStats* stats) {
  const size_t rows = cache.chunk_ids.size(), dim = cache.dim;
  double largest = 0.0, squares = 0.0;
  for (float v : q) {
    if (!std::isfinite(v)) return std::nullopt;
    largest = std::max<double>(largest, std::fabs(v));
    squares += double{v} * v;
  }
  const double norm = std::sqrt(squares);
  if (!(norm >= kLeastNorm && norm <= kGreatestNorm)) return std::nullopt;
  const double scale = largest / 127.0, inverse = 127.0 / largest;
  std::vector<int16_t> query_code(dim);
  double error = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    query_code[i] = code_of(q[i], inverse);
    const double d = q[i] - scale * query_code[i];
    error += d * d;
  }
  const float factor = static_cast<float>(scale / norm);
  const float qslack = rounded_up(std::sqrt(error) / norm * (1.0 + 1e-9));
  const CodeDot dot = code_dot_kernel.load(std::memory_order_relaxed);

  // Each part keeps the `limit` greatest lower bounds it has seen (a
  // min-heap) and the rows whose upper bound reaches the least of them.
  constexpr size_t kRunRows = 2048;
  const size_t runs = (rows + kRunRows - 1) / kRunRows;
  std::atomic<size_t> next{0};
  std::vector<std::vector<float>> lowers(parts);
  std::vector<std::vector<Candidate>> found(parts);
  const float no_bound = -std::numeric_limits<float>::infinity();
  auto run = [&](size_t p) {
    std::vector<float>& heap = lowers[p];
    std::vector<Candidate>& mine = found[p];
    heap.reserve(limit + 1);
    float floor = no_bound;
    for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      const size_t end = std::min(rows, (r + 1) * kRunRows);
      for (size_t row = r * kRunRows; row < end; ++row) {
        if (cache.norms[row] < 0.0f) continue;  // deleted
        const float slack = cache.codes.slack[row];
        float lower = no_bound, upper = -no_bound;
        if (slack != std::numeric_limits<float>::infinity()) {
          const float estimate =
              static_cast<float>(dot(cache.codes.codes.data() + row * dim, query_code.data(), dim)) * factor *
              cache.codes.weight[row];
          const float bound = slack + qslack * (1.0f + slack) + kScoreMargin;
          lower = estimate - bound;
          upper = estimate + bound;
        }
        if (heap.size() < limit) {
          heap.push_back(lower);
          std::push_heap(heap.begin(), heap.end(), std::greater<float>());
        } else if (lower > heap.front()) {
          std::pop_heap(heap.begin(), heap.end(), std::greater<float>());
          heap.back() = lower;
          std::push_heap(heap.begin(), heap.end(), std::greater<float>());
        }
        if (heap.size() == limit) floor = heap.front();
        if (upper >= floor) mine.push_back({row, upper});
      }
      if (mine.size() > 4 * limit + 1024)
        std::erase_if(mine, [&](const Candidate& c) { return c.upper < floor; });
    }
  };
  run_parts(parts, run);

  // At least `limit` rows score no lower than the limit-th greatest lower
  // bound; a row whose upper bound stays below it cannot be in the top.
  std::vector<float> all_lowers;
  for (auto& heap : lowers) all_lowers.insert(all_lowers.end(), heap.begin(), heap.end());
  if (all_lowers.size() < limit) return std::nullopt;
  std::nth_element(all_lowers.begin(), all_lowers.begin() + static_cast<std::ptrdiff_t>(limit - 1),
                   all_lowers.end(), std::greater<float>());
  const float threshold = all_lowers[limit - 1];
  std::vector<size_t> exact;
  for (auto& mine : found)
    for (const Candidate& c : mine)
      if (c.upper >= threshold) exact.push_back(c.row);
  if (exact.size() * kMinRowsPerCandidate > rows) return std::nullopt;
  std::sort(exact.begin(), exact.end());
  if (stats) stats->exact_rows = exact.size();

  // Exact scores with the full scan's own kernel, one block at a time.
  std::vector<RankedRow> out;
  out.reserve(exact.size());
  float dots[kVectorLanes];
  size_t scored_block = SIZE_MAX;
  for (size_t row : exact) {
    const size_t b = row / kVectorLanes;
    if (b != scored_block) {
      dot_block(cache.blocks.data() + b * dim * kVectorLanes, q.data(), dim, dots);
      scored_block = b;
    }
    const float ne_root = cache.norms[row];
    out.push_back({row, ne_root != 0.0f ? dots[row % kVectorLanes] / (qnorm * ne_root) : 0.0f});
  }
  keep_best(out, limit);
  return out;
}

void use_portable_code_kernel(bool portable) {
  code_dot_kernel = !portable && __builtin_cpu_supports("avx2") ? code_dot_avx2 : code_dot_portable;
}

}  // namespace vector_kernels

using namespace vector_kernels;

void update_vector_codes(VectorCache& cache) {
  const size_t rows = cache.chunk_ids.size(), dim = cache.dim;
  VectorCodes& codes = cache.codes;
  if (codes.rows > rows) codes.clear();
  if (codes.rows == rows) return;
  const size_t from = codes.rows;
  codes.codes.reserve(cache.chunk_ids.capacity() * dim);
  codes.codes.resize(rows * dim);
  codes.weight.resize(rows);
  codes.slack.resize(rows);
  const size_t first = from / kVectorLanes, last = (rows + kVectorLanes - 1) / kVectorLanes;
  std::atomic<size_t> next{first};
  run_parts(vector_scan_threads(rows - from), [&](size_t) {
    for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < last;) {
      const size_t lo = std::max(from, b * kVectorLanes), hi = std::min(rows, (b + 1) * kVectorLanes);
      code_block(cache, b, lo - b * kVectorLanes, hi - b * kVectorLanes);
    }
  });
  codes.rows = rows;
}

}  // namespace morvex
