// In-memory copy of a database's chunk vectors for the semantic search,
// laid out so that SIMD lanes hold different vectors: each block keeps
// kVectorLanes vectors interleaved by dimension. That way every lane sums
// its own dot product in index order, exactly as the scalar formula does.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/vector_kinds.h"
#include "util/result.h"

struct sqlite3;

namespace morvex {

inline constexpr size_t kVectorLanes = 32;
// Below this many rows per thread, starting a thread costs more than the
// rows take to scan (4,096 vectors of 384 floats are 6 MB).
inline constexpr size_t kMinRowsPerScanThread = 4096;

// For the cache's large arrays: elements start uninitialised (every one is
// written before it is read), and big allocations sit on 2 MB boundaries
// with huge pages asked for, so filling 150 MB of vectors costs a few
// hundred page faults instead of tens of thousands.
// Touches every page of a fresh allocation from the scan's threads: the
// kernel zeroes each page as it is first touched, and on one thread that
// zeroing costs more than filling the cache.
void touch_pages_in_parallel(void* p, size_t bytes);

// While one lives, fresh allocations on this thread are left untouched:
// the load's workers fault their pages in as they write them, beside the
// stepping, where zeroing them all first cost the load a fifth of its time.
class FreshPagesLeftToWriters {
 public:
  FreshPagesLeftToWriters() : before_(active) { active = true; }
  ~FreshPagesLeftToWriters() { active = before_; }
  FreshPagesLeftToWriters(const FreshPagesLeftToWriters&) = delete;
  FreshPagesLeftToWriters& operator=(const FreshPagesLeftToWriters&) = delete;
  static inline thread_local bool active = false;

 private:
  bool before_;
};

template <typename T>
struct BulkAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;

  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) return static_cast<T*>(::operator new(bytes));
    void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
    if (!p) throw std::bad_alloc();
    (void)madvise(p, bytes, MADV_HUGEPAGE);
    if (!FreshPagesLeftToWriters::active) touch_pages_in_parallel(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < 2 * kHuge)
      ::operator delete(p);
    else
      std::free(p);
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

// Int8 copies of cached vectors, with what bounds the error of a score
// computed from them. A query scores every row from the codes (a quarter
// of the bytes of the floats) and computes the exact score only for the
// rows whose bounds leave them a chance of the top: the result is the
// full scan's, bit for bit.
struct VectorCodes {
  size_t rows = 0;  // coded rows, from the first
  // rows * dim, row-major: value i of row r is about codes[r*dim+i] * scale(r).
  std::vector<int8_t, BulkAllocator<int8_t>> codes;
  // scale(r) / |row|: the dot product of the codes with the query's codes,
  // times this and the query's own factor, approximates the cosine.
  std::vector<float> weight;
  // |row - codes * scale| / |row|, rounded up; infinite for a row that must
  // always get its exact score (non-finite values, a norm out of range).
  std::vector<float> slack;

  void clear() {
    rows = 0;
    codes.clear();
    weight.clear();
    slack.clear();
  }
};

struct VectorCache {
  bool loaded = false;
  unsigned int data_version = 0;  // the pager's version when loaded
  size_t dim = 0;
  // Only vectors of files of this kind are held (none: every vector).
  std::optional<std::string> kind;

  // One entry per candidate row, in the order the database yields them.
  std::vector<int64_t> chunk_ids;
  // The square root of the sum of squares of each vector, or 0 when the
  // stored vector has another length than dim (that row always scores 0);
  // -1 for a row deleted since the load, which the scan skips.
  std::vector<float> norms;
  size_t dead_rows = 0;
  uint64_t loads = 0;  // reads from the database so far (tests, benchmarks)
  // ceil(rows / kVectorLanes) blocks of dim * kVectorLanes floats;
  // block b holds row b*kVectorLanes+j's value i at [i*kVectorLanes + j].
  std::vector<float, BulkAllocator<float>> blocks;
  // Used by the scan only while they cover every row.
  VectorCodes codes;
  // The files of each kind, which a cache of one kind takes its rows from;
  // kept apart from the rows (clear() leaves it).
  VectorKindCensus kinds;

  void clear() {
    loaded = false;
    dead_rows = 0;
    chunk_ids.clear();
    norms.clear();
    blocks.clear();
    codes.clear();
  }
};

// What one write did to the stored vectors: the chunk ids it removed, and
// the chunks it added (id and vector bytes) in id order, with the kind of
// the added vectors when the write knows it.
struct VectorCacheEdit {
  std::vector<int64_t> removed;
  std::vector<std::pair<int64_t, std::string>> added;
  std::optional<std::string> kind;
};

// Makes a loaded cache what a fresh load after the write would give.
void patch_vector_cache(VectorCache& cache, const VectorCacheEdit& edit);

// The pager's data version, which moves on every commit to the file by any
// connection (this one included). Valid inside a transaction.
Result<unsigned int> read_data_version(sqlite3* conn);

// Runs `write` in one immediate transaction on the handle's connection
// (the caller holds the handle's mutex). When the search's vector cache
// held the database as it was before, `write` gets an edit to fill and the
// cache is patched after the commit: no reload for this process's own
// writes. A cache already behind (another process wrote) gets no edit and
// is reloaded by the next search.
Status write_keeping_vector_cache(Db& db, sqlite3* conn,
                                  const std::function<Status(sqlite3*, VectorCacheEdit*)>& write);

