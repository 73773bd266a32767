// PDF text extraction speed against pdftotext (poppler-utils) on the PDFs
// of the benchmark vault, file by file side by side: pages/s of our
// extraction through the helper process, of the same steps in process, and
// of pdftotext writing to /dev/null. Like is compared with like twice:
// our helper (a process already running) against pdftotext as run, and
// our in-process steps against pdftotext less its own process start
// (measured beside each file as `pdftotext -v`, which loads the same
// libraries and reads no document).
//
//   bench_pdf_extract [vault] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include <poppler/cpp/poppler-document.h>

#include "bench_util.h"
#include "indexing/extract.h"
#include "indexing/extract_worker.h"

extern char** environ;

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run_pdftotext(const fs::path& pdf) {
  std::string prog = "pdftotext", quiet = "-q", in = pdf.string(), out = "/dev/null";
  char* argv[] = {prog.data(), quiet.data(), in.data(), out.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "pdftotext", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// pdftotext started and ended without a document: its process start.
bool run_pdftotext_start_only() {
  std::string prog = "pdftotext", version = "-v";
  char* argv[] = {prog.data(), version.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path vault = bench::vault_arg(argc, argv);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  auto pdfs = bench::files_under(vault, ".pdf");
  long pages = 0;
  for (auto& p : pdfs) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(p.string()));
    if (doc) pages += doc->pages();
  }
  std::printf("%zu PDFs, %ld pages, %d rounds\n", pdfs.size(), pages, rounds);
  (void)extract_text(pdfs.front());  // the helper is started once, not timed

  double ours = 0, local = 0, reference = 0, starts = 0;
  size_t failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : pdfs) {
      auto t = Clock::now();
      if (!extract_text(p)) ++failed;
      ours += bench::seconds_since(t);
      t = Clock::now();
      (void)run_extract_job_in_process(ExtractJob::kPdf, p);
      local += bench::seconds_since(t);
      t = Clock::now();
      if (!run_pdftotext(p)) std::fprintf(stderr, "pdftotext failed on %s\n", p.c_str());
      reference += bench::seconds_since(t);
      t = Clock::now();
      (void)run_pdftotext_start_only();
      starts += bench::seconds_since(t);
    }
  }
  double total_pages = static_cast<double>(pages) * rounds;
  std::printf("ours (helper process): %.0f pages/s; in process: %.0f pages/s; pdftotext: %.0f pages/s\n",
              total_pages / ours, total_pages / local, total_pages / reference);
  const double work = reference - starts;
  std::printf("pdftotext's process start: %.1f ms a file (%.1f s of its %.1f s)\n",
              1e3 * starts / (static_cast<double>(pdfs.size()) * rounds), starts, reference);
  std::printf("ours (helper process) / pdftotext as run: %.2f (%.1f s / %.1f s; target <= 1.25)\n", ours / reference,
              ours, reference);
  std::printf("ours in process / pdftotext less its process start: %.2f (%.1f s / %.1f s)\n", local / work, local,
              work);
  std::printf("failed extractions: %zu\n", failed / rounds);
  return 0;
}
