#include "mcp/server.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "db/files.h"
#include "db/search.h"
#include "indexing/semantic_store.h"
#include "util/json_nesting.h"
#include "util/utf8_text.h"

namespace morvex {

namespace {

using json = nlohmann::json;  // std::map members: written sorted by key bytes

constexpr size_t kSearchLimit = 5;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string text_argument(const json& args, const char* key) {
  const json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Integers written without fraction or exponent within the signed 64-bit
// range count; everything else reads as 0.
int64_t chunk_index_argument(const json& args) {
  const json* v = member(args, "chunk_index");
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

json tool_text(const std::string& text) {
  return json{{"content", json::array({json{{"text", text}, {"type", "text"}}})}};
}

// The first three lines, joined with one blank.
std::string first_lines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (int line = 0; line < 3 && pos < text.size(); ++line) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t stop = end;
    if (nl != std::string::npos && stop > pos && text[stop - 1] == '\r') --stop;
    if (line) out += ' ';
    out.append(text, pos, stop - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

json initialize_result() {
  return json{{"capabilities", json{{"tools", json::object()}}},
              {"protocolVersion", "2024-11-05"},
              {"serverInfo", json{{"name", "morvex-desktop"}, {"version", "0.1.3"}}}};
}

json tool_descriptor(const char* name, const char* description, bool section_arguments) {
  json schema{{"type", "object"}};
  if (std::string_view(name) == "list_files") {
    schema["properties"] = json::object();
  } else if (!section_arguments) {
    schema["properties"] = json{{"query", json{{"type", "string"}}}};
    schema["required"] = json::array({"query"});
  } else {
    schema["properties"] = json{{"chunk_index", json{{"type", "number"}}}, {"file_id", json{{"type", "string"}}}};
    schema["required"] = json::array({"file_id", "chunk_index"});
  }
  return json{{"description", description}, {"inputSchema", schema}, {"name", name}};
}

json tools_list_result() {
  return json{{"tools", json::array({
                            tool_descriptor("list_files", "List indexed vault files", false),
                            tool_descriptor("search_vault", "Semantic search local vault", false),
                            tool_descriptor("get_file_section", "Get chunk by file id and index", true),
                            tool_descriptor("summarize_section", "Short extractive summary of a chunk", true),
                        })}};
}

json call_tool(Db& db, const std::string& name, const json& args) {
  if (name == "list_files") {
    auto rows = list_file_rows(db);
    if (!rows) return mcp_tool_error(rows.error());
    return tool_text(write_file_records(*rows));
  }
  if (name == "search_vault") {
    // Without a query a search would answer chunks that match nothing.
    const json* query = member(args, "query");
    if (!query) return mcp_tool_error("missing required argument: query");
    if (!query->is_string()) return mcp_tool_error("argument query must be a string");
    auto hits = semantic_search(db, query->get<std::string>(), kSearchLimit);
    if (!hits) return mcp_tool_error(hits.error());
    return tool_text(write_search_hits(*hits));
  }
  if (name == "get_file_section" || name == "summarize_section") {
    auto hit = find_chunk(db, text_argument(args, "file_id"), chunk_index_argument(args));
    if (!hit) return mcp_tool_error(hit.error());
    // An error, so that a client can tell it from a chunk reading "Not found".
    if (!hit->has_value()) return mcp_tool_error("Not found");
    const std::string& text = (*hit)->content;
    return tool_text(name == "summarize_section" ? first_lines(text) : text);
  }
  return mcp_tool_error("unknown tool");
}

json tools_call_result(Db& db, const json& request) {
  const json* params = member(request, "params");
  if (!params) return mcp_tool_error("missing params");
  const json* name = member(*params, "name");
  const json* args = member(*params, "arguments");
  return call_tool(db, name && name->is_string() ? name->get<std::string>() : std::string(),
                   args ? *args : json::object());
}

}  // namespace

json mcp_tool_error(const std::string& message) {
  json result = tool_text(message);
  result["isError"] = true;
  return result;
}

std::optional<std::string> handle_mcp_line(Db& db, std::string_view line) {
  // The JSON reader takes a NUL byte for the end of its input and would
  // accept what stands before it; JSON allows no NUL anywhere.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  if (!json_nesting_within(line)) return std::nullopt;
  json request = json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded()) return std::nullopt;

  const json* id = member(request, "id");
  const json* method_member = member(request, "method");
  std::string method = method_member && method_member->is_string() ? method_member->get<std::string>() : "";

  std::optional<json> result;
  if (method == "initialize") result = initialize_result();
  else if (method == "tools/list") result = tools_list_result();
  else if (method == "tools/call") result = tools_call_result(db, request);
  else if (method == "ping") result = json::object();

  if (request.is_object() && !id) return std::nullopt;  // a notification

  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":";
  reply += id ? dump(*id) : "null";
  if (result) {
    reply += ",\"result\":";
    reply += dump(*result);
  } else {
    reply += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}";
  }
  reply += '}';
  return reply;
}

void run_mcp_server(DbPtr db, std::FILE* in, std::FILE* out) {
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t n = getline(&buffer, &capacity, in);
    if (n < 0) break;  // end of input or a failed read
    std::string_view line(buffer, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // Bytes that are not UTF-8 make the line invalid, like any line that is
    // not JSON: passed over, and the server goes on serving.
    if (!is_valid_utf8(line)) continue;
    auto reply = handle_mcp_line(*db, line);
    if (!reply) continue;
    reply->push_back('\n');
    // A failed write is passed over: the next reply is tried as usual.
    std::fwrite(reply->data(), 1, reply->size(), out);
    std::fflush(out);
    std::clearerr(out);
  }
  std::free(buffer);
}

void run_mcp_server(DbPtr db) { run_mcp_server(std::move(db), stdin, stdout); }

}  // namespace morvex
