#include "cloud/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "cloud/api_client.h"
#include "db/db.h"
#include "platform/new_file.h"
#include "util/http_status.h"
#include "util/json_nesting.h"
#include "util/os_error.h"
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

namespace {

constexpr std::string_view kStubExtension = ".md";
// What a numbered form adds to the stem: "-" and up to four digits.
constexpr size_t kNumberBytes = 5;
// What the last-resort name adds: "-" and a hyphenated UUID.
constexpr size_t kUuidBytes = 37;

// `text` cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string cloud_stub_name(std::string_view title, size_t max_name_bytes) {
  std::string stem;
  stem.reserve(title.size());
  for (size_t i = 0; i < title.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    bool c1_control = c == 0xC2 && i + 1 < title.size() &&
                      static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(title[i + 1]) <= 0x9F;
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      stem.push_back('_');
    } else if (c1_control) {
      stem.push_back('_');
      ++i;
    } else {
      stem.push_back(static_cast<char>(c));
    }
  }
  const size_t room = max_name_bytes > kStubExtension.size() + kNumberBytes
                          ? max_name_bytes - kStubExtension.size() - kNumberBytes
                          : 1;
  std::string name(cut_at_character(stem, room));
  name += kStubExtension;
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

namespace fs = std::filesystem;

// The longest file name the vault's file system takes, within the usual
// 255 bytes so the stubs can move to other systems.
size_t name_limit(const fs::path& vault) {
  long max = ::pathconf(vault.c_str(), _PC_NAME_MAX);
  return max >= 16 && static_cast<size_t>(max) < kMaxStubNameBytes ? static_cast<size_t>(max) : kMaxStubNameBytes;
}

// The content of `path` when it is a regular file (not a link) of `size`
// bytes.
std::optional<std::string> read_regular_file(const fs::path& path, size_t size) {
  // Non-blocking: a pipe by that name must not hold the pull in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == size;
  std::string text(ok ? size : 0, '\0');
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// One stub name and its numbered forms (name, stem-1.md, ...), which are
// looked at once per pull, in the order unique_vault_path takes them.
struct NameFamily {
  int next = 0;                             // the first number not known to be taken
  bool next_free = false;                   // whether `next` was looked at and found free
  std::unordered_set<std::string> earlier;  // contents of earlier stubs below `next`
  std::unordered_set<size_t> sizes;         // sizes of this pull's stubs of the name
};

class StubWriter {
 public:
  StubWriter(const fs::path& vault, size_t name_limit, StubsOutcome& outcome)
      : vault_(vault), name_limit_(name_limit), outcome_(outcome) {}

  NameFamily& family(const std::string& name) { return families_[name]; }

  void write(const std::string& name, const std::string& content) {
    NameFamily& f = families_[name];
    advance(name, f);
    // A stub an earlier pull left: stubs of this pull do not count, so two
    // equal documents still give two stubs.
    if (f.earlier.count(content) != 0) {
      ++outcome_.already_there;
      return;
    }
    for (;;) {
      const fs::path destination = f.next <= kMaxVaultNameNumber ? numbered_vault_path(vault_, name, f.next)
                                                                 : last_resort_path(name);
      Status written = write_new_file(destination, content);
      if (written) {
        written_now_.insert(destination.native());
        ++outcome_.written;
        if (f.next <= kMaxVaultNameNumber) take(f);
        return;
      }
      // Taken since it was looked at (or its metadata could not be read).
      if (f.next <= kMaxVaultNameNumber && written.error() == os_error_text(EEXIST)) {
        take(f);
        advance(name, f);
        continue;
      }
      outcome_.failures.push_back(StubFailure{name, written.error()});
      return;
    }
  }

 private:
  // Moves `next` past the taken names, keeping the contents of the earlier
  // stubs among them. A name whose metadata cannot be read counts as free,
  // as in unique_vault_path.
  void advance(const std::string& name, NameFamily& f) {
    while (!f.next_free && f.next <= kMaxVaultNameNumber) {
      const fs::path candidate = numbered_vault_path(vault_, name, f.next);
      ++outcome_.names_looked_up;
      struct stat info {};
      if (::lstat(candidate.c_str(), &info) != 0) {
        f.next_free = true;
        return;
      }
      if (S_ISREG(info.st_mode) && f.sizes.count(static_cast<size_t>(info.st_size)) != 0 &&
          written_now_.count(candidate.native()) == 0) {
        if (auto text = read_regular_file(candidate, static_cast<size_t>(info.st_size))) {
          f.earlier.insert(std::move(*text));
        }
      }
      ++f.next;
    }
  }

  static void take(NameFamily& f) {
    ++f.next;
    f.next_free = false;
  }

  // Every numbered name is taken: stem, "-", a new UUID and the extension,
  // the stem cut so the name still fits.
  fs::path last_resort_path(const std::string& name) const {
    std::string_view stem(name);
    if (stem.size() > kStubExtension.size() && stem.ends_with(kStubExtension)) {
      stem.remove_suffix(kStubExtension.size());
    }
    const size_t tail = kUuidBytes + kStubExtension.size();
    const size_t room = name_limit_ > tail ? name_limit_ - tail : 1;
    return vault_ / (std::string(cut_at_character(stem, room)) + "-" + new_uuid_v4() + std::string(kStubExtension));
  }

  const fs::path& vault_;
  const size_t name_limit_;
  StubsOutcome& outcome_;
  std::unordered_map<std::string, NameFamily> families_;
  std::unordered_set<std::string> written_now_;
};

}  // namespace

StubsOutcome write_cloud_stubs(const std::filesystem::path& vault, const std::vector<PulledDocument>& documents) {
  StubsOutcome outcome;
  const size_t limit = name_limit(vault);
  std::vector<std::pair<std::string, std::string>> stubs;
  stubs.reserve(documents.size());
  StubWriter writer(vault, limit, outcome);
  for (const auto& doc : documents) {
    stubs.emplace_back(cloud_stub_name(doc.title, limit), cloud_stub_content(doc.title, doc.id));
    // Only files of a size some stub of the name has can be earlier stubs.
    writer.family(stubs.back().first).sizes.insert(stubs.back().second.size());
  }
  for (const auto& [name, content] : stubs) writer.write(name, content);
  return outcome;
}

}  // namespace morvex
