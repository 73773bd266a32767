// Text extraction by file extension, and the MIME type of a path. Every
// failure is a message written for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "indexing/document_parsers.h"
#include "indexing/file_read.h"
#include "util/result.h"

namespace morvex {

Result<std::string> extract_text(const std::filesystem::path& path);
std::optional<std::string> mime_for_path(const std::filesystem::path& path);

// The pieces of the dispatch, exposed for the helper process and tests.

// Lowercased extension; nothing when the name has none, "" when it ends in
// "." or the extension is not valid UTF-8.
std::optional<std::string> extension_key(const std::filesystem::path& path);
// The last path component, or nothing (root, "..").
std::optional<std::string> file_name_of(const std::filesystem::path& path);
// The name up to its last "." (the whole name without one, or when the only
// "." is the first character).
std::optional<std::string> file_stem_of(const std::filesystem::path& path);

std::string title_words(std::string_view stem);

// PDF and DOCX go through a helper process (see extract_worker.h).
Result<std::string> extract_pdf_text(const std::filesystem::path& path);
Result<std::string> docx_text(const std::filesystem::path& path);
Result<std::string> image_metadata_text(const std::filesystem::path& path);
std::string video_metadata_text(const std::filesystem::path& path);

// Reads the whole file (at most kMaxTextFileBytes); it must be valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

inline constexpr const char* kLegacyDocText =
    "Legacy .doc is not supported locally \xE2\x80\x94 save as .docx or PDF, then add again.";

}  // namespace morvex
