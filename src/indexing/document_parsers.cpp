#include "indexing/document_parsers.h"

#include <utf8proc.h>

#include "indexing/text_util.h"
#include "platform/side_module.h"

#ifndef MORVEX_DOCUMENTS_MODULE_NAME
#define MORVEX_DOCUMENTS_MODULE_NAME "morvex-desktop-documents.so"
#endif

namespace morvex {

namespace {

SideModuleTable<DocumentParserFunctions>& documents_module() {
  static SideModuleTable<DocumentParserFunctions> module(MORVEX_DOCUMENTS_MODULE_NAME, kDocumentParsersEntry);
  return module;
}

Result<const DocumentParserFunctions*> parsers() { return documents_module().get(); }

}  // namespace

void use_linked_document_parsers(const DocumentParserFunctions* functions) { documents_module().use_linked(functions); }

std::string clean_pdf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string strip_docx_markup(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 4);
  bool in_tag = false;
  bool after_separator = true;
  size_t pos = 0;
  while (pos < xml.size()) {
    char32_t c = static_cast<unsigned char>(xml[pos]);
    size_t n = 1;
    if (c >= 0x80) {
      utf8proc_int32_t cp = 0;
      auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(xml.data() + pos),
                                  static_cast<utf8proc_ssize_t>(xml.size() - pos), &cp);
      if (len > 0) {
        c = static_cast<char32_t>(cp);
        n = static_cast<size_t>(len);
      }
    }
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      if (!after_separator) {
        out.push_back('\n');
        after_separator = true;
      }
    } else if (in_tag) {
      // markup
    } else if (is_white_space(c)) {
      if (!after_separator) {
        out.push_back(' ');
        after_separator = true;
      }
    } else {
      out.append(xml.substr(pos, n));
      after_separator = false;
    }
    pos += n;
  }
  return out;
}

Result<std::string> pdf_text_of_file(int fd) {
  auto functions = parsers();
  if (!functions) return make_error("Could not read PDF: " + functions.error());
  return (*functions)->pdf_text(fd);
}

Result<std::string> docx_text_of_file(int fd) {
  auto functions = parsers();
  if (!functions) return make_error("Could not read DOCX: " + functions.error());
  return (*functions)->docx_text(fd);
}

}  // namespace morvex
