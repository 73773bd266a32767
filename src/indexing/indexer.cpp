#include "indexing/indexer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include "db/data_dir.h"
#include "db/files.h"
#include "db/vector_kinds.h"
#include "indexing/semantic_store.h"
#include "indexing/chunker.h"
#include "indexing/embedding.h"
#include "indexing/extract.h"
#include "indexing/text_util.h"
#include "indexing/watcher.h"
#include "util/diagnostics.h"

namespace morvex {
namespace fs = std::filesystem;

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(400);
constexpr const char* kNoIndexableText = "No indexable text";

std::string new_file_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> name_text(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  return utf8_lossy(*name);
}

void push_locked(IndexQueue& q, QueuedPath item) {
  q.paths.push_back(std::move(item));
  q.wake.notify_one();
}

// Puts work the database refused back in the queue once its delay is up,
// the delay doubling with each refusal of the same path. Called with the
// queue's mutex held.
void retry_later(IndexQueue& q, QueuedPath item) {
  unsigned attempt = 0;
  if (auto found = q.storage_attempts.find(item.path.native()); found != q.storage_attempts.end())
    attempt = found->second;
  q.storage_attempts[item.path.native()] = attempt + 1;
  auto delay = q.storage_retry_delay * (1u << std::min(attempt, 6u));
  q.retries.emplace_back(std::chrono::steady_clock::now() + delay, std::move(item));
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Depth first in listing order; links are followed and every directory is
// entered once, which also cuts chains of links back up the tree. Gives
// false once the database was switched. The generation is checked under
// the queue's lock, which switch_database takes to empty the queue, so no
// path of the old vault is pushed after that.
bool walk_into(Indexer& indexer, const fs::path& folder, IndexMode mode, uint64_t generation,
               std::set<DirId>& seen) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return indexer.generation.load() == generation;
  bool current = true;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    fs::path child = folder / entry->d_name;
    struct stat st {};
    if (::stat(child.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      std::lock_guard<std::mutex> lock(indexer.queue->mutex);
      if (indexer.generation.load() != generation) {
        current = false;
        break;
      }
      push_locked(*indexer.queue, QueuedPath{std::move(child), mode});
    } else if (S_ISDIR(st.st_mode)) {
      if (!seen.insert(DirId{st.st_dev, st.st_ino}).second) continue;
      if (!walk_into(indexer, child, mode, generation, seen)) {
        current = false;
        break;
      }
    }
  }
  ::closedir(dir);
  return current;
}

// Records the kind of the vectors of files stored without one (by earlier
// builds, or the legacy database), found from the vectors themselves.
void record_unknown_vector_kinds(Db& db) {
  auto ids = files_of_unrecorded_vector_kind(db);
  if (!ids) {
    log_line("[indexer] ", ids.error());
    return;
  }
  for (const std::string& id : *ids) {
    if (auto kind = record_vector_kind(db, id, stored_vector_kind); !kind) {
      log_line("[indexer] ", kind.error());
      return;
    }
  }
}

// Records the kinds not yet known, then queues the files whose chunks hold
// no model vectors to be embedded anew, once the model works (unchanged
// files are not re-read for anything else).
void queue_fallback_files(Indexer& indexer) {
  uint64_t generation = indexer.generation.load();
  DbPtr db = indexer.current_db();
  record_unknown_vector_kinds(*db);
  auto paths = paths_not_of_vector_kind(*db, embedding_kind_text(EmbeddingKind::kModel));
  if (!paths) {
    log_line("[indexer] ", paths.error());
    return;
  }
  // Without such files the model is not needed yet; without the model they
  // are queued when it loads.
  if (paths->empty() || current_embedding_kind() != EmbeddingKind::kModel) return;
  for (const std::string& text : *paths) {
    std::vector<fs::path> real = paths_with_text(text);
    std::lock_guard<std::mutex> lock(indexer.queue->mutex);
    if (indexer.generation.load() != generation) return;
    for (fs::path& p : real) push_locked(*indexer.queue, QueuedPath{std::move(p), IndexMode::kSkipUnchanged});
  }
}

// Indexes one path on the indexer thread and counts its outcome.
void index_and_count(Indexer& indexer, const fs::path& path, IndexMode mode) {
  IndexQueue& q = *indexer.queue;
  Status result = index_file(indexer, path, mode);
  std::lock_guard<std::mutex> lock(q.mutex);
  if (result) q.storage_attempts.erase(path.native());
  if (result) {
    ++q.indexed_count;
  } else {
    ++q.error_count;
    log_line("[indexer] ", path_text(path) + ": " + result.error());
  }
}

// Rows left "processing" in `db` by a run that ended in the middle of a
// file (killed, or stuck on it until the process was ended): the start-up
// walk never takes a path that is no longer a regular file, so each such
// path is indexed again here, once, and its row ends "indexed" or with its
// error. A path that is gone gets the system's message.
void settle_interrupted_rows(Indexer& indexer, const DbPtr& db) {
  auto paths = paths_with_status(*db, "processing");
  if (!paths) {
    log_line("[indexer] ", paths.error());
    return;
  }
  for (const std::string& text : *paths) {
    std::vector<fs::path> real = paths_with_text(text);
    if (real.empty()) {
      auto row = get_file_by_path(*db, text);
      if (row && *row && (*row)->status == "processing") (void)mark_file_error(*db, (*row)->id, os_error_text(ENOENT));
      continue;
    }
    for (const fs::path& p : real) {
      // After a switch, the rows of the old database are left for its next turn.
      if (indexer.current_db() != db) return;
      {
        std::lock_guard<std::mutex> lock(indexer.queue->mutex);
        indexer.queue->active_file = name_text(p);
      }
      index_and_count(indexer, p, IndexMode::kAlways);
    }
  }
}

void indexer_loop(IndexerPtr indexer) {
  IndexQueue& q = *indexer->queue;
  // The database whose interrupted rows were settled last.
  std::weak_ptr<Db> settled;
  for (;;) {
    if (DbPtr db = indexer->current_db(); settled.lock() != db) {
      settled = db;
      settle_interrupted_rows(*indexer, db);
    }
    QueuedPath item;
    uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.active_file.reset();
      if (q.stop_requested) break;
      auto now = std::chrono::steady_clock::now();
      for (auto it = q.retries.begin(); it != q.retries.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        if (it->second.is_task()) ++q.task_count;
        q.paths.push_back(std::move(it->second));
        it = q.retries.erase(it);
      }
      if (q.paths.empty()) {
        q.wake.wait_for(lock, kIdleSleep);
        if (q.paths.empty() && !q.stop_requested) {
          // A model that could not be created is tried again on its
          // schedule even when nothing asks for an embedding: files put
          // into its cache folder later are found. Its load queues the
          // fallback files.
          lock.unlock();
          retry_embedding_model_when_due();
        }
        continue;
      }
      item = std::move(q.paths.front());
      q.paths.pop_front();
      if (item.is_task()) --q.task_count;
      generation = indexer->generation.load();
      // Named in the same step as the pop, so the status never reads idle
      // while a path is in hand.
      q.active_file = name_text(item.path);
    }
    if (item.prune || item.forget) {
      Status s = item.prune ? prune_vanished_rows(*indexer, item.path) : forget_vanished_paths(*indexer, {item.path});
      std::lock_guard<std::mutex> lock(q.mutex);
      if (s) {
        q.storage_attempts.erase(item.path.native());
      } else {
        log_line("[indexer] ", path_text(item.path) + ": " + s.error());
        // Rows of the database switched away from are left alone.
        if (indexer->generation.load() == generation) retry_later(q, std::move(item));
      }
      continue;
    }
    if (item.reembed) {
      queue_fallback_files(*indexer);
      continue;
    }
    index_and_count(*indexer, item.path, item.mode);
  }
  std::lock_guard<std::mutex> lock(q.mutex);
  q.loop_running = false;
  q.wake.notify_all();
}

