// The outside document parsers (Poppler for PDF, libzip for DOCX), run in
// the calling process on a file already opened by open_regular_file. The
// extraction helper process runs them for the indexer; extract.cpp falls
// back to them here when no helper can be started.
//
// Poppler and libzip live in a module beside the executable, loaded by the
// first document parsed, so the MCP mode and a helper that reads only text
// files never load them. A program with the parsers linked in (the desktop
// module, tests) uses those instead.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace morvex {

Result<std::string> pdf_text_of_file(int fd);
Result<std::string> docx_text_of_file(int fd);

struct DocumentParserFunctions {
  Result<std::string> (*pdf_text)(int fd);
  Result<std::string> (*docx_text)(int fd);
};

// The module's one entry point: extern "C" const DocumentParserFunctions* ().
inline constexpr const char* kDocumentParsersEntry = "morvex_document_parsers";

// Called by the parsers when they are linked into the program; the module
// is then never loaded.
void use_linked_document_parsers(const DocumentParserFunctions* functions);

// Steps of the two parsers, exposed for tests.
std::string clean_pdf_lines(std::string_view text);
std::string strip_docx_markup(std::string_view xml);

inline constexpr const char* kPdfNoTextText =
    "No extractable text in this PDF (it may be a scan). OCR comes in a later desktop release.";
inline constexpr const char* kDocxMissingText = "DOCX missing word/document.xml";
inline constexpr const char* kDocxNoTextText = "No text found in Word document";

}  // namespace morvex
