// The outside document parsers (Poppler for PDF, libzip for DOCX), run in
// the calling process on a file already opened by open_regular_file. The
// extraction helper process runs them for the indexer; extract.cpp falls
// back to them here when no helper can be started.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace morvex {

Result<std::string> pdf_text_of_file(int fd);
Result<std::string> docx_text_of_file(int fd);

// Steps of the two parsers, exposed for tests.
std::string clean_pdf_lines(std::string_view text);
std::string strip_docx_markup(std::string_view xml);

inline constexpr const char* kPdfNoTextText =
    "No extractable text in this PDF (it may be a scan). OCR comes in a later desktop release.";
inline constexpr const char* kDocxMissingText = "DOCX missing word/document.xml";
inline constexpr const char* kDocxNoTextText = "No text found in Word document";

}  // namespace morvex
