#include "db/vector_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <immintrin.h>

#include "db/page_cache.h"
#include "db/sql.h"
#include "db/vector_kernels.h"

namespace morvex {

namespace {

using vector_kernels::block_norms;
using vector_kernels::load_le_float;
using vector_kernels::self_dot_block;

// Work left for after the answer: one thread, started once, does it in
// turn. A thread of its own for each job needed a stack mapped while the
// previous job's unmap held the process's map lock, and the answer waited
// behind them. Never destroyed: it may still be busy when the process ends.
class LaterWork {
 public:
  static LaterWork* get() {
    static LaterWork* work = [] {
      auto* w = new LaterWork;
      try {
        std::thread([w] { w->run(); }).detach();
      } catch (const std::system_error&) {
        w->failed_ = true;
      }
      return w;
    }();
    return work->failed_ ? nullptr : work;
  }
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--holds_ == 0) ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() && holds_ == 0; });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  int holds_ = 0;  // while above 0, the jobs wait
  bool failed_ = false;
};

// Restoring the connection's mmap_size after a load unmaps the whole file,
// and tearing down its page table entries took about a tenth of a cold
// load. The unix VFS lets its munmap be replaced: while a window closes,
// the unmap is left for later, so the answer does not wait for it; every
// other unmap runs in place.
thread_local bool unmap_later = false;
using MunmapCall = int (*)(void*, size_t);
std::atomic<MunmapCall> sqlite_munmap{nullptr};

int munmap_for_sqlite(void* p, size_t n) {
  const MunmapCall unmap = sqlite_munmap.load();
  if (unmap_later) {
    if (LaterWork* later = LaterWork::get()) {
      later->post([unmap, p, n] { unmap(p, n); });
      return 0;
    }
  }
  return unmap(p, n);
}

void let_windows_unmap_later() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)LaterWork::get();  // its thread starts before any unmap is left to it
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
  static Result<CandidateFiles> read(sqlite3* conn, const std::optional<std::string>& kind,
                                     VectorKindCensus& census) {
    CandidateFiles files;
    if (kind) {
      auto version = read_data_version(conn);
      if (!version) return std::move(version).take_error();
      if (!census.valid || census.data_version != *version) {
        if (auto st = update_vector_kind_census(conn, census, *version, nullptr); !st) {
          census.valid = false;
          return std::move(st).take_error();
        }
      }
      auto of_kind = census.files.find(*kind);
      if (of_kind != census.files.end()) files.ids_ = &of_kind->second;
      return files;
    }
    auto stmt = sql::Statement::prepare(conn, "SELECT id FROM files");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      // As the SQL join would compare: text to text, byte for byte.
      if (auto id = text_column(stmt->handle(), 0)) files.own_.emplace(*id);
    }
    return files;
  }

  CandidateFiles() = default;
  // Another reader of the same list, with a last answer of its own.
  CandidateFiles cursor() const {
    CandidateFiles c;
    c.ids_ = ids_;
    return c;
  }
  CandidateFiles(CandidateFiles&& other) noexcept
      : own_(std::move(other.own_)), ids_(other.ids_ == &other.own_ ? &own_ : other.ids_) {}

  // Whether the row's file (column `col`) is one of them. A file's chunks
  // mostly come one after another, so the last answer is kept.
  bool hold(sqlite3_stmt* stmt, int col) {
    auto id = text_column(stmt, col);
    if (!id) return false;
    if (!has_last_ || *id != last_) {
      last_.assign(*id);
      has_last_ = true;
      last_held_ = ids_->contains(last_);
    }
    return last_held_;
  }

 private:
  static std::optional<std::string_view> text_column(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  }

  std::unordered_set<std::string> own_;
  // The census's set of the kind (which outlives the load), or own_.
  const std::unordered_set<std::string>* ids_ = &own_;
  std::string last_;
  bool has_last_ = false, last_held_ = false;
};

