// PDF text extraction speed against pdftotext (poppler-utils) on the PDFs
// of the benchmark vault, file by file side by side: pages/s of our
// extraction through the helper process, of the same steps in process, and
// of pdftotext writing to /dev/null.
//
//   bench_pdf_extract [vault] [rounds]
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

  double ours = 0, local = 0, reference = 0;
  size_t failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : pdfs) {
      auto t = Clock::now();
      if (!extract_text(p)) ++failed;
      ours += bench::seconds_since(t);
      t = Clock::now();
      (void)extract_pdf_text_in_process(p);
      local += bench::seconds_since(t);
      t = Clock::now();
      if (!run_pdftotext(p)) std::fprintf(stderr, "pdftotext failed on %s\n", p.c_str());
      reference += bench::seconds_since(t);
    }
  }
  double total_pages = static_cast<double>(pages) * rounds;
  std::printf("ours (helper process): %.0f pages/s; in process: %.0f pages/s; pdftotext: %.0f pages/s\n",
              total_pages / ours, total_pages / local, total_pages / reference);
  std::printf("time ratio ours / pdftotext: %.2f (target <= 1.25); failed extractions: %zu\n", ours / reference,
              failed / rounds);
  return 0;
}
