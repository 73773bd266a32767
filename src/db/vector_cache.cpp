#include "db/vector_cache.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>

#include <immintrin.h>

#include "db/sql.h"

namespace morvex {

namespace {

float load_le_float(const char* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

using v4f = float __attribute__((vector_size(16)));
using v8f = float __attribute__((vector_size(32)));
static_assert(kVectorLanes % 8 == 0);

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

void dot_block(const float* block, const float* q, size_t dim, float* out) {
  dot_block_kernel.load(std::memory_order_relaxed)(block, q, dim, out);
}

void self_dot_block(const float* block, size_t dim, float* out) { dot_lanes<v4f, true>(block, nullptr, dim, out); }

// Worker threads for the scan, started on first use and kept for the
// life of the process: starting a thread per part on every query cost a
// noticeable share of a 4 ms scan. Idle workers wait on a condition
// variable; they never spin.
class ScanPool {
 public:
  static ScanPool& instance() {
    static ScanPool* pool = new ScanPool;  // never destroyed: workers may outlive static destruction
    return *pool;
  }

  // Runs job(0) .. job(parts - 1), this thread taking part, and returns
  // when all are done; false, running nothing, when another scan has the
  // pool.
  void start(size_t workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_workers(workers);
  }

  bool run(size_t parts, const std::function<void(size_t)>& job) {
    std::unique_lock<std::mutex> busy(run_mutex_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_workers(parts - 1);
      job_ = &job;
      next_ = 0;
      parts_ = parts;
      remaining_ = parts;
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    take_parts(lock);
    done_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  // Caller holds mutex_.
  void start_workers(size_t wanted) {
    while (workers_ < wanted) {
      try {
        // The generation as it is before this run's job is posted, so the
        // new worker takes part in that job rather than waiting for the next.
        std::thread([this, seen = generation_] { work(seen); }).detach();
      } catch (const std::system_error&) {
        return;  // fewer workers: the caller takes more parts
      }
      ++workers_;
    }
  }
  // Takes parts until none is left; `lock` holds mutex_.
  void take_parts(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < parts_) {
      const size_t part = next_++;
      const auto* job = job_;
      lock.unlock();
      (*job)(part);
      lock.lock();
      if (--remaining_ == 0) done_.notify_all();
    }
  }
  void work(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      take_parts(lock);
    }
  }

  std::mutex run_mutex_;  // one scan at a time
  std::mutex mutex_;      // guards everything below
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t next_ = 0, parts_ = 0, remaining_ = 0, workers_ = 0;
  uint64_t generation_ = 0;
};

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

// Restoring the connection's mmap_size after a load unmaps the whole file,
// and tearing down its page table entries took about a tenth of a cold
// load. The unix VFS lets its munmap be replaced: while a window closes,
// the unmap is left to a thread of its own, so the answer does not wait
// for it; every other unmap runs in place.
thread_local bool unmap_later = false;
using MunmapCall = int (*)(void*, size_t);
std::atomic<MunmapCall> sqlite_munmap{nullptr};

int munmap_for_sqlite(void* p, size_t n) {
  const MunmapCall unmap = sqlite_munmap.load();
  if (unmap_later) {
    try {
      std::thread([unmap, p, n] { unmap(p, n); }).detach();
      return 0;
    } catch (const std::system_error&) {
      // No thread: unmap here.
    }
  }
  return unmap(p, n);
}

void let_windows_unmap_later() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    auto unmap = reinterpret_cast<MunmapCall>(vfs->xGetSystemCall(vfs, "munmap"));
    if (!unmap) return;
    sqlite_munmap = unmap;
    (void)vfs->xSetSystemCall(vfs, "munmap", reinterpret_cast<sqlite3_syscall_ptr>(munmap_for_sqlite));
  });
}