// While one is alive, what a load leaves for later (unmapping its file
// windows, closing its readers) waits. Unmapping a large window holds the
// process's memory-map lock for milliseconds, and the search's own frees
// of large buffers queued behind it before the answer.
class LaterWorkHold {
 public:
  LaterWorkHold();
  ~LaterWorkHold();
  LaterWorkHold(const LaterWorkHold&) = delete;
  LaterWorkHold& operator=(const LaterWorkHold&) = delete;

 private:
  bool held_;
};

// Connections a large load reads on besides the handle's own, and how
// many ranges of ids each steps at most.
inline constexpr size_t kExtraLoadReaders = 2;
inline constexpr size_t kLoadRangesPerConnection = 8;

// Read-only connections beside `conn`, each in a read transaction that
// sees what conn's next read transaction sees; a large load steps its rows
// on them in parallel, ranges of ids each. PRAGMA data_version moves
// when any other connection commits, so when conn's version, read before
// the readers began and again inside its own transaction begun after
// them, has not moved, nothing was committed in between and every
// snapshot is the same (this process commits nothing meanwhile).
class SnapshotReaders {
 public:
  SnapshotReaders() = default;
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;
  ~SnapshotReaders() { close(); }

  // With conn in autocommit: its version just read, then up to n readers
  // (none for a small file).
  void open(sqlite3* conn, unsigned version_before, size_t n);
  // Inside conn's transaction begun after open(): the readers are kept
  // only when conn's version has not moved.
  void confirm(unsigned version_now);
  void close();
  const std::vector<sqlite3*>& conns() const { return conns_; }

 private:
  std::vector<sqlite3*> conns_;
  std::optional<unsigned> version_before_;
};

// Reads every candidate vector (chunks with a vector and a files row, of
// the files whose vectors are of `kind` when one is given, in chunk id
// order) into the cache, for queries of `dim` floats. The kinds come from
// the cache's census when it is of the current data version (the caller
// may have classified the unknown ones), else unknown kinds match none.
// Leaves `loaded` and `data_version` to the caller.
// `census`: another's census to take the kinds from (none: the cache's).
// `readers`: confirmed readers of conn's snapshot to step rows on.
// `scoring`: a query ranked as the blocks are filled (see LoadScoring).
struct LoadScoring;
Status load_vector_cache(sqlite3* conn, VectorCache& cache, size_t dim,
                         const std::optional<std::string>& kind = std::nullopt, VectorKindCensus* census = nullptr,
                         const SnapshotReaders* readers = nullptr, LoadScoring* scoring = nullptr);

struct RankedRow {
  size_t row = 0;  // index into the cache's rows
  float score = 0.0f;
};

// The `limit` best rows for the query: higher score first, equal scores in
// row order, NaN last. Each score is the scalar cosine formula's, bit for
// bit, whatever the number of threads and whether the codes are used.
struct ScanStats {
  size_t exact_rows = 0;  // rows whose exact score was computed
};
std::vector<RankedRow> rank_vector_cache(const VectorCache& cache, const std::vector<float>& query,
                                         size_t limit, unsigned threads, ScanStats* stats = nullptr);

// A query the load scores each block against while the block is still in
// the CPU's cache, sparing the first search a second pass over the whole
// cache. `ranked` is then rank_vector_cache's answer, bit for bit (unset
// where the load could not score: a query of another length, or of zeros).
struct LoadScoring {
  const std::vector<float>* query = nullptr;
  size_t limit = 0;
  std::optional<std::vector<RankedRow>> ranked;
};

// Codes the rows the cache's codes do not cover yet (all of them after a
// load, the appended ones after a patch), on the scan's workers.
void update_vector_codes(VectorCache& cache);

// Caches below this size are always scanned in full: the codes would save
// less than they cost to keep.
inline constexpr size_t kMinRowsForCodes = 4 * kMinRowsPerScanThread;

// Tests: load every cache on this many parts of the scan's workers (0: on
// the calling thread alone); nullopt: by the cache's size.
void set_vector_load_parts_for_testing(std::optional<unsigned> parts);

// Tests: runs once the readers have begun, before the handle's own
// transaction (where another process's commit would part the snapshots).
void set_between_snapshots_hook_for_testing(std::function<void()> hook);

// Tests: scan and code with the portable kernels even where AVX2 is there.
void use_portable_vector_kernel_for_testing(bool portable);

// How many threads the search scans a cache of that many rows with: one for
// small caches, at most one per core.
unsigned vector_scan_threads(size_t rows);

// Runs job(0) .. job(parts - 1) on the scan's worker threads, this thread
// taking part, and returns when all are done; false, running nothing, while
// another scan has the workers.
bool run_on_scan_workers(size_t parts, const std::function<void(size_t)>& job);

// Starts the scan's worker threads ahead of the first search, so that a
// process that searches once (the MCP server's first query) does not pay
// for their start, nor load its cache on one thread while they come up.
void start_vector_scan_workers();

}  // namespace morvex