// Reads the database file from its start into the page cache, on a thread
// of its own, while the load does its first steps (the arrays); the ranges'
// steppers wait until it has passed their part of the file. From a cold
// page cache, stepping that reads as it goes came a page or a fault at a
// time, and steppers reading parts of their own made the disk serve several
// streams: both took about twice as long as this one stream of large
// sequential reads. A file mostly cached is not read again. The file is
// opened read-only on a descriptor of its own.
class FileReadAhead {
 public:
  explicit FileReadAhead(sqlite3* conn) {
    const char* name = sqlite3_db_filename(conn, "main");
    if (!name || !*name) return;
    fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return;
    size_ = st.st_size;
    // Then the stepping reads next to nothing. Asked step by step instead,
    // the stream passed over parts whose reading the kernel had only begun
    // and the kernel's read-ahead lost it.
    if (size_ <= 0 || mostly_cached(fd_, size_)) return;
    (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
      read_to_.store(0);
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      read_to_.store(kAll);  // no thread: the stepping reads as it goes
    }
  }
  ~FileReadAhead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  off_t file_size() const { return size_; }
  // Returns once the stream has passed `at` or ended.
  void wait_past(off_t at) const {
    for (off_t now = read_to_.load(); now < at; now = read_to_.load()) read_to_.wait(now);
  }

 private:
  static constexpr size_t kStep = size_t{1} << 20;
  static constexpr off_t kAll = std::numeric_limits<off_t>::max();

  void run() {
    // Into a buffer aligned to a page: the kernel's copy into one that is
    // not made the whole read take about twice as long.
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, kStep)), &std::free);
    for (off_t at = 0; buf && !stop_.load(std::memory_order_relaxed); at += kStep) {
      // Short at the file's end.
      if (::pread(fd_, buf.get(), kStep, at) < static_cast<ssize_t>(kStep)) break;
      read_to_.store(at + static_cast<off_t>(kStep));
      read_to_.notify_all();
    }
    read_to_.store(kAll);
    read_to_.notify_all();
  }

  int fd_ = -1;
  off_t size_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<off_t> read_to_{kAll};
  std::thread thread_;
};

// The database file's memory maps in this process (the window's, opened
// by the first read through it), in runs of 2 MB.
struct MappedRun {
  uintptr_t begin = 0, end = 0;
  uintptr_t map_begin = 0, map_end = 0;  // the mapping it lies in
};

std::vector<MappedRun> file_map_runs(sqlite3* conn) {
  std::vector<MappedRun> runs;
  const char* name = sqlite3_db_filename(conn, "main");
  struct stat file;
  if (!name || !*name || stat(name, &file) != 0) return runs;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %lx %x:%x %lu", &lo, &hi, &offset, &dev_major, &dev_minor,
                    &inode) != 6)
      continue;
    if (inode != file.st_ino || dev_major != major(file.st_dev) || dev_minor != minor(file.st_dev)) continue;
    constexpr uintptr_t kRun = uintptr_t{2} << 20;
    for (uintptr_t at = lo; at < hi; at += kRun) runs.push_back({at, std::min<uintptr_t>(hi, at + kRun), lo, hi});
  }
  return runs;
}

// Maps the file's pages in, in file order, on the scan's workers, so that
// the stepping thread finds them mapped instead of faulting them in one by
// one (those faults were a fifth of its time). With the file in the page
// cache that takes a few milliseconds on all cores before the stepping.
// From a cold page cache the same calls read the file: then they run on a
// few workers beside the stepping, several reads in flight ahead of it,
// which would otherwise wait on each read in turn. Runs the stepping has passed are left alone: most of
// what lies behind it is not the vectors (the full-text index, the texts).
// MADV_POPULATE_READ only maps pages in; on a range no longer mapped it
// fails and does nothing.
class FilePageIn {
 public:
  explicit FilePageIn(std::vector<MappedRun> runs) : runs_(std::move(runs)) {}

  void part() {
    for (size_t r; !unsupported_ && !over_ && (r = next_.fetch_add(1, std::memory_order_relaxed)) < runs_.size();) {
      const MappedRun& run = runs_[r];
      const uintptr_t at = reading_at_.load(std::memory_order_relaxed);
      if (at >= run.end && at < run.map_end && at >= run.map_begin) continue;
      if (madvise(reinterpret_cast<void*>(run.begin), run.end - run.begin, MADV_POPULATE_READ) != 0 && errno == EINVAL)
        unsupported_ = true;  // an older kernel
    }
  }
  bool empty() const { return runs_.empty(); }
  // Whether nine in ten runs have their middle page in the page cache:
  // a cheap sample, against a walk of every page.
  bool mostly_cached() const {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    size_t cached = 0;
    for (const MappedRun& run : runs_) {
      unsigned char in = 0;
      const uintptr_t at = (run.begin + (run.end - run.begin) / 2) / page * page;
      if (mincore(reinterpret_cast<void*>(at), 1, &in) == 0 && (in & 1)) ++cached;
    }
    return cached * 10 >= runs_.size() * 9;
  }
  // The stepping is over: what is left is not needed.
  void finish() { over_ = true; }
  // Where the stepping reads now (an address in a map, or anything else).
  void reading_at(const void* p) { reading_at_.store(reinterpret_cast<uintptr_t>(p), std::memory_order_relaxed); }

