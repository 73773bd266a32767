// Process entry: hands the arguments to the library's run function. The
// document-extraction helper (a child of the indexer) is answered first,
// before any desktop or MCP set-up.
#include <csignal>

#include "app/run.h"
#include "indexing/extract_worker.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write must fail with EFBIG, not end the process
  // halfway through rewriting a file.
  signal(SIGXFSZ, SIG_IGN);
  if (morvex::is_extract_helper_invocation(argc, argv)) return morvex::run_extract_helper();
  return morvex::run(argc, argv);
}