// Turns on SQLite's memory-mapped reads for its lifetime, then restores
// the connection's own setting.
class MmapWindow {
 public:
  explicit MmapWindow(sqlite3* conn) : conn_(conn) {
    if (auto st = sql::Statement::prepare(conn, "PRAGMA mmap_size"); st) {
      auto row = st->step();
      auto n = row && *row ? st->integer(0) : Result<int64_t>(0);
      if (n) before_ = *n;
    }
    (void)sql::exec(conn, "PRAGMA mmap_size=2147418112");
  }
  ~MmapWindow() {
    let_windows_unmap_later();
    unmap_later = true;
    (void)sql::exec(conn_, ("PRAGMA mmap_size=" + std::to_string(before_)).c_str());
    unmap_later = false;
  }
  MmapWindow(const MmapWindow&) = delete;
  MmapWindow& operator=(const MmapWindow&) = delete;

 private:
  sqlite3* conn_;
  int64_t before_ = 0;
};


// The files whose chunks the cache holds, read once: looking the file up
// for every chunk row in SQL cost about a fifth of the load.
class CandidateFiles {
 public:
  static Result<CandidateFiles> read(sqlite3* conn, const std::optional<std::string>& kind) {
    auto stmt = sql::Statement::prepare(conn, "SELECT id FROM files WHERE ?1 IS NULL OR vector_kind = ?1");
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind_optional(1, kind);
    CandidateFiles files;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      // As the SQL join would compare: text to text, byte for byte.
      if (auto id = text_column(stmt->handle(), 0)) files.ids_.emplace(*id);
    }
    return files;
  }

  // Whether the row's file (column `col`) is one of them. A file's chunks
  // mostly come one after another, so the last answer is kept.
  bool hold(sqlite3_stmt* stmt, int col) {
    auto id = text_column(stmt, col);
    if (!id) return false;
    if (!has_last_ || *id != last_) {
      last_.assign(*id);
      has_last_ = true;
      last_held_ = ids_.contains(last_);
    }
    return last_held_;
  }

 private:
  static std::optional<std::string_view> text_column(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  }

  std::unordered_set<std::string> ids_;
  std::string last_;
  bool has_last_ = false, last_held_ = false;
};

// Maps the pages of the database file's memory maps in this process (the
// window's, opened by the first read through it) on the scan's workers,
// so the stepping thread finds them mapped instead of faulting them in one
// by one: those faults were a fifth of its time. MADV_POPULATE_READ only
// maps pages in; on a range no longer mapped it fails and does nothing.
void populate_file_maps(sqlite3* conn, size_t parts) {
  const char* name = sqlite3_db_filename(conn, "main");
  struct stat file;
  if (!name || !*name || stat(name, &file) != 0) return;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %lx %x:%x %lu", &lo, &hi, &offset, &dev_major, &dev_minor,
                    &inode) != 6)
      continue;
    if (inode == file.st_ino && dev_major == major(file.st_dev) && dev_minor == minor(file.st_dev))
      ranges.emplace_back(lo, hi);
  }
  constexpr uintptr_t kRun = uintptr_t{2} << 20;
  std::vector<std::pair<uintptr_t, uintptr_t>> runs;
  for (auto [lo, hi] : ranges)
    for (uintptr_t at = lo; at < hi; at += kRun) runs.emplace_back(at, std::min(hi, at + kRun));
  if (runs.empty()) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> unsupported{false};
  (void)run_on_scan_workers(std::min(parts, runs.size()), [&](size_t) {
    for (size_t r; !unsupported && (r = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();)
      if (madvise(reinterpret_cast<void*>(runs[r].first), runs[r].second - runs[r].first, MADV_POPULATE_READ) != 0 &&
          errno == EINVAL)
        unsupported = true;  // an older kernel
  });
}

// Rows staged at a time for the workers: 8 blocks' worth of bytes (384 KB
// at 384 floats) stays in the L2 cache from the copy to the transposition.
constexpr size_t kLoadBatchRows = 8 * kVectorLanes;
// One thread steps the rows; two workers share its batches, each busy about
// a tenth of the time, and more would only crowd a busy machine. Batches in
// hand let a worker fall behind for a while before the stepping thread
// takes on the work itself.
constexpr size_t kLoadParts = 3, kLoadBatches = 8;

// Tests: none, the single-thread loop (0), or the threaded load with this
// many parts whatever the size.
std::atomic<int> load_parts_for_testing{-1};

