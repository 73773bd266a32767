// Peak resident memory of the indexer when the vault holds a 1 GiB file of
// an unknown type (plus an oversized text file and a few ordinary notes),
// against the same process idle just before, measured in the same run.
// Budget: at most 64 MB above the idle figure.
//
//   bench_oversized_file [scratch-folder]
//
// The large files are written with real bytes (not sparse), in the scratch
// folder (default: the temporary folder), and removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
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

bool write_bytes(const fs::path& path, uint64_t size, char fill) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(1 << 20, fill);
  for (uint64_t done = 0; done < size; done += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  set_sentence_embedder_factory_for_testing(
      bench::make_hash_model);
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path vault = base / ("morvex-bench-oversized-" + std::to_string(::getpid()));
  fs::create_directories(vault);
  for (int i = 0; i < 20; ++i)
    std::ofstream(vault / ("note-" + std::to_string(i) + ".md")) << "# Note\n\nan ordinary note number " << i << "\n";
  // Printable bytes: as text they would be valid UTF-8, so only the size
  // check keeps them from being read whole.
  if (!write_bytes(vault / "capture.raw", uint64_t{1} << 30, 'x') ||
      !write_bytes(vault / "export.md", uint64_t{64} << 20, 'y')) {
    std::fprintf(stderr, "could not write the large files under %s\n", vault.c_str());
    fs::remove_all(vault);
    return 2;
  }
  {
    // Keep the written pages out of the figures.
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, "5", 1);  // resets VmHWM to the current RSS
      ::close(fd);
    }
  }

  bench::ScratchDir scratch;
  DbPtr db = *open_db(scratch.path() / "morvex.db");
  IndexerPtr indexer = new_indexer(db);
  spawn_indexer_thread(indexer);
  (void)embed_text("warm up the embedder");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = bench::proc_status_mb("self", "VmRSS:");
  const double idle_peak = bench::proc_status_mb("self", "VmHWM:");

  auto t = Clock::now();
  walk_dir(*indexer, vault, IndexMode::kSkipUnchanged);
  for (;;) {
    auto s = get_indexer_status(*indexer);
    if (s.idle && s.indexed_count + s.error_count >= 22) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double took = bench::seconds_since(t);
  const double peak = bench::proc_status_mb("self", "VmHWM:");
  auto big = get_file_by_path(*db, (vault / "capture.raw").string());
  auto text = get_file_by_path(*db, (vault / "export.md").string());
  stop_indexer_thread(*indexer);
  stop_extract_helper();
  fs::remove_all(vault);

  std::printf("idle: %.1f MB resident (peak so far %.1f MB)\n", idle, idle_peak);
  std::printf("after indexing a 1 GiB unknown file, a 64 MiB text file and 20 notes (%.2f s): peak %.1f MB\n", took,
              peak);
  std::printf("peak above idle: %.1f MB, %.0f%% of the 64 MB budget\n", peak - idle, 100.0 * (peak - idle) / 64.0);
  if (big && *big) std::printf("capture.raw: %s: %s\n", (*big)->status.c_str(), (*big)->error_message.value_or("").c_str());
  if (text && *text)
    std::printf("export.md: %s: %s\n", (*text)->status.c_str(), (*text)->error_message.value_or("").c_str());
  return 0;
}
