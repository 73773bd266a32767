// The one entry point of the documents module (see indexing/document_parsers.h).
#include "indexing/poppler_libzip_parsers.h"

extern "C" __attribute__((visibility("default"))) const morvex::DocumentParserFunctions* morvex_document_parsers() {
  return morvex::poppler_libzip_parsers();
}