int64_t change_time_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_ctim.tv_nsec);
}

// A row written after the file's last change, for a file that was indexed
// or refused. Size and modification time alone miss a rewrite that keeps
// the size and puts an older time back (cp -p, rsync -a, tar x, an older
// copy moved into place); the inode change time, which no program can set,
// catches it. A row without a recorded change time (written by an earlier
// build) counts as current when its file's inode was not touched after the
// row was written; a chmod or a new link then costs one indexing too.
bool row_is_current(const FileRecord& row, const struct stat& st, std::optional<int64_t> recorded_change_time) {
  if (row.status != "indexed" && row.status != "error") return false;
  if (row.size_bytes != static_cast<int64_t>(st.st_size) ||
      static_cast<int64_t>(st.st_mtim.tv_sec) >= row.updated_at)
    return false;
  if (recorded_change_time) return *recorded_change_time == change_time_ns(st);
  return static_cast<int64_t>(st.st_ctim.tv_sec) < row.updated_at;
}

// The database refused a write (another process holding it past the busy
// time-out, a full disk): the row ends as an error with the database's
// text, not in "processing", and the file is queued again later. The row's
// time is 0, so that the next walk does not take it for current either.
Status storage_failed(Indexer& indexer, Db& db, FileRecord row, const fs::path& path, const std::string& message) {
  row.status = "error";
  row.error_message = message;
  row.chunk_count = 0;
  row.updated_at = 0;
  (void)upsert_file(db, row);
  IndexQueue& q = *indexer.queue;
  std::lock_guard<std::mutex> lock(q.mutex);
  retry_later(q, QueuedPath{path, IndexMode::kAlways});
  return make_error(message);
}