 private:
  const std::vector<MappedRun> runs_;
  std::atomic<size_t> next_{0};
  std::atomic<uintptr_t> reading_at_{0};
  std::atomic<bool> unsupported_{false}, over_{false};
};

// Rows staged at a time for the workers: 8 blocks' worth of bytes (384 KB
// at 384 floats) stays in the L2 cache from the copy to the transposition.
constexpr size_t kLoadBatchRows = 8 * kVectorLanes;
// One thread steps the rows; two workers share its batches, each busy about
// a tenth of the time, and more would only crowd a busy machine. Batches in
// hand let a worker fall behind for a while before the stepping thread
// takes on the work itself. From a cold page cache, four more read the
// file meanwhile, which keeps a few reads in flight.
constexpr size_t kLoadParts = 3, kLoadBatches = 8, kPageInParts = 4;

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

// Each row's score against the load's query, as rank_vector_cache would
// compute it, block by block; `scored` tells which blocks have theirs.
struct BlockScores {
  const float* query = nullptr;
  float qnorm = 0.0f;
  std::vector<float> scores;
  std::vector<char> scored;

  // Block b, with its lanes' final norms.
  void score(const float* block, const float* lane_norms, size_t b, size_t dim) {
    float dots[kVectorLanes];
    vector_kernels::dot_block(block, query, dim, dots);
    for (size_t j = 0; j < kVectorLanes; ++j) {
      const float ne_root = lane_norms[j];
      scores[b * kVectorLanes + j] = ne_root != 0.0f ? dots[j] / (qnorm * ne_root) : 0.0f;
    }
    scored[b] = 1;
  }
};

// Writes `rows` staged rows (row-major, row_bytes each, starting at
// first_row, a multiple of kVectorLanes) into their blocks, and the norms
// of the blocks they fill (and their scores); a last block left
// part-filled is the caller's.
void transpose_staged_rows(const char* staged, size_t row_bytes, size_t first_row, size_t rows, size_t dim,
                           float* blocks, float* norms, BlockScores* scores) {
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
    if (scores) scores->score(block, norms + r0, r0 / kVectorLanes, dim);
  }
}

// One range of chunk ids [lo, hi), its rows written from first_row (a
// block's start) on.
struct IdRange {
  int64_t lo = 0, hi = 0;
  size_t first_row = 0;
  size_t rows = 0;  // read so far
};

// A connection stepping ranges: the statement over a range and its own
// cursor over the candidate files.
struct RangeStepper {
  std::unique_ptr<sql::Statement> stmt;
  std::optional<CandidateFiles> files;
};

// The ranges interleaved over the steppers, with each range's part of the
// file taken to be its share of the ids: stepper i steps ranges i, i + n,
// i + 2n..., each once the read-ahead has passed the end of its part. So
// the steppers work together just behind the one sequential stream,
// instead of each reading a part of the file of its own.
struct RangePlan {
  std::vector<IdRange> ranges;
  std::vector<RangeStepper> steppers;
  const FileReadAhead* read_ahead = nullptr;

  void wait_for(size_t k) const {
    if (!read_ahead) return;
    const auto size = static_cast<double>(read_ahead->file_size());
    read_ahead->wait_past(static_cast<off_t>(size * static_cast<double>(k + 1) / static_cast<double>(ranges.size())));
  }
};

// The load on the scan's workers: the first part to start steps the rows
// and copies each vector's bytes into a batch; the other parts turn full
// batches into blocks while the stepping goes on. The stepping part never
// waits for a batch nobody has taken: with no free batch it transposes a
// waiting one itself, so a load with fewer threads than parts still ends.
class ParallelLoad {
 public:
  // With ranges, the first parts to start are their steppers, writing into
  // arrays already sized for every range.
  ParallelLoad(sql::Statement& stmt, CandidateFiles& files, VectorCache& cache, size_t dim, size_t batches,
               FilePageIn& page_in, RangePlan* ranges, BlockScores* scores)
      : stmt_(stmt),
        files_(files),
        cache_(cache),
        dim_(dim),
        row_bytes_(dim * 4),
        page_in_(page_in),
        ranges_(ranges),
        scores_(scores),
        steppers_left_(ranges ? ranges->steppers.size() : 1),
        slots_(batches) {
    for (auto& s : slots_) s.bytes.reset(new char[kLoadBatchRows * row_bytes_]);
    blocks_ = cache.blocks.data();
    norms_ = cache.norms.data();
  }

