// Pushing the vault's file list to the maker's cloud and pulling document
// stubs from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_sync.h"
#include "db/files.h"
#include "util/result.h"

namespace morvex {

struct SyncFile {
  std::string local_id;
  std::string path;
  std::optional<std::string> checksum;  // never computed: always null
  uint64_t size_bytes = 0;
};

struct SyncRequest {
  std::string device_id;
  std::vector<SyncFile> files;
  std::optional<std::string> cursor;  // always null
};

std::vector<SyncFile> map_sync_files(const std::vector<FileRecord>& rows);
// Keys in declared order: device_id, files (local_id, path, checksum,
// size_bytes), cursor.
std::string write_sync_request(const SyncRequest& request);

struct PulledDocument {
  std::string id;     // "doc" when the reply has no string id
  std::string title;  // "Untitled" when the reply has no string title
};

struct PullReply {
  std::vector<PulledDocument> documents;
  std::optional<std::string> cursor;  // only a string cursor counts
};

// Fails with the JSON reader's text when the body is not JSON.
Result<PullReply> read_pull_reply(std::string_view body);

// "<title>.md" with every character that could leave the vault folder or
// break the name (separators, ':', control characters) replaced by "_".
// A long title is cut at a character boundary so that the name and its
// numbered forms (stem-9999.md) stay within `max_name_bytes`.
inline constexpr size_t kMaxStubNameBytes = 255;
std::string cloud_stub_name(std::string_view title, size_t max_name_bytes = kMaxStubNameBytes);
std::string cloud_stub_content(std::string_view title, std::string_view id);

struct StubFailure {
  std::string name;   // the stub's file name
  std::string error;  // the file system's text
};

struct StubsOutcome {
  size_t written = 0;
  size_t already_there = 0;  // left by an earlier pull whose cursor was kept
  std::vector<StubFailure> failures;
  size_t names_looked_up = 0;  // folder entries looked at to find free names
};

// Writes one stub per document into `vault` under a free name. A document
// whose stub an earlier pull already wrote (a file under its name or a
// numbered form of it, with the same content) is not written again, so a
// pull repeated after a failure adds no copies. A stub that cannot be
// written is reported and the others go on. Each name is looked at once per
// call, however many documents share a title.
StubsOutcome write_cloud_stubs(const std::filesystem::path& vault, const std::vector<PulledDocument>& documents);

// Registers this device and pushes every files row of the cloud context's
// database. Failures: "Not signed in", the HTTP client's text, "Device
// register failed: {}", the database's text, "Sync push failed: {}".
Status cloud_sync_now(CloudSync& cloud);

// Pulls the documents changed since the stored cursor into `vault_root` as
// stubs, then hands the folder to `queue_folder` (the indexer's walk).
// The new cursor is stored only when every document's stub exists, so a
// document whose stub could not be written is pulled again next time.
// Answers the number of stubs written. Failures: "Choose a vault folder
// first", "Not signed in", the HTTP client's text, "Sync pull failed: {}"
// with a status outside 200 to 299 (nothing written or stored), the JSON
// reader's text, and the stubs that could not be written.
Result<uint64_t> cloud_pull_now(CloudSync& cloud, const std::optional<std::filesystem::path>& vault_root,
                                const std::function<void(const std::filesystem::path&)>& queue_folder);

}  // namespace morvex
