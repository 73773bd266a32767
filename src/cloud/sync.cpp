#include "cloud/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "cloud/api_client.h"
#include "db/db.h"
#include "platform/new_file.h"
#include "util/http_status.h"
#include "util/json_nesting.h"
#include "util/vault_files.h"

namespace morvex {
namespace {

constexpr const char* kPullCursorKey = "cloud_pull_cursor";

std::optional<std::string> access_token(const AuthState& auth) { return read_session(auth).access_token; }

}  // namespace

void set_cloud_db(CloudSync& cloud, DbPtr db) {
  DbPtr old;
  {
    std::unique_lock lock(cloud.db_lock);
    old = std::exchange(cloud.db, std::move(db));
  }
  // `old` is released here, outside the lock.
}

Status cloud_sync_now(CloudSync& cloud) {
  AuthState& auth = *cloud.auth;
  auto token = access_token(auth);
  if (!token) return make_error("Not signed in");
  auto registered = register_device(auth.api_base, *token, cloud.device_id);
  if (!registered.ok()) return std::move(registered).take_error();
  if (!registered->success()) return make_error("Device register failed: " + status_text(registered->status));

  DbPtr db = cloud.current_db();
  auto rows = list_file_rows(*db);
  if (!rows.ok()) return std::move(rows).take_error();
  SyncRequest request{cloud.device_id, map_sync_files(*rows), std::nullopt};

  // A sign-out while the device was being registered ends the push.
  token = access_token(auth);
  if (!token) return make_error("Not signed in");
  auto pushed = push_file_list(auth.api_base, *token, write_sync_request(request));
  if (!pushed.ok()) return std::move(pushed).take_error();
  if (!pushed->success()) return make_error("Sync push failed: " + status_text(pushed->status));
  return {};
}

Result<uint64_t> cloud_pull_now(CloudSync& cloud, const std::optional<std::filesystem::path>& vault_root,
                                const std::function<void(const std::filesystem::path&)>& queue_folder) {
  if (!vault_root) return make_error("Choose a vault folder first");
  DbPtr db = cloud.current_db();
  auto stored = get_setting(*db, kPullCursorKey);
  std::string since = stored.ok() && stored->has_value() ? **stored : std::string();

  AuthState& auth = *cloud.auth;
  auto token = access_token(auth);
  if (!token) return make_error("Not signed in");
  auto pulled = pull_documents(auth.api_base, *token, cloud.device_id, since);
  if (!pulled.ok()) return std::move(pulled).take_error();
  // An error reply (an expired token, say) may still carry a cursor.
  if (!pulled->success()) return make_error("Sync pull failed: " + status_text(pulled->status));
  if (pulled->body_error) return make_error(*pulled->body_error);
  auto reply = read_pull_reply(pulled->body);
  if (!reply.ok()) return std::move(reply).take_error();

  StubsOutcome stubs = write_cloud_stubs(*vault_root, reply->documents);
  if (stubs.failures.empty() && reply->cursor) (void)set_setting(*db, kPullCursorKey, *reply->cursor);
  if (queue_folder && (stubs.failures.empty() || stubs.written > 0)) queue_folder(*vault_root);
  if (!stubs.failures.empty()) {
    const StubFailure& first = stubs.failures.front();
    return make_error("Could not write " + std::to_string(stubs.failures.size()) + " of " +
                      std::to_string(reply->documents.size()) + " pulled documents (" + first.name + ": " +
                      first.error + "); the next pull tries them again");
  }
  return static_cast<uint64_t>(stubs.written);
}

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
  if (!json_nesting_within(body)) return make_error(kJsonTooDeepText);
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

namespace {

// Whether `path` is a regular file (not a link) holding exactly `content`.
bool file_holds(const std::filesystem::path& path, std::string_view content) {
  // Non-blocking: a pipe by that name must not hold the pull in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<uint64_t>(info.st_size) == content.size();
  std::string text(same ? content.size() : 0, '\0');
  size_t done = 0;
  while (same && done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) same = false;
    else done += static_cast<size_t>(n);
  }
  ::close(fd);
  return same && text == content;
}

// A stub an earlier pull left: the names are tried in the order that
// unique_vault_path takes them, up to the first free one. Stubs of this
// pull do not count, so two equal documents still give two stubs.
bool earlier_stub_exists(const std::filesystem::path& vault, const std::string& name, std::string_view content,
                         const std::set<std::filesystem::path>& written_now) {
  for (int i = 0; i <= kMaxVaultNameNumber; ++i) {
    auto candidate = numbered_vault_path(vault, name, i);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return false;
    if (written_now.count(candidate) == 0 && file_holds(candidate, content)) return true;
  }
  return false;
}

}  // namespace

StubsOutcome write_cloud_stubs(const std::filesystem::path& vault, const std::vector<PulledDocument>& documents) {
  StubsOutcome outcome;
  std::set<std::filesystem::path> written_now;
  for (const auto& doc : documents) {
    const std::string name = cloud_stub_name(doc.title);
    const std::string content = cloud_stub_content(doc.title, doc.id);
    if (earlier_stub_exists(vault, name, content, written_now)) {
      ++outcome.already_there;
      continue;
    }
    auto destination = unique_vault_path(vault, name);
    if (Status written = write_new_file(destination, content); !written) {
      outcome.failures.push_back(StubFailure{name, written.error()});
      continue;
    }
    written_now.insert(destination);
    ++outcome.written;
  }
  return outcome;
}

}  // namespace morvex