  void part() {
    if (ranges_) {
      const size_t k = ranges_started_.fetch_add(1);
      if (k < ranges_->steppers.size()) {
        step_ranges(k);
        return;
      }
    } else if (!stepper_taken_.exchange(true)) {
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
    if (ranges_) return ranges_done_ == ranges_->ranges.size();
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
    transpose_staged_rows(s.bytes.get(), row_bytes_, s.first_row, s.rows, dim_, blocks_, norms_, scores_);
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
        if (s.rows == 0) page_in_.reading_at(blob.data());
        cache_.chunk_ids.push_back(*id);
        cache_.norms.push_back(stage_vector(s, blob) ? 1.0f : 0.0f);
      }
      const size_t rows = cache_.chunk_ids.size();
      cache_.blocks.resize((rows + kVectorLanes - 1) / kVectorLanes * block_floats);
      std::lock_guard<std::mutex> lock(mutex_);
      s.state = s.rows > 0 ? Slot::kReady : Slot::kFree;
      work_.notify_one();
    }
    stepper_over();
  }

  void fail(std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_ = true;
  }

  // Stepper i's ranges, in order.
  void step_ranges(size_t i) {
    RangeStepper& stepper = ranges_->steppers[i];
    const size_t n = ranges_->steppers.size();
    for (size_t k = i; k < ranges_->ranges.size() && !failed_; k += n) {
      ranges_->wait_for(k);
      IdRange& range = ranges_->ranges[k];
      if (k >= n) sqlite3_reset(stepper.stmt->handle());
      stepper.stmt->bind(1, range.lo).bind(2, range.hi);
      step_range(stepper, range);
    }
    stepper_over();
  }

  void step_range(RangeStepper& stepper, IdRange& range) {
    bool over = false;
    while (!over && !failed_) {
      Slot& s = free_slot();
      s.first_row = range.first_row + range.rows;
      s.rows = 0;
      while (s.rows < kLoadBatchRows) {
        auto row = stepper.stmt->step();
        if (!row) {
          fail(row.error());
          over = true;
          break;
        }
        if (!*row) {
          over = true;
          break;
        }
        if (!stepper.files->hold(stepper.stmt->handle(), 2)) continue;
        auto id = stepper.stmt->integer(0);
        if (!id) {
          fail(id.error());
          over = true;
          break;
        }
        std::string_view blob = stepper.stmt->blob(1);
        const size_t at = s.first_row + s.rows;
        cache_.chunk_ids[at] = *id;
        norms_[at] = stage_vector(s, blob) ? 1.0f : 0.0f;
      }
      range.rows += s.rows;
      std::lock_guard<std::mutex> lock(mutex_);
      s.state = s.rows > 0 ? Slot::kReady : Slot::kFree;
      work_.notify_one();
    }
    if (!failed_) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ranges_done_;
    }
  }

  // Copies a row's vector into its slot. One of another length is staged
  // as zeros, and its norm of 0 keeps it out of every ranking.
  bool stage_vector(Slot& s, std::string_view blob) {
    const bool usable = dim_ > 0 && blob.size() / 4 == dim_;
    char* to = s.bytes.get() + s.rows * row_bytes_;
    if (usable)
      std::memcpy(to, blob.data(), row_bytes_);
    else
      std::memset(to, 0, row_bytes_);
    ++s.rows;
    return usable;
  }

  // The last stepping part to end lets the others go once the batches are
  // all transposed.
  void stepper_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--steppers_left_ == 0) {
      page_in_.finish();
      stepping_over_ = true;
      work_.notify_all();
    }
    while (Slot* s = find(Slot::kReady)) transpose(*s, lock);
  }

  sql::Statement& stmt_;
  CandidateFiles& files_;
  VectorCache& cache_;
  const size_t dim_, row_bytes_;
  FilePageIn& page_in_;
  float* blocks_ = nullptr;
  float* norms_ = nullptr;
  RangePlan* ranges_;
  BlockScores* scores_;
  std::atomic<bool> stepper_taken_{false};
  std::atomic<size_t> ranges_started_{0};
  std::atomic<bool> failed_{false};
  size_t steppers_left_, ranges_done_ = 0;  // guarded by mutex_
  // Set by the stepping part only; read by the caller after the join.
  bool done_ = false;
  std::optional<std::string> error_;
  std::mutex mutex_;  // guards the slots' states and stepping_over_
  std::condition_variable work_, freed_;
  std::vector<Slot> slots_;
  bool stepping_over_ = false;
};