// One full block from kVectorLanes staged rows, as 8x8 transposes: a
// fraction of the loads and stores of the element-by-element loop, the
// same bits (only moved, never computed).
__attribute__((target("avx"))) void transpose_full_block_avx(const char* rows, size_t row_bytes, size_t dim,
                                                             float* block) {
  for (size_t j = 0; j < kVectorLanes; j += 8) {
    const float* r[8];
    for (size_t l = 0; l < 8; ++l) r[l] = reinterpret_cast<const float*>(rows + (j + l) * row_bytes);
    for (size_t i = 0; i < dim; i += 8) {
      const __m256 a0 = _mm256_loadu_ps(r[0] + i), a1 = _mm256_loadu_ps(r[1] + i);
      const __m256 a2 = _mm256_loadu_ps(r[2] + i), a3 = _mm256_loadu_ps(r[3] + i);
      const __m256 a4 = _mm256_loadu_ps(r[4] + i), a5 = _mm256_loadu_ps(r[5] + i);
      const __m256 a6 = _mm256_loadu_ps(r[6] + i), a7 = _mm256_loadu_ps(r[7] + i);
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
      const __m256 t4 = _mm256_unpacklo_ps(a4, a5), t5 = _mm256_unpackhi_ps(a4, a5);
      const __m256 t6 = _mm256_unpacklo_ps(a6, a7), t7 = _mm256_unpackhi_ps(a6, a7);
      const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
      float* out = block + i * kVectorLanes + j;
      _mm256_storeu_ps(out + 0 * kVectorLanes, _mm256_permute2f128_ps(s0, s4, 0x20));
      _mm256_storeu_ps(out + 1 * kVectorLanes, _mm256_permute2f128_ps(s1, s5, 0x20));
      _mm256_storeu_ps(out + 2 * kVectorLanes, _mm256_permute2f128_ps(s2, s6, 0x20));
      _mm256_storeu_ps(out + 3 * kVectorLanes, _mm256_permute2f128_ps(s3, s7, 0x20));
      _mm256_storeu_ps(out + 4 * kVectorLanes, _mm256_permute2f128_ps(s0, s4, 0x31));
      _mm256_storeu_ps(out + 5 * kVectorLanes, _mm256_permute2f128_ps(s1, s5, 0x31));
      _mm256_storeu_ps(out + 6 * kVectorLanes, _mm256_permute2f128_ps(s2, s6, 0x31));
      _mm256_storeu_ps(out + 7 * kVectorLanes, _mm256_permute2f128_ps(s3, s7, 0x31));
    }
  }
}

const bool have_avx = std::endian::native == std::endian::little && __builtin_cpu_supports("avx");

// Writes `rows` staged rows (row-major, row_bytes each, starting at
// first_row, a multiple of kVectorLanes) into their blocks, and the norms
// of the blocks they fill; a last block left part-filled is the caller's.
void transpose_staged_rows(const char* staged, size_t row_bytes, size_t first_row, size_t rows, size_t dim,
                           float* blocks, float* norms) {
  for (size_t k = 0; k * kVectorLanes < rows; ++k) {
    const size_t n = std::min(kVectorLanes, rows - k * kVectorLanes);
    const size_t r0 = first_row + k * kVectorLanes;
    float* block = blocks + r0 / kVectorLanes * dim * kVectorLanes;
    const char* src = staged + k * kVectorLanes * row_bytes;
    if (n == kVectorLanes && dim % 8 == 0 && have_avx) {
      transpose_full_block_avx(src, row_bytes, dim, block);
    } else {
      for (size_t i = 0; i < dim; ++i)
        for (size_t j = 0; j < n; ++j) block[i * kVectorLanes + j] = load_le_float(src + j * row_bytes + 4 * i);
    }
    if (n < kVectorLanes) continue;
    float sums[kVectorLanes];
    self_dot_block(block, dim, sums);
    for (size_t j = 0; j < kVectorLanes; ++j)
      if (norms[r0 + j] != 0.0f) norms[r0 + j] = std::sqrt(sums[j]);
  }
}

