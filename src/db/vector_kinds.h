// Which kind of vector each file's chunks hold ("model" or "hash"), for
// the semantic search. Recorded in files.vector_kind by the writer that
// knew it; unknown for rows written before the column existed, and for
// every row of a database that lacks the column. Unknown kinds are found
// from the stored vectors themselves, by a classifier the caller gives
// (this layer knows nothing of how vectors are made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/db.h"
#include "util/result.h"

struct sqlite3;

namespace morvex {

// The kind of a file's vectors, judged from its first chunk's stored text
// and vector bytes.
using VectorKindClassifier = std::function<std::string(std::string_view content, std::string_view vector)>;

// What to select for a file's kind: the column, or NULL where it is absent.
std::string vector_kind_expression(sqlite3* conn);

// The files that hold vectors, by kind, as of one data version of the
// database. Files of unknown kind are classified when a classifier is
// given, else counted under the empty kind.
struct VectorKindCensus {
  bool valid = false;
  unsigned data_version = 0;
  bool classified = false;
  // By kind, the files whose chunks a search of that kind scores.
  std::map<std::string, std::unordered_set<std::string>> files;
  // By kind, how many of them hold vectors.
  std::map<std::string, size_t> holding;
  // Kinds found by classification, by the file's first chunk id: chunk ids
  // are never used twice, so a file stored anew is classified anew.
  std::unordered_map<int64_t, std::string> found;

};

// Brings the census up to `data_version` (the caller holds a read
// transaction on the connection). Writes nothing.
Status update_vector_kind_census(sqlite3* conn, VectorKindCensus& census, unsigned data_version,
                                 const VectorKindClassifier* classify);

// The number of files holding vectors of each kind (unknown kinds
// classified), from the census the search keeps with the handle.
Result<std::map<std::string, size_t>> stored_vector_kinds(Db& db, const VectorKindClassifier& classify);

// The files that hold vectors but whose kind is not recorded, in id order
// (none when the database has no kind column).
Result<std::vector<std::string>> files_of_unrecorded_vector_kind(Db& db);

// Classifies the file's vectors and records the kind found, unless a kind
// was recorded meanwhile. Gives the file's kind, or nothing when it holds
// no vector. The classifier runs without the handle's mutex.
Result<std::optional<std::string>> record_vector_kind(Db& db, const std::string& file_id,
                                                      const VectorKindClassifier& classify);

}  // namespace morvex
