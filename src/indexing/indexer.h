// The index queue and the indexer thread: paths wait in the queue and one
// thread takes them one at a time through extraction, chunking, embedding
// and storage. Also the folder walk and the indexer status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <list>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "util/result.h"

namespace morvex {

class VaultWatcher;

// How a queued path is treated. Start-up and sign-in walks leave a file
// alone when its row says "indexed" with the same size and the file was
// not modified since the row was written; everything else is indexed anew.
enum class IndexMode { kAlways, kSkipUnchanged };

struct QueuedPath {
  std::filesystem::path path;
  IndexMode mode = IndexMode::kAlways;
  // Set for the entry a walk queues last: `path` is the walked folder, and
  // the rows under it whose files are gone are removed.
  bool prune = false;
  // Set for the entry queued at the thread's start and when the embedding
  // model loads: the kinds of vectors stored
  // without one are recorded, and once the model works every file whose
  // vectors are hash fallbacks is queued to be embedded anew.
  bool reembed = false;
  // Set for a removal the database refused: the rows of `path`, a file or
  // folder that was gone, are removed if it is still gone.
  bool forget = false;

  bool is_task() const { return prune || reembed || forget; }
};

struct IndexQueue {
  std::mutex mutex;  // guards every field of this struct
  std::deque<QueuedPath> paths;
  std::optional<std::string> active_file;
  uint64_t indexed_count = 0;
  uint64_t error_count = 0;
  std::condition_variable wake;  // a push or a stop request
  bool stop_requested = false;
  bool loop_running = false;
  uint64_t task_count = 0;  // entries of `paths` that are tasks, not files
  // Work the database refused (a file's row, a removal of rows, the
  // clean-up after a walk), queued again when due; the delay doubles with
  // each refusal of the same path.
  std::chrono::milliseconds storage_retry_delay{30000};
  std::list<std::pair<std::chrono::steady_clock::time_point, QueuedPath>> retries;
  std::unordered_map<std::string, unsigned> storage_attempts;
};

struct IndexerStatus {
  bool idle = true;
  uint64_t queue_depth = 0;
  std::optional<std::string> active_file;
  uint64_t indexed_count = 0;
  uint64_t error_count = 0;
};

// Keys in this order: idle, queue_depth, active_file, indexed_count,
// error_count.
nlohmann::ordered_json indexer_status_json(const IndexerStatus& status);

// Shared by the set-up, the indexer thread and every watcher thread.
// Locks: `queue->mutex`, `db_mutex` and `watcher_mutex` are each taken
// alone, never two together; a watcher's own mutex may be held while the
// queue's mutex or a Db's mutex is taken (its flush), never the reverse.
// Wall seconds that index_file spent in each stage, summed over files.
struct IndexStageSeconds {
  double lookup = 0;   // metadata and row lookup
  double extract = 0;
  double chunk = 0;
  double embed = 0;
  double store = 0;
};

struct Indexer {
  std::shared_ptr<IndexQueue> queue;
  // When set (benchmarks), index_file adds its stage times here; only for
  // a caller that runs index_file on one thread at a time.
  IndexStageSeconds* stage_seconds = nullptr;
  mutable std::shared_mutex db_mutex;  // guards db
  DbPtr db;
  // Moves on every switch_database; a walk started before stops queueing.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> model_listener_added{false};
  std::mutex watcher_mutex;  // guards watcher
  std::shared_ptr<VaultWatcher> watcher;  // the vault folder's watcher, if any

  DbPtr current_db() const;
};

using IndexerPtr = std::shared_ptr<Indexer>;

IndexerPtr new_indexer(DbPtr db);
// Starts the detached indexer thread. It records the vector kinds not yet
// known; while idle it retries a model that could not be created, on the
// back-off schedule; and the model's load queues the files that hold
// fallback vectors.
void spawn_indexer_thread(IndexerPtr indexer);
// Ends the indexer thread after the file in hand and waits for it (tests,
// benchmarks); the desktop process never calls it.
void stop_indexer_thread(Indexer& indexer);

// Queues every file under `folder` (the application's own data folder
// excepted), then the removal of rows whose files are gone.
void walk_dir(Indexer& indexer, const std::filesystem::path& folder, IndexMode mode = IndexMode::kAlways);
void enqueue_path(Indexer& indexer, const std::filesystem::path& path);
Status reindex_file_by_id(Indexer& indexer, const std::string& file_id);
// Points the indexer at another database: ends the vault watcher, then
// empties the queue and resets the counts.
void switch_database(Indexer& indexer, DbPtr db);
IndexerStatus get_indexer_status(Indexer& indexer);

// The pipeline for one file (called by the indexer thread).
Status index_file(Indexer& indexer, const std::filesystem::path& path, IndexMode mode = IndexMode::kAlways);

// Removes the rows of paths that no longer exist (a vanished file, or every
// row under a vanished folder), leaving the disk alone.
Status forget_vanished_paths(Indexer& indexer, const std::vector<std::filesystem::path>& paths);
// forget_vanished_paths for the watcher: when the database refuses, the
// removal is tried again later by the indexer thread, as a refused store
// is; the refusal is still returned.
Status forget_vanished_paths_or_retry(Indexer& indexer, const std::vector<std::filesystem::path>& paths);
// Removes the rows under `folder` whose files no longer exist; does nothing
// while the folder itself is missing (an unmounted drive).
Status prune_vanished_rows(Indexer& indexer, const std::filesystem::path& folder);

// True when some file-system entry has exactly this path text. Names that
// are not valid UTF-8 are stored as lossy text (U+FFFD); such a text is
// matched against the real names on disk, so a file whose name is not
// UTF-8 is never taken for gone.
bool path_text_exists(const std::string& text);
// The real paths whose lossy text is `text` (just `text` when it exists).
std::vector<std::filesystem::path> paths_with_text(const std::string& text);

}  // namespace morvex
