// The parsers the documents module carries.
#pragma once

#include "indexing/document_parsers.h"

namespace morvex {

const DocumentParserFunctions* poppler_libzip_parsers();

}  // namespace morvex
