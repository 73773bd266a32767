// A second process for the extraction tests: starts the extraction helper
// (the executable given first) on the document given second, writes the
// helper's process id on standard output, then waits for standard input to
// end before it parses the document once more (an answer a test may never
// let come).
#include <cstdio>

#include "indexing/extract_worker.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  morvex::set_extract_helper_executable(argv[1]);
  auto text = morvex::run_extract_job(morvex::ExtractJob::kPdf, argv[2]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    return 1;
  }
  std::printf("%d\n", morvex::extract_helper_pid());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  text = morvex::run_extract_job(morvex::ExtractJob::kPdf, argv[2]);
  std::fprintf(stderr, "%s\n", text ? "extracted" : text.error().c_str());
  return 0;
}
