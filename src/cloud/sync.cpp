#include "cloud/sync.h"

#include <nlohmann/json.hpp>

#include "cloud/api_client.h"
#include "platform/new_file.h"
#include "util/vault_files.h"

namespace morvex {

std::vector<SyncFile> map_sync_files(const std::vector<FileRecord>& rows) {
  std::vector<SyncFile> files;
  files.reserve(rows.size());
  for (const auto& row : rows) {
    files.push_back(SyncFile{row.id, row.path, std::nullopt,
                             static_cast<uint64_t>(row.size_bytes < 0 ? 0 : row.size_bytes)});
  }
  return files;
}

std::string write_sync_request(const SyncRequest& request) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : request.files) {
    nlohmann::ordered_json item;
    item["local_id"] = f.local_id;
    item["path"] = f.path;
    item["checksum"] = f.checksum ? nlohmann::ordered_json(*f.checksum) : nlohmann::ordered_json(nullptr);
    item["size_bytes"] = f.size_bytes;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["device_id"] = request.device_id;
  body["files"] = std::move(files);
  body["cursor"] = request.cursor ? nlohmann::ordered_json(*request.cursor) : nlohmann::ordered_json(nullptr);
  return body.dump();
}

Result<PullReply> read_pull_reply(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return make_error(json_error_text(e));
  }
  PullReply reply;
  if (!value.is_object()) return reply;
  if (auto docs = value.find("documents"); docs != value.end() && docs->is_array()) {
    for (const auto& doc : *docs) {
      PulledDocument d{"doc", "Untitled"};
      if (doc.is_object()) {
        if (auto id = doc.find("id"); id != doc.end() && id->is_string()) d.id = id->get<std::string>();
        if (auto title = doc.find("title"); title != doc.end() && title->is_string()) d.title = title->get<std::string>();
      }
      reply.documents.push_back(std::move(d));
    }
  }
  if (auto cursor = value.find("cursor"); cursor != value.end() && cursor->is_string()) {
    reply.cursor = cursor->get<std::string>();
  }
  return reply;
}

std::string cloud_stub_name(std::string_view title) {
  std::string name;
  name.reserve(title.size() + 3);
  for (size_t i = 0; i < title.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    bool c1_control = c == 0xC2 && i + 1 < title.size() &&
                      static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(title[i + 1]) <= 0x9F;
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      name.push_back('_');
    } else if (c1_control) {
      name.push_back('_');
      ++i;
    } else {
      name.push_back(static_cast<char>(c));
    }
  }
  name += ".md";
  return name;
}

std::string cloud_stub_content(std::string_view title, std::string_view id) {
  std::string content = "# ";
  content.append(title);
  content.append("\n\nCloud document id: ");
  content.append(id);
  content.append("\n\n_(Pulled metadata stub \xE2\x80\x94 full binary sync coming soon.)_\n");
  return content;
}

size_t write_cloud_stubs(const std::filesystem::path& vault, const std::vector<PulledDocument>& documents) {
  size_t written = 0;
  for (const auto& doc : documents) {
    auto destination = unique_vault_path(vault, cloud_stub_name(doc.title));
    if (write_new_file(destination, cloud_stub_content(doc.title, doc.id)).ok()) ++written;
  }
  return written;
}

}  // namespace morvex