// The load on the scan's workers: the first part to start steps the rows
// and copies each vector's bytes into a batch; the other parts turn full
// batches into blocks while the stepping goes on. The stepping part never
// waits for a batch nobody has taken: with no free batch it transposes a
// waiting one itself, so a load with fewer threads than parts still ends.
class ParallelLoad {
 public:
  ParallelLoad(sql::Statement& stmt, CandidateFiles& files, VectorCache& cache, size_t dim, size_t batches)
      : stmt_(stmt), files_(files), cache_(cache), dim_(dim), row_bytes_(dim * 4), slots_(batches) {
    for (auto& s : slots_) s.bytes.reset(new char[kLoadBatchRows * row_bytes_]);
    blocks_ = cache.blocks.data();
    norms_ = cache.norms.data();
  }

  void part() {
    if (!stepper_taken_.exchange(true)) {
      step();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (Slot* s = find(Slot::kReady)) {
        transpose(*s, lock);
        continue;
      }
      if (stepping_over_) return;
      work_.wait(lock);
    }
  }

  // Whether every row was read; the error of a failed step.
  Result<bool> outcome() {
    if (error_) return make_error(*error_);
    return done_;
  }

 private:
  struct Slot {
    enum State { kFree, kFilling, kReady, kBusy };
    std::unique_ptr<char[]> bytes;
    size_t first_row = 0, rows = 0;
    State state = kFree;
  };

  Slot* find(Slot::State state) {
    for (auto& s : slots_)
      if (s.state == state) return &s;
    return nullptr;
  }

  // Called with `lock` held on a slot this thread marked busy; frees it.
  void transpose(Slot& s, std::unique_lock<std::mutex>& lock) {
    s.state = Slot::kBusy;
    lock.unlock();
    transpose_staged_rows(s.bytes.get(), row_bytes_, s.first_row, s.rows, dim_, blocks_, norms_);
    lock.lock();
    s.state = Slot::kFree;
    freed_.notify_one();
  }

  Slot& free_slot() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (Slot* s = find(Slot::kFree)) {
        s->state = Slot::kFilling;
        return *s;
      }
      if (Slot* s = find(Slot::kReady)) {
        transpose(*s, lock);
        continue;
      }
      freed_.wait(lock);  // every batch is being transposed: each will be done soon
    }
  }

  void step() {
    const size_t block_floats = dim_ * kVectorLanes;
    auto fits = [&](size_t rows) {
      return rows <= cache_.chunk_ids.capacity() && rows <= cache_.norms.capacity() &&
             (rows + kVectorLanes - 1) / kVectorLanes * block_floats <= cache_.blocks.capacity();
    };
    // Stops at a batch's end when the arrays would have to grow (they
    // must not move under the workers); the single-thread loop goes on.
    while (!done_ && !error_ && fits(cache_.chunk_ids.size() + kLoadBatchRows)) {
      Slot& s = free_slot();
      s.first_row = cache_.chunk_ids.size();
      s.rows = 0;
      while (s.rows < kLoadBatchRows) {
        auto row = stmt_.step();
        if (!row) {
          error_ = row.error();
          break;
        }
        if (!*row) {
          done_ = true;
          break;
        }
        if (!files_.hold(stmt_.handle(), 2)) continue;
        auto id = stmt_.integer(0);
        if (!id) {
          error_ = id.error();
          break;
        }
        std::string_view blob = stmt_.blob(1);
        const bool usable = dim_ > 0 && blob.size() / 4 == dim_;
        cache_.chunk_ids.push_back(*id);
        cache_.norms.push_back(usable ? 1.0f : 0.0f);
        char* to = s.bytes.get() + s.rows * row_bytes_;
        if (usable)
          std::memcpy(to, blob.data(), row_bytes_);
        else
          std::memset(to, 0, row_bytes_);
        ++s.rows;
      }
      const size_t rows = cache_.chunk_ids.size();
      cache_.blocks.resize((rows + kVectorLanes - 1) / kVectorLanes * block_floats);
      std::lock_guard<std::mutex> lock(mutex_);
      s.state = s.rows > 0 ? Slot::kReady : Slot::kFree;
      work_.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    stepping_over_ = true;
    work_.notify_all();
    while (Slot* s = find(Slot::kReady)) transpose(*s, lock);
  }

  sql::Statement& stmt_;
  CandidateFiles& files_;
  VectorCache& cache_;
  const size_t dim_, row_bytes_;
  float* blocks_ = nullptr;
  float* norms_ = nullptr;
  std::atomic<bool> stepper_taken_{false};
  // Set by the stepping part only; read by the caller after the join.
  bool done_ = false;
  std::optional<std::string> error_;
  std::mutex mutex_;  // guards the slots' states and stepping_over_
  std::condition_variable work_, freed_;
  std::vector<Slot> slots_;
  bool stepping_over_ = false;
};