// Whether an unchanged file's vectors can stay: model vectors always; hash
// fallbacks only while the model is still unavailable. The kind of vectors
// written before kinds were recorded is found and recorded first.
bool vectors_are_current(Db& db, const FileRecord& row) {
  if (row.status != "indexed") return true;
  std::optional<std::string> kind = row.vector_kind;
  if (!kind) {
    auto found = record_vector_kind(db, row.id, stored_vector_kind);
    if (!found || !*found) return false;  // no vectors, or unreadable: embedded anew
    kind = std::move(*found);
  }
  if (*kind == embedding_kind_text(EmbeddingKind::kModel)) return true;
  return current_embedding_kind() == EmbeddingKind::kHash;
}

// Adds the time from its creation to the next lap (or its end) to a
// stage's total, when the indexer keeps them.
class StageClock {
 public:
  explicit StageClock(IndexStageSeconds* sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
  ~StageClock() { lap(nullptr); }
  void lap(double IndexStageSeconds::*stage) {
    auto now = std::chrono::steady_clock::now();
    if (sink_ && stage_) sink_->*stage_ += std::chrono::duration<double>(now - start_).count();
    stage_ = stage;
    start_ = now;
  }

 private:
  IndexStageSeconds* sink_;
  double IndexStageSeconds::*stage_ = &IndexStageSeconds::lookup;
  std::chrono::steady_clock::time_point start_;
};

Status embed_stored_chunks(Indexer& indexer, Db& db, const FileRecord& row, const fs::path& path) {
  auto stored = chunk_texts_of(db, row.id);
  if (!stored) return storage_failed(indexer, db, row, path, stored.error());
  std::vector<std::string> texts;
  std::vector<int64_t> ids;
  for (auto& chunk : *stored) {
    ids.push_back(chunk.id);
    texts.push_back(std::move(chunk.content));
  }
  EmbeddedChunks embedded = embed_chunks_with_kind(texts, {});
  std::vector<std::string> vectors;
  vectors.reserve(embedded.rows.size());
  for (auto& r : embedded.rows) vectors.push_back(std::move(r.embedding));
  if (auto s = replace_chunk_vectors(db, row.id, ids, vectors, embedding_kind_text(embedded.kind)); !s)
    return storage_failed(indexer, db, row, path, s.error());
  return {};
}

Status index_file_steps(Indexer& indexer, const fs::path& path, IndexMode mode) {
  StageClock clock(indexer.stage_seconds);
  DbPtr db = indexer.current_db();
  std::string text_path = path_text(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  std::string name = name_text(path).value_or("file");

  auto existing = get_file_by_path(*db, text_path);
  if (!existing) return std::move(existing).take_error();
  std::optional<int64_t> recorded_change_time;
  if (mode == IndexMode::kSkipUnchanged && *existing) {
    auto recorded = file_change_time(*db, (*existing)->id);
    if (!recorded) return std::move(recorded).take_error();
    recorded_change_time = *recorded;
  }
  if (mode == IndexMode::kSkipUnchanged && *existing && S_ISREG(st.st_mode) &&
      row_is_current(**existing, st, recorded_change_time)) {
    // A row of an earlier build learns the time it is now judged by.
    if (!recorded_change_time) (void)set_file_change_time(*db, (*existing)->id, change_time_ns(st));
    if (vectors_are_current(*db, **existing)) return {};
    // Unchanged: its stored chunks are the file's text; only their
    // vectors need doing again.
    if ((*existing)->status == "indexed") return embed_stored_chunks(indexer, *db, **existing, path);
  }

  FileRecord row;
  row.id = *existing ? (*existing)->id : new_file_id();
  row.path = text_path;
  row.name = name;
  row.mime = mime_for_path(path);
  row.size_bytes = static_cast<int64_t>(st.st_size);
  row.status = "processing";
  row.chunk_count = 0;
  row.updated_at = unix_now();
  row.change_time_ns = change_time_ns(st);
  // A pipe, socket or device put in the file's place after it was queued
  // (or reached by the re-index command): its open could wait for ever.
  // It gets its error row and the loop goes on.
  if (!S_ISREG(st.st_mode)) {
    row.status = "error";
    row.error_message = kNotRegularFileText;
    if (auto s = upsert_file(*db, row); !s) return storage_failed(indexer, *db, row, path, s.error());
    return make_error(kNotRegularFileText);
  }
  // The list shows the file as "processing" while it is extracted and
  // embedded; its earlier chunks stay searchable until the outcome, which
  // goes in one transaction with the new chunks.
  if (auto s = upsert_file(*db, row); !s) return storage_failed(indexer, *db, row, path, s.error());
  auto failed = [&](const std::string& message) -> Status {
    row.status = "error";
    row.error_message = message;
    // Earlier chunks stay searchable.
    if (auto s = upsert_file(*db, row); !s) return storage_failed(indexer, *db, row, path, s.error());
    return make_error(message);
  };

  clock.lap(&IndexStageSeconds::extract);
  auto text = extract_text(path);
  if (!text) return failed(text.error());
  clock.lap(&IndexStageSeconds::chunk);
  auto chunks = chunk_text(*text);
  if (chunks.empty()) return failed(kNoIndexableText);
  clock.lap(&IndexStageSeconds::embed);
  // Embedding can take long: done before the store takes the handle's mutex.
  // Chunks the file had before keep their vectors: a growing log embeds
  // only its new end.
  std::vector<StoredChunkVector> stored;
  std::optional<std::string> stored_kind;
  if (*existing) {
    // The kind is written with the chunks, in one transaction.
    auto kind = file_vector_kind(*db, row.id);
    auto vectors = kind && *kind ? chunk_vectors_of(*db, row.id) : Result<std::vector<StoredChunkVector>>(make_error(""));
    if (vectors) {
      stored = std::move(*vectors);
      stored_kind = **kind;
    }
  }
  EmbeddedChunks embedded =
      embed_chunks_reusing(chunk_contents(chunks), join_heading_paths(chunks), stored, stored_kind);
  clock.lap(&IndexStageSeconds::store);
  if (auto s = store_file(*db, row, embedded.rows, std::string(embedding_kind_text(embedded.kind))); !s)
    return storage_failed(indexer, *db, row, path, s.error());
  return {};
}

void queue_fallback_task(Indexer& indexer) {
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  QueuedPath task;
  task.reembed = true;
  ++indexer.queue->task_count;
  push_locked(*indexer.queue, std::move(task));
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The entries of `dir` whose lossy name is `name`.
std::vector<fs::path> entries_named(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (utf8_lossy(e->d_name) == name) out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return out;
}


}  // namespace

DbPtr Indexer::current_db() const {
  std::shared_lock<std::shared_mutex> lock(db_mutex);
  return db;
}

nlohmann::ordered_json indexer_status_json(const IndexerStatus& status) {
  nlohmann::ordered_json j;
  j["idle"] = status.idle;
  j["queue_depth"] = status.queue_depth;
  j["active_file"] = status.active_file ? nlohmann::ordered_json(*status.active_file) : nullptr;
  j["indexed_count"] = status.indexed_count;
  j["error_count"] = status.error_count;
  return j;
}

IndexerPtr new_indexer(DbPtr db) {
  auto indexer = std::make_shared<Indexer>();
  indexer->queue = std::make_shared<IndexQueue>();
  indexer->db = std::move(db);
  return indexer;
}

void spawn_indexer_thread(IndexerPtr indexer) {
  if (!indexer->model_listener_added.exchange(true)) {
    std::weak_ptr<Indexer> weak = indexer;
    add_embedding_model_listener([weak] {
      if (IndexerPtr live = weak.lock()) queue_fallback_task(*live);
    });
  }
  // The database may hold vectors of unknown kind, and fallback files
  // from a run without the model.
  queue_fallback_task(*indexer);
  {
    std::lock_guard<std::mutex> lock(indexer->queue->mutex);
    indexer->queue->stop_requested = false;
    indexer->queue->loop_running = true;
  }
  std::thread(indexer_loop, std::move(indexer)).detach();
}

void stop_indexer_thread(Indexer& indexer) {
  IndexQueue& q = *indexer.queue;
  std::unique_lock<std::mutex> lock(q.mutex);
  q.stop_requested = true;
  q.wake.notify_all();
  q.wake.wait(lock, [&] { return !q.loop_running; });
}

void walk_dir(Indexer& indexer, const fs::path& folder, IndexMode mode) {
  uint64_t generation = indexer.generation.load();
  std::set<DirId> seen;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  seen.insert(DirId{st.st_dev, st.st_ino});
  // The application's own databases and model may sit inside the vault (a
  // vault at the home folder): counting that folder as seen leaves it out.
  struct stat own {};
  if (::stat(data_dir().c_str(), &own) == 0 && S_ISDIR(own.st_mode)) seen.insert(DirId{own.st_dev, own.st_ino});
  if (!walk_into(indexer, folder, mode, generation, seen)) return;
  // Gone files leave the index before the walk's files are indexed.
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  if (indexer.generation.load() != generation) return;
  indexer.queue->paths.push_front(QueuedPath{folder, mode, true});
  ++indexer.queue->task_count;
  indexer.queue->wake.notify_one();
}

void enqueue_path(Indexer& indexer, const fs::path& path) {
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  push_locked(*indexer.queue, QueuedPath{path, IndexMode::kAlways});
}

Status reindex_file_by_id(Indexer& indexer, const std::string& file_id) {
  DbPtr db = indexer.current_db();
  auto row = get_file(*db, file_id);
  if (!row) return std::move(row).take_error();
  if (!*row) return make_error("File not found");
  enqueue_path(indexer, fs::path((*row)->path));
  return {};
}

void switch_database(Indexer& indexer, DbPtr db) {
  // The old vault folder's watcher must not feed the new database.
  stop_vault_watcher(indexer);
  indexer.generation.fetch_add(1);
  {
    std::unique_lock<std::shared_mutex> lock(indexer.db_mutex);
    indexer.db = std::move(db);
  }
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  indexer.queue->paths.clear();
  indexer.queue->task_count = 0;
  indexer.queue->retries.clear();
  indexer.queue->storage_attempts.clear();
  indexer.queue->active_file.reset();
  indexer.queue->indexed_count = 0;
  indexer.queue->error_count = 0;
}

IndexerStatus get_indexer_status(Indexer& indexer) {
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  IndexerStatus s;
  s.idle = !indexer.queue->active_file && indexer.queue->paths.empty();
  // Files only: the tasks in the queue (removing gone rows, queueing
  // fallback files) are no files.
  s.queue_depth = indexer.queue->paths.size() - std::min<uint64_t>(indexer.queue->task_count, indexer.queue->paths.size());
  s.active_file = indexer.queue->active_file;
  s.indexed_count = indexer.queue->indexed_count;
  s.error_count = indexer.queue->error_count;
  return s;
}

Status index_file(Indexer& indexer, const fs::path& path, IndexMode mode) {
  try {
    return index_file_steps(indexer, path, mode);
  } catch (const std::exception& e) {
    // The row must not stay "processing".
    std::string message = e.what();
    try {
      DbPtr db = indexer.current_db();
      auto row = get_file_by_path(*db, path_text(path));
      if (row && *row && (*row)->status == "processing") (void)mark_file_error(*db, (*row)->id, message);
    } catch (const std::exception&) {
    }
    return make_error(message);
  }
}

bool path_text_exists(const std::string& text) { return !paths_with_text(text).empty(); }

std::vector<fs::path> paths_with_text(const std::string& text) {
  if (path_exists(fs::path(text))) return {fs::path(text)};
  if (text.find(kReplacementChar) == std::string::npos) return {};
  // Resolve the text one component at a time against the real names.
  std::vector<fs::path> candidates{text.starts_with('/') ? fs::path("/") : fs::path(".")};
  size_t pos = 0;
  while (pos < text.size() && !candidates.empty()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    std::vector<fs::path> next;
    for (const fs::path& dir : candidates) {
      if (part.find(kReplacementChar) == std::string::npos) {
        if (path_exists(dir / part)) next.push_back(dir / part);
      } else {
        for (fs::path& p : entries_named(dir, part)) next.push_back(std::move(p));
      }
    }
    candidates = std::move(next);
  }
  return candidates;
}

Status forget_vanished_paths(Indexer& indexer, const std::vector<fs::path>& paths) {
  DbPtr db = indexer.current_db();
  std::vector<std::string> folders;
  for (const fs::path& path : paths) {
    if (path_exists(path)) continue;
    std::string text = path_text(path);
    // Another name may share this lossy text and still exist.
    if (path_text_exists(text)) continue;
    auto row = get_file_by_path(*db, text);
    if (!row) return std::move(row).take_error();
    if (*row) {
      auto deleted = delete_file_rows(*db, (*row)->id);
      if (!deleted) return std::move(deleted).take_error();
    } else {
      folders.push_back(std::move(text));
    }
  }
  // A path without a row of its own may have been a folder (an editor's
  // temporary file, most often, which never had rows under it either).
  for (const std::string& folder : folders) {
    auto rows = list_file_rows_under(*db, folder);
    if (!rows) return std::move(rows).take_error();
    for (const FileRecord& r : *rows) {
      if (path_text_exists(r.path)) continue;
      auto deleted = delete_file_rows(*db, r.id);
      if (!deleted) return std::move(deleted).take_error();
    }
  }
  return {};
}

Status forget_vanished_paths_or_retry(Indexer& indexer, const std::vector<fs::path>& paths) {
  uint64_t generation = indexer.generation.load();
  Status s = forget_vanished_paths(indexer, paths);
  if (s) return s;
  // Removing rows again is harmless, so every path is tried again, also
  // those whose rows went before the refusal.
  std::lock_guard<std::mutex> lock(indexer.queue->mutex);
  if (indexer.generation.load() != generation) return s;
  for (const fs::path& path : paths) {
    QueuedPath item{path};
    item.forget = true;
    retry_later(*indexer.queue, std::move(item));
  }
  return s;
}

Status prune_vanished_rows(Indexer& indexer, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DbPtr db = indexer.current_db();
  std::string root = path_text(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto rows = list_file_rows_under(*db, root);
  if (!rows) return std::move(rows).take_error();
  for (const FileRecord& r : *rows) {
    if (path_text_exists(r.path)) continue;
    auto deleted = delete_file_rows(*db, r.id);
    if (!deleted) return std::move(deleted).take_error();
  }
  return {};
}

}  // namespace morvex