// How many of the scan's workers load about `counted` rows (0: the
// single-thread loop does).
size_t load_parts(size_t dim, size_t counted) {
  const int forced = load_parts_for_testing.load();
  if (forced == 0 || dim == 0) return 0;
  if (forced > 0) return static_cast<size_t>(forced);
  const size_t parts = std::min<size_t>(kLoadParts, std::max(1u, std::thread::hardware_concurrency()));
  return counted < kMinRowsPerScanThread || parts < 2 ? 0 : parts;
}

// Reads rows on the scan's workers while they are free; false when it
// stopped before the last row (or never started), for the single-thread
// loop to go on from a block's start.
Result<bool> load_rows_on_workers(sqlite3* conn, sql::Statement& stmt, CandidateFiles& files, VectorCache& cache,
                                  size_t dim, size_t counted, RangePlan* ranges, BlockScores* scores) {
  size_t parts = load_parts(dim, counted);
  if (parts == 0) return false;
  if (ranges) parts += ranges->steppers.size() - 1;
  // Maps the file at its start, where the stepping begins, so that its
  // runs are known before the parts start.
  (void)sql::exec(conn, "SELECT id FROM chunks ORDER BY id LIMIT 1");
  std::vector<MappedRun> runs = file_map_runs(conn);
  if (ranges) {
    // The handle steps every n-th range, each in about its share of the
    // file; the readers map in their own as they read (mapped twice, a
    // page would count twice in the resident memory).
    std::erase_if(runs, [n = ranges->steppers.size(), all = ranges->ranges.size()](const MappedRun& run) {
      return (run.begin - run.map_begin) * all / (run.map_end - run.map_begin) % n != 0;
    });
  }
  FilePageIn page_in(std::move(runs));
  size_t page_in_parts = page_in.empty() ? 0 : kPageInParts;
  if (page_in_parts > 0 && page_in.mostly_cached()) {
    (void)run_on_scan_workers(std::max(1u, std::thread::hardware_concurrency()), [&](size_t) { page_in.part(); });
    page_in_parts = 0;
  }
  // The ranges' steppers wait for the read-ahead instead.
  if (ranges) page_in_parts = 0;
  ParallelLoad load(stmt, files, cache, dim, kLoadBatches, page_in, ranges, scores);
  if (!run_on_scan_workers(parts + page_in_parts, [&](size_t p) { p < parts ? load.part() : page_in.part(); }))
    return false;  // another scan has them
  return load.outcome();
}

// Keeps the arrays' room from the previous load when it is enough, and
// grows it by a quarter at least when not: a server that reloads after
// each of the desktop's commits would otherwise allocate slightly larger
// arrays every time, and the freed ones, never quite reused, add up. Room
// for more than four times the rows is given back.
void reserve_rows(VectorCache& cache, size_t rows, size_t block_floats) {
  size_t room = cache.chunk_ids.capacity();
  if (room / 4 > rows) {
    // Assigning {} would keep the room.
    cache.chunk_ids = decltype(cache.chunk_ids)();
    cache.norms = decltype(cache.norms)();
    cache.blocks = decltype(cache.blocks)();
    cache.codes = VectorCodes();
    room = 0;
  }
  if (rows > room) room = std::max(rows, room + room / 4);
  cache.chunk_ids.reserve(room);
  cache.norms.reserve(room);
  cache.blocks.reserve((room + kVectorLanes - 1) / kVectorLanes * block_floats);
}

// Below this size a database holds too few vectors for readers to pay.
constexpr off_t kMinFileBytesForReaders = off_t{32} << 20;

// Whether the database file is large enough for readers beside the handle
// (or the tests force the load's parts).
bool worth_reading_beside(sqlite3* conn) {
  const char* name = sqlite3_db_filename(conn, "main");
  struct stat st;
  if (!name || !*name || stat(name, &st) != 0 || st.st_size <= 0) return false;
  return st.st_size >= kMinFileBytesForReaders || load_parts_for_testing.load() > 0;
}

// Below this many rows a load reads on the handle's connection alone.
constexpr size_t kMinRowsForReaders = 8 * kMinRowsPerScanThread;

