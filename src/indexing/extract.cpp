#include "indexing/extract.h"

#include <sys/stat.h>

#include <cerrno>

#include "indexing/extract_worker.h"
#include "indexing/text_util.h"

namespace morvex {
namespace fs = std::filesystem;

namespace {

enum class Kind { kPlain, kPdf, kDocx, kLegacyDoc, kImage, kVideo, kOther };

Kind kind_for_key(const std::string& key) {
  static const char* const kPlain[] = {
      "c",   "h",   "md",  "ts",  "js",  "py",   "rs",   "go",   "sh",   "rb",   "kt",
      "cs",  "txt", "csv", "tsx", "jsx", "css",  "xml",  "yml",  "sql",  "cpp",  "hpp",
      "json", "html", "yaml", "toml", "java", "swift"};
  for (const char* k : kPlain)
    if (key == k) return Kind::kPlain;
  if (key == "pdf") return Kind::kPdf;
  if (key == "docx") return Kind::kDocx;
  if (key == "doc") return Kind::kLegacyDoc;
  if (key == "png" || key == "jpg" || key == "gif" || key == "jpeg" || key == "webp") return Kind::kImage;
  if (key == "mp4" || key == "mov" || key == "mkv" || key == "webm") return Kind::kVideo;
  return Kind::kOther;
}

// The extension's raw bytes, Rust-path style: none without a "." or when the
// only "." starts the name.
std::optional<std::string> raw_extension(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string display_name(const fs::path& path, const char* fallback) {
  auto name = file_name_of(path);
  if (name && is_valid_utf8(*name)) return *name;
  return fallback;
}

std::string title_source(const fs::path& path, const char* fallback) {
  auto stem = file_stem_of(path);
  if (stem && is_valid_utf8(*stem)) return *stem;
  return display_name(path, fallback);
}

}  // namespace

std::optional<std::string> file_name_of(const fs::path& path) {
  std::string s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    if (last == "." && slash != std::string::npos && slash > 0) {
      s.resize(slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
  }
}

std::optional<std::string> file_stem_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension_key(const fs::path& path) {
  auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  if (!is_valid_utf8(*ext)) return std::string();
  return unicode_lowercase(*ext);
}

std::optional<std::string> mime_for_path(const fs::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  std::string key = unicode_lowercase(*ext);
  if (key == "md") return "text/markdown";
  if (key == "txt") return "text/plain";
  if (key == "pdf") return "application/pdf";
  if (key == "png") return "image/png";
  if (key == "jpg" || key == "jpeg") return "image/jpeg";
  if (key == "mp4") return "video/mp4";
  if (key == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  return "application/octet-stream";
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxTextFileBytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return make_error(kInvalidUtf8Text);
  return bytes;
}

std::string title_words(std::string_view stem) {
  std::string out(stem);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  return out;
}

namespace {

// The size is checked here too, so an oversized document costs no helper
// round trip.
Result<std::string> document_text(ExtractJob job, const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  if (static_cast<uint64_t>(file->st.st_size) > kMaxDocumentFileBytes)
    return make_error(too_large_text(kMaxDocumentFileBytes));
  return run_extract_job(job, file->fd.get());
}

}  // namespace

Result<std::string> extract_pdf_text(const fs::path& path) { return document_text(ExtractJob::kPdf, path); }

Result<std::string> docx_text(const fs::path& path) { return document_text(ExtractJob::kDocx, path); }

Result<std::string> image_metadata_text(const fs::path& path) {
  std::string name = display_name(path, "image");
  std::string words = title_words(title_source(path, "image"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  return "Image file: " + name + "\nTitle words: " + words + "\nSize: " + std::to_string(st.st_size) +
         " bytes\nLocal desktop indexes filename and metadata for search. Richer vision captions need "
         "Pro cloud or a future on-device vision model.";
}

std::string video_metadata_text(const fs::path& path) {
  std::string name = display_name(path, "video");
  std::string words = title_words(title_source(path, "video"));
  return "Video file: " + name + "\nTitle words: " + words +
         "\nLocal desktop indexes the filename for search. Full transcripts (Whisper) ship in a later "
         "build or via Pro cloud processing.";
}

Result<std::string> extract_text(const fs::path& path) {
  std::string key = extension_key(path).value_or("");
  switch (kind_for_key(key)) {
    case Kind::kPlain:
      return read_utf8_file(path);
    case Kind::kPdf:
      return extract_pdf_text(path);
    case Kind::kDocx:
      return docx_text(path);
    case Kind::kLegacyDoc:
      return make_error(kLegacyDocText);
    case Kind::kImage:
      return image_metadata_text(path);
    case Kind::kVideo:
      return video_metadata_text(path);
    case Kind::kOther:
      break;
  }
  auto text = read_utf8_file(path);
  if (!text) {
    if (text.error().starts_with("File is too large")) return text;
    return make_error("Unsupported file type: " + key);
  }
  return text;
}

}  // namespace morvex
