// The vault watcher under load: a burst of 1,000 files copied into a
// watched vault must all be indexed (none dropped); an idle watched vault
// of 10,000 files must cost no measurable CPU, against the same process
// idle without a watcher, measured in the same run.
//
//   bench_watcher [vault]   (the burst copies text files of the bench vault)
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_util.h"
#include "db/files.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"
#include "indexing/watcher.h"

using namespace morvex;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double idle_cpu(std::chrono::seconds span) {
  double before = bench::cpu_seconds_self();
  std::this_thread::sleep_for(span);
  return bench::cpu_seconds_self() - before;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path source = bench::vault_arg(argc, argv);
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  std::vector<fs::path> texts;
  for (auto& p : bench::files_under(source))
    if (p.extension() == ".txt" || p.extension() == ".html") texts.push_back(p);
  if (texts.size() < 1000) {
    std::fprintf(stderr, "need 1000 text files in %s\n", source.c_str());
    return 2;
  }
  texts.resize(1000);

  // Burst.
  {
    bench::ScratchDir scratch;
    fs::path vault = scratch.path() / "vault";
    fs::create_directories(vault);
    DbPtr db = *open_db(scratch.path() / "morvex.db");
    IndexerPtr indexer = new_indexer(db);
    spawn_indexer_thread(indexer);
    spawn_vault_watcher(vault, indexer);
    std::this_thread::sleep_for(300ms);
    auto t0 = Clock::now();
    for (size_t i = 0; i < texts.size(); ++i) {
      fs::path dst = vault / ("d" + std::to_string(i % 10)) / (std::to_string(i) + "-" + texts[i].filename().string());
      fs::create_directories(dst.parent_path());
      fs::copy_file(texts[i], dst);
    }
    double copy = bench::seconds_since(t0);
    auto deadline = Clock::now() + 30min;
    IndexerStatus s;
    for (;;) {
      s = get_indexer_status(*indexer);
      if ((s.idle && s.indexed_count + s.error_count >= texts.size()) || Clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    double total = bench::seconds_since(t0);
    auto rows = list_file_rows(*db);
    size_t indexed_rows = 0;
    for (auto& r : *rows) indexed_rows += r.status == "indexed";
    std::printf("burst: 1000 files copied in %.2f s; %zu rows (%zu indexed), %llu indexed + %llu failed, "
                "%zu dropped, all done after %.1f s\n",
                copy, rows->size(), indexed_rows, static_cast<unsigned long long>(s.indexed_count),
                static_cast<unsigned long long>(s.error_count), texts.size() - rows->size(), total);
    stop_vault_watcher(*indexer);
    stop_indexer_thread(*indexer);
  }

  // Idle.
  {
    bench::ScratchDir scratch;
    fs::path vault = scratch.path() / "vault";
    for (int i = 0; i < 10000; ++i) {
      fs::path p = vault / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
      if (i % 100 == 0) fs::create_directories(p.parent_path());
      std::ofstream(p) << "idle file " << i << "\n";
    }
    DbPtr db = *open_db(scratch.path() / "morvex.db");
    IndexerPtr indexer = new_indexer(db);
    double baseline = idle_cpu(10s);
    auto watcher = spawn_vault_watcher(vault, indexer);
    std::this_thread::sleep_for(3s);  // set-up of the 101 watches
    double watched = idle_cpu(10s);
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(indexer->queue->mutex);
      queued = indexer->queue->paths.size();
    }
    std::printf("idle 10,000-file vault over 10 s: %.1f ms CPU watched, %.1f ms CPU without a watcher; %zu paths "
                "queued\n",
                watched * 1e3, baseline * 1e3, queued);
    watcher->stop();
  }
  stop_extract_helper();
  return 0;
}