// Moves each range's rows to follow the previous range's, as one load
// would have placed them, but that a range ending inside a block has the
// rest of that block's lanes filled with deleted rows (zeros, never
// scored, under the id before them so the ids stay in order). The last
// range's last block is left to the caller, as the one-thread loop's.
void join_ranges(VectorCache& cache, const std::vector<IdRange>& ranges, BlockScores* scores) {
  const size_t dim = cache.dim, block_floats = dim * kVectorLanes;
  size_t rows = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const IdRange& range = ranges[i];
    if (range.rows == 0) continue;
    if (range.first_row != rows) {
      std::memmove(cache.chunk_ids.data() + rows, cache.chunk_ids.data() + range.first_row,
                   range.rows * sizeof(int64_t));
      std::memmove(cache.norms.data() + rows, cache.norms.data() + range.first_row, range.rows * sizeof(float));
      std::memmove(cache.blocks.data() + rows / kVectorLanes * block_floats,
                   cache.blocks.data() + range.first_row / kVectorLanes * block_floats,
                   (range.rows + kVectorLanes - 1) / kVectorLanes * block_floats * sizeof(float));
      if (scores) {
        std::memmove(scores->scores.data() + rows, scores->scores.data() + range.first_row,
                     range.rows * sizeof(float));
        std::memmove(scores->scored.data() + rows / kVectorLanes, scores->scored.data() + range.first_row / kVectorLanes,
                     (range.rows + kVectorLanes - 1) / kVectorLanes);
      }
    }
    rows += range.rows;
    const size_t lane = rows % kVectorLanes;
    if (lane == 0 || i + 1 == ranges.size()) continue;
    bool later = false;
    for (size_t j = i + 1; j < ranges.size(); ++j) later = later || ranges[j].rows > 0;
    if (!later) continue;
    float* block = cache.blocks.data() + rows / kVectorLanes * block_floats;
    for (size_t d = 0; d < dim; ++d)
      for (size_t j = lane; j < kVectorLanes; ++j) block[d * kVectorLanes + j] = 0.0f;
    float sums[kVectorLanes];
    self_dot_block(block, dim, sums);
    const size_t first = rows - lane;
    for (size_t j = 0; j < lane; ++j)
      if (cache.norms[first + j] != 0.0f) cache.norms[first + j] = std::sqrt(sums[j]);
    for (size_t j = lane; j < kVectorLanes; ++j) {
      cache.chunk_ids[first + j] = cache.chunk_ids[rows - 1];
      cache.norms[first + j] = -1.0f;
    }
    cache.dead_rows += kVectorLanes - lane;
    if (scores) scores->scored[rows / kVectorLanes] = 0;  // its norms changed
    rows = first + kVectorLanes;
  }
  cache.chunk_ids.resize(rows);
  cache.norms.resize(rows);
  cache.blocks.resize((rows + kVectorLanes - 1) / kVectorLanes * block_floats);
}

}  // namespace

LaterWorkHold::LaterWorkHold() : held_(LaterWork::get() != nullptr) {
  if (held_) LaterWork::get()->hold();
}

LaterWorkHold::~LaterWorkHold() {
  if (held_) LaterWork::get()->release();
}

std::function<void()>& between_snapshots_hook() {
  static std::function<void()> hook;
  return hook;
}

void set_between_snapshots_hook_for_testing(std::function<void()> hook) { between_snapshots_hook() = std::move(hook); }

void SnapshotReaders::open(sqlite3* conn, unsigned version_before, size_t n) {
  close();
  // From a cold page cache the disk sets the pace: rows read in two places
  // of the file at once came slower than from one stream, and opening the
  // readers was a few more scattered reads. A small file is loaded sooner
  // than readers are opened.
  if (!worth_reading_beside(conn)) return;
  version_before_ = version_before;
  for (size_t i = 0; i < n; ++i) {
    auto reader = open_reader_beside(conn);
    if (!reader) break;
    conns_.push_back(*reader);
    // Its snapshot is taken by its first read.
    if (!sql::exec(*reader, "BEGIN") || !read_data_version(*reader)) {
      close();
      return;
    }
  }
  if (between_snapshots_hook()) between_snapshots_hook()();
}

void SnapshotReaders::confirm(unsigned version_now) {
  if (!version_before_ || *version_before_ != version_now) close();
}

void SnapshotReaders::close() {
  // After the answer where it can be (a closing connection unmaps the file).
  auto close_all = [conns = conns_] {
    for (sqlite3* c : conns) {
      if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close_v2(c);
    }
  };
  LaterWork* later = conns_.empty() ? nullptr : LaterWork::get();
  if (later)
    later->post(close_all);
  else
    close_all();
  conns_.clear();
  version_before_.reset();
}

