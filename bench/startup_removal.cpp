// A start over an unchanged vault of 2,500 files, 100 of which were
// deleted while the program was closed: the start-up walk (skip mode), the
// indexer skipping the unchanged files and removing the gone rows, against
// the first indexing of the same vault, measured in the same run.
//
//   bench_startup_removal [files] [--model]
//
// By default hash vectors serve in the model's place, which makes the first
// indexing as cheap as it gets and the ratio the strictest; --model uses the
// provisioned all-MiniLM-L6-v2 model (MORVEX_MODEL_CACHE or .deps/models).
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench_util.h"
#include "hash_model.h"
#include "db/files.h"
#include "indexing/embedding.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A note of a few paragraphs, different for each file.
std::string note_text(size_t i) {
  std::string out = "# Note " + std::to_string(i) + "\n\n";
  for (int p = 0; p < 6; ++p) {
    out += "Paragraph " + std::to_string(p) + " of note " + std::to_string(i) +
           " talks about gardens, rivers, invoices and the meeting on day " + std::to_string((i * 7 + p) % 31) +
           ". It repeats a few words so the chunker has something to pack.\n\n";
  }
  return out;
}

// Waits until the indexer is idle with at least `done` files counted.
void wait_idle(Indexer& indexer, uint64_t done) {
  for (;;) {
    auto s = get_indexer_status(indexer);
    if (s.idle && s.indexed_count + s.error_count >= done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

size_t row_count(Db& db) {
  auto rows = list_file_rows(db);
  return rows ? rows->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool model = false;
  size_t files = 2500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0)
      model = true;
    else
      files = static_cast<size_t>(std::max(200, std::atoi(argv[i])));
  }
  const size_t deleted = files / 25;
  if (model) {
    if (!std::getenv("MORVEX_MODEL_CACHE"))
      setenv("MORVEX_MODEL_CACHE", (fs::path(MORVEX_SOURCE_DIR) / ".deps/models").c_str(), 1);
  } else {
    set_sentence_embedder_factory_for_testing(
        bench::make_hash_model);
  }
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  bench::ScratchDir scratch;
  const fs::path vault = scratch.path() / "vault";
  for (size_t i = 0; i < files; ++i) {
    fs::path p = vault / ("dir" + std::to_string(i / 100)) / ("note-" + std::to_string(i) + ".md");
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << note_text(i);
    // Written "an hour ago": the rows of the first indexing are newer.
    struct timeval old[2] = {{0, 0}, {0, 0}};
    gettimeofday(&old[0], nullptr);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    ::utimes(p.c_str(), old);
  }
  DbPtr db = *open_db(scratch.path() / "morvex.db");
  std::printf("embedding: %s; %zu files, %zu deleted before the second start\n",
              model ? "all-MiniLM-L6-v2 model" : "hash vectors in the model's place", files, deleted);

  // First start: every file indexed.
  double first = 0;
  {
    IndexerPtr indexer = new_indexer(db);
    spawn_indexer_thread(indexer);
    auto t = Clock::now();
    walk_dir(*indexer, vault, IndexMode::kSkipUnchanged);
    wait_idle(*indexer, files);
    first = bench::seconds_since(t);
    stop_indexer_thread(*indexer);
  }
  size_t rows_before = row_count(*db);

  // The program is closed; files go away.
  for (size_t i = 0; i < deleted; ++i) fs::remove(vault / ("dir" + std::to_string(i * 25 / 100)) /
                                                  ("note-" + std::to_string(i * 25) + ".md"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // rows strictly newer than any change

  // Second start: walk, skip, remove.
  double second = 0;
  {
    IndexerPtr indexer = new_indexer(db);
    spawn_indexer_thread(indexer);
    auto t = Clock::now();
    walk_dir(*indexer, vault, IndexMode::kSkipUnchanged);
    wait_idle(*indexer, files - deleted);
    second = bench::seconds_since(t);
    stop_indexer_thread(*indexer);
  }
  size_t rows_after = row_count(*db);

  std::printf("first indexing: %.3f s (%.0f files/s)\n", first, static_cast<double>(files) / first);
  std::printf("second start with %zu deletions: %.3f s; rows %zu -> %zu (%s)\n", deleted, second, rows_before,
              rows_after, rows_after == files - deleted ? "gone rows removed" : "GONE ROWS LEFT");
  std::printf("second start / first indexing: %.2f%% (budget 2%%)\n", 100.0 * second / first);
  stop_extract_helper();
  return rows_after == files - deleted ? 0 : 1;
}
