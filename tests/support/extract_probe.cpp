// A second process for the extraction tests: starts the extraction helper
// (the executable given first) on the document given second, and waits for
// its answer, which a test may never let come.
#include <cstdio>

#include "indexing/extract_worker.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  morvex::set_extract_helper_executable(argv[1]);
  auto text = morvex::run_extract_job(morvex::ExtractJob::kPdf, argv[2]);
  std::fprintf(stderr, "%s\n", text ? "extracted" : text.error().c_str());
  return 0;
}