Status load_vector_cache(sqlite3* conn, VectorCache& cache, size_t dim, const std::optional<std::string>& kind,
                         VectorKindCensus* census, const SnapshotReaders* readers, LoadScoring* scoring) {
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
  // several times over. The files' own counts say how many rows there are
  // (the load takes only the chunks of listed files), from a table of a few
  // pages; count(*) walks an index spread over the file, and from a cold
  // page cache, behind the read-ahead, it took longer than the rows. A
  // count too low only lets the arrays grow; where the files hold none
  // (a database that never kept them), the rows are counted.
  auto first_integer = [conn](const char* query) -> int64_t {
    auto st = sql::Statement::prepare(conn, query);
    if (!st) return 0;
    auto row = st->step();
    auto n = row && *row ? st->integer(0) : Result<int64_t>(0);
    return n && *n > 0 ? *n : 0;
  };
  int64_t rows_hint = first_integer("SELECT sum(chunk_count) FROM files");
  const int64_t max_id = first_integer("SELECT max(id) FROM chunks");
  // The pages read so far (the files table's leaves, which lie among the
  // chunks) would break the read-ahead's stream.
  if (const char* name = sqlite3_db_filename(conn, "main"); name && *name)
    (void)drop_cached_islands(name, kMinFileBytesForReaders);
  FileReadAhead read_ahead(conn);
  if (rows_hint > 0)
    rows_hint = std::min(rows_hint, max_id);
  else
    rows_hint = first_integer("SELECT count(*) FROM chunks");
  size_t expected = static_cast<size_t>(rows_hint);
  const size_t block_floats = dim * kVectorLanes;
  const size_t counted = expected;
  ++cache.loads;
  expected += std::max<size_t>(1024, expected / 8);  // room for files stored later
  // The ranges of ids stepped on the handle and the readers, when there
  // are readers and the ids lie close enough together: each range's rows
  // go to a place of their own, as many as the range has ids (rounded up
  // to whole blocks), and are moved together afterwards.
  const std::vector<sqlite3*> no_readers;
  const std::vector<sqlite3*>& beside = readers ? readers->conns() : no_readers;
  RangePlan plan;
  std::vector<IdRange>& ranges = plan.ranges;
  size_t ranges_extent = 0;
  if (!beside.empty() && load_parts(dim, counted) > 0 &&
      (load_parts_for_testing.load() > 0 || counted >= kMinRowsForReaders)) {
    const int64_t min_id = first_integer("SELECT min(id) FROM chunks");
    const int64_t span = max_id - min_id + 1;
    if (min_id > 0 && span > 0 && static_cast<size_t>(span) <= counted + counted / 4 + kVectorLanes) {
      const size_t steppers = beside.size() + 1;
      // A range ending inside a block leaves deleted rows there: ranges
      // of two blocks at least.
      const size_t n = steppers * std::clamp<size_t>(static_cast<size_t>(span) / (steppers * 2 * kVectorLanes), 1,
                                                     kLoadRangesPerConnection);
      const size_t per = (static_cast<size_t>(span) + n - 1) / n;
      const size_t per_blocks = (per + kVectorLanes - 1) / kVectorLanes * kVectorLanes;
      ranges.resize(n);
      // Range i holds ids from min_id + i * per_blocks, at most per_blocks
      // of them but the last, which goes up to max_id.
      for (size_t i = 0; i < n; ++i) {
        ranges[i].first_row = i * per_blocks;
        ranges[i].lo = min_id + static_cast<int64_t>(i * per_blocks);
        ranges[i].hi = i + 1 < n ? min_id + static_cast<int64_t>((i + 1) * per_blocks) : max_id + 1;
      }
      ranges_extent = std::max(static_cast<size_t>(span), (n - 1) * per_blocks);
      expected = std::max(expected, ranges_extent);
      plan.read_ahead = &read_ahead;
    }
  }
  {
    std::optional<FreshPagesLeftToWriters> untouched;
    if (load_parts(dim, counted) > 0) untouched.emplace();
    reserve_rows(cache, expected, block_floats);
  }

  // Read before the window opens: through it, each of the table's pages
  // spread over a cold file would be read with the megabytes around it,
  // one after another on this thread, which was most of a cold load.
  auto files = CandidateFiles::read(conn, kind, census ? *census : cache.kinds);
  if (!files) return std::move(files).take_error();
  // Reading through a memory map spares a copy and a system call per page;
  // only for this one pass, so the connection's footprint stays as it was.
  std::optional<BlockScores> scores;
  if (scoring && scoring->query && scoring->query->size() == dim && dim > 0) {
    float nq = 0.0f;
    for (float v : *scoring->query) nq += v * v;  // as rank_vector_cache sums it
    if (nq != 0.0f) {
      scores.emplace();
      scores->query = scoring->query->data();
      scores->qnorm = std::sqrt(nq);
      const size_t room = std::max(cache.chunk_ids.capacity(), ranges_extent);
      scores->scores.resize((room + kVectorLanes - 1) / kVectorLanes * kVectorLanes);
      scores->scored.resize((room + kVectorLanes - 1) / kVectorLanes);
    }
  }
  MmapWindow window(conn);
  // The rows come in id order without a sort.
  auto stmt = sql::Statement::prepare(
      conn, "SELECT c.id, c.embedding, c.file_id FROM chunks c WHERE c.embedding IS NOT NULL ORDER BY c.id");
  if (!stmt) return std::move(stmt).take_error();
  // The readers' own windows, and a statement over a range on each.
  std::vector<std::unique_ptr<MmapWindow>> reader_windows;
  if (!ranges.empty()) {
    for (size_t i = 0; i <= beside.size(); ++i) {
      sqlite3* on = i == 0 ? conn : beside[i - 1];
      if (i > 0) reader_windows.push_back(std::make_unique<MmapWindow>(on));
      auto range_stmt = sql::Statement::prepare(
          on, "SELECT c.id, c.embedding, c.file_id FROM chunks c WHERE c.embedding IS NOT NULL "
              "AND c.id >= ?1 AND c.id < ?2 ORDER BY c.id");
      if (!range_stmt) {
        ranges.clear();
        break;
      }
      plan.steppers.push_back({std::make_unique<sql::Statement>(std::move(*range_stmt)), files->cursor()});
    }
  }
  if (!ranges.empty()) {
    cache.chunk_ids.resize(ranges_extent);
    cache.norms.resize(ranges_extent);
    cache.blocks.resize((ranges_extent + kVectorLanes - 1) / kVectorLanes * block_floats);
  }
  BlockScores* scores_to_fill = scores ? &*scores : nullptr;
  auto all_read =
      load_rows_on_workers(conn, *stmt, *files, cache, dim, counted, ranges.empty() ? nullptr : &plan, scores_to_fill);
  if (!all_read) return std::move(all_read).take_error();
  if (!ranges.empty()) {
    if (*all_read) {
      join_ranges(cache, ranges, scores_to_fill);
    } else {
      cache.chunk_ids.clear();  // nothing was read: one thread reads it all
      cache.norms.clear();
      cache.blocks.clear();
    }
  }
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
  if (scores) {
    // The blocks no worker scored (the one-thread loop's, those whose
    // norms came last), then the best rows as rank_vector_cache orders them.
    const size_t blocks = (rows + kVectorLanes - 1) / kVectorLanes;
    scores->scores.resize(blocks * kVectorLanes);
    scores->scored.resize(blocks);
    const float* norms = cache.norms.data();
    std::vector<float> padded;
    if (rows % kVectorLanes != 0) {  // the last block's norms, its unused lanes as 0
      padded.assign(norms + rows / kVectorLanes * kVectorLanes, norms + rows);
      padded.resize(kVectorLanes, 0.0f);
    }
    for (size_t b = 0; b < blocks; ++b) {
      if (scores->scored[b]) continue;
      const float* block = cache.blocks.data() + b * block_floats;
      scores->score(block, b + 1 == blocks && !padded.empty() ? padded.data() : norms + b * kVectorLanes, b, dim);
    }
    const size_t limit = std::min(scoring->limit, rows - cache.dead_rows);
    std::vector<RankedRow> ranked;
    if (limit > 0) {
      ranked.reserve(rows - cache.dead_rows);
      for (size_t r = 0; r < rows; ++r)
        if (cache.norms[r] >= 0.0f) ranked.push_back({r, scores->scores[r]});
      vector_kernels::keep_best(ranked, limit);
    }
    scoring->ranked = std::move(ranked);
  }
  return {};
}

void set_vector_load_parts_for_testing(std::optional<unsigned> parts) {
  load_parts_for_testing = parts ? static_cast<int>(*parts) : -1;
}

}  // namespace morvex