// Reads rows on the scan's workers while they are free; false when it
// stopped before the last row (or never started), for the single-thread
// loop to go on from a block's start.
Result<bool> load_rows_on_workers(sqlite3* conn, sql::Statement& stmt, CandidateFiles& files, VectorCache& cache,
                                  size_t dim, size_t counted) {
  const int forced = load_parts_for_testing.load();
  if (forced == 0 || dim == 0) return false;
  const size_t parts = forced > 0 ? static_cast<size_t>(forced)
                                  : std::min<size_t>(kLoadParts, std::max(1u, std::thread::hardware_concurrency()));
  if (forced < 0 && (counted < kMinRowsPerScanThread || parts < 2)) return false;
  populate_file_maps(conn, std::max(1u, std::thread::hardware_concurrency()));
  ParallelLoad load(stmt, files, cache, dim, kLoadBatches);
  if (!run_on_scan_workers(parts, [&](size_t) { load.part(); })) return false;  // another scan has them
  return load.outcome();
}
// Runs job(0) .. job(parts - 1) on the scan's workers or, while another
// scan holds them, on threads of our own.
void run_parts(size_t parts, const std::function<void(size_t)>& job) {
  if (parts < 2) {
    job(0);
    return;
  }
  if (run_on_scan_workers(parts, job)) return;
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  try {
    for (size_t p = 1; p < parts; ++p) workers.emplace_back(job, p);
  } catch (const std::system_error&) {
    // No thread to be had: the others and this one share the work.
  }
  const size_t started = workers.size();
  job(0);
  for (auto& w : workers) w.join();
  for (size_t p = started + 1; p < parts; ++p) job(p);
}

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
// With more than one row in this many to score exactly, the full scan is
// as quick.
constexpr size_t kMinRowsPerCandidate = 16;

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
  if (dot_block_kernel.load(std::memory_order_relaxed) == dot_block_avx2)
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

// The full scan's result from the codes, or nothing when the bounds leave
// too many rows to score exactly (or the query is out of the codes' range).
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

}  // namespace

