// Process entry: hands the arguments to the library's run function. The
// document-extraction helper (a child of the indexer) is answered first,
// before any desktop or MCP set-up.
#include "app/run.h"
#include "indexing/extract_worker.h"

int main(int argc, char** argv) {
  if (morvex::is_extract_helper_invocation(argc, argv)) return morvex::run_extract_helper();
  return morvex::run(argc, argv);
}