Status load_vector_cache(sqlite3* conn, VectorCache& cache, size_t dim, const std::optional<std::string>& kind) {
  cache.clear();
  cache.dim = dim;
  cache.kind = kind;
  // One snapshot for the files read first and the chunks after.
  std::optional<sql::ReadTransaction> own_snapshot;
  if (sqlite3_get_autocommit(conn)) {
    auto tx = sql::ReadTransaction::begin(conn);
    if (!tx) return std::move(tx).take_error();
    own_snapshot.emplace(std::move(*tx));
  }
  // Sizes the arrays once: growing them row by row would copy the vectors
  // several times over.
  size_t expected = 0;
  if (auto count = sql::Statement::prepare(conn, "SELECT count(*) FROM chunks"); count) {
    auto row = count->step();
    auto n = row && *row ? count->integer(0) : Result<int64_t>(0);
    if (n && *n > 0) expected = static_cast<size_t>(*n);
  }
  const size_t block_floats = dim * kVectorLanes;
  const size_t counted = expected;
  ++cache.loads;
  expected += std::max<size_t>(1024, expected / 8);  // room for files stored later
  cache.chunk_ids.reserve(expected);
  cache.norms.reserve(expected);
  cache.blocks.reserve((expected + kVectorLanes - 1) / kVectorLanes * block_floats);

  // Reading through a memory map spares a copy and a system call per page;
  // only for this one pass, so the connection's footprint stays as it was.
  MmapWindow window(conn);
  auto files = CandidateFiles::read(conn, kind);
  if (!files) return std::move(files).take_error();
  // The rows come in id order without a sort.
  auto stmt = sql::Statement::prepare(
      conn, "SELECT c.id, c.embedding, c.file_id FROM chunks c WHERE c.embedding IS NOT NULL ORDER BY c.id");
  if (!stmt) return std::move(stmt).take_error();
  auto all_read = load_rows_on_workers(conn, *stmt, *files, cache, dim, counted);
  if (!all_read) return std::move(all_read).take_error();
  for (bool more = !*all_read; more;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    if (!files->hold(stmt->handle(), 2)) continue;
    auto id = stmt->integer(0);
    if (!id) return std::move(id).take_error();
    std::string_view blob = stmt->blob(1);
    const size_t r = cache.chunk_ids.size();
    const size_t lane = r % kVectorLanes;
    if (lane == 0) cache.blocks.resize(cache.blocks.size() + block_floats);
    cache.chunk_ids.push_back(*id);
    const bool usable = dim > 0 && blob.size() / 4 == dim;
    cache.norms.push_back(usable ? 1.0f : 0.0f);  // the real norms follow per block
    float* block = cache.blocks.data() + (r / kVectorLanes) * block_floats;
    if (usable) {
      for (size_t i = 0; i < dim; ++i) block[i * kVectorLanes + lane] = load_le_float(blob.data() + 4 * i);
    } else {
      for (size_t i = 0; i < dim; ++i) block[i * kVectorLanes + lane] = 0.0f;
    }
    // While the block is still in the CPU's cache.
    if (lane == kVectorLanes - 1) block_norms(cache, r / kVectorLanes);
  }
  // The unused lanes of the last block.
  const size_t rows = cache.chunk_ids.size();
  if (rows % kVectorLanes != 0) {
    float* block = cache.blocks.data() + (rows / kVectorLanes) * block_floats;
    for (size_t i = 0; i < dim; ++i)
      for (size_t j = rows % kVectorLanes; j < kVectorLanes; ++j) block[i * kVectorLanes + j] = 0.0f;
    block_norms(cache, rows / kVectorLanes);
  }
  return {};
}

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

void set_vector_load_parts_for_testing(std::optional<unsigned> parts) {
  load_parts_for_testing = parts ? static_cast<int>(*parts) : -1;
}

void use_portable_vector_kernel_for_testing(bool portable) {
  const bool avx2 = !portable && __builtin_cpu_supports("avx2");
  dot_block_kernel = avx2 ? dot_block_avx2 : dot_block_sse;
  code_dot_kernel = avx2 ? code_dot_avx2 : code_dot_portable;
}

void touch_pages_in_parallel(void* p, size_t bytes) {
  constexpr size_t kPage = 4096;
  // Runs of whole huge pages, so no two threads fault the same one.
  constexpr size_t kRun = BulkAllocator<float>::kHuge;
  auto* base = static_cast<volatile char*>(p);
  const size_t runs = (bytes + kRun - 1) / kRun;
  std::atomic<size_t> next{0};
  auto touch = [&](size_t) {
    for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      const size_t end = std::min(bytes, (r + 1) * kRun);
      for (size_t at = r * kRun; at < end; at += kPage) base[at] = 0;
    }
  };
  const size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, runs);
  if (parts < 2 || !run_on_scan_workers(parts, touch)) touch(0);
}

bool run_on_scan_workers(size_t parts, const std::function<void(size_t)>& job) {
  return ScanPool::instance().run(parts, job);
}

void start_vector_scan_workers() {
  ScanPool::instance().start(std::max(1u, std::thread::hardware_concurrency()) - 1);
}

unsigned vector_scan_threads(size_t rows) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<size_t>(rows / kMinRowsPerScanThread, 1, cores));
}

}  // namespace morvex
