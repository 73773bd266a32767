// The account state of the desktop process: the signed-in user's session,
// the maker's API base and the state value of a browser sign-in under way.
//
// The session persists in the platform credential store (service
// "io.morvex.desktop", account "session"); a plain-text copy that earlier
// versions kept in the meta.db setting `session_json` is moved there once at
// start-up and emptied. When the store cannot be reached or refuses the
// entry, the session lives for this process only. Nothing here ever logs or
// returns a token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/credential_store.h"
#include "util/result.h"

namespace morvex {

inline constexpr const char* kSessionCredentialService = "io.morvex.desktop";
inline constexpr const char* kSessionCredentialAccount = "session";
// The maker's web origin, used when neither environment key is set.
inline constexpr const char* kDefaultApiBase = "https://morvex.io";

struct Session {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> email;
  std::optional<std::int64_t> expires_at;  // Unix seconds; never compared with the clock
  std::optional<std::string> user_id;

  bool operator==(const Session&) const = default;
};

// The answer of get_session.
struct SessionStatus {
  std::optional<std::string> email;
  bool logged_in = false;
  std::optional<std::string> user_id;
};

// Shared by reference count (AppState.auth, CloudSync.auth). The two locks
// guard one field each and are never held together, nor across I/O: copy
// out with read_session()/read_pending_state() and work on the copy.
struct AuthState {
  std::string api_base;   // fixed at start-up; "/path" is appended verbatim
  DbPtr meta_db;          // every setting used here lives in meta.db
  std::shared_ptr<CredentialStore> credentials;

  mutable std::shared_mutex session_lock;  // guards session
  Session session;                         // empty while nobody is signed in

  mutable std::shared_mutex pending_lock;    // guards pending_state
  std::optional<std::string> pending_state;  // browser sign-in under way
};

using AuthStatePtr = std::shared_ptr<AuthState>;

// Restores the session (credential store, then the legacy `session_json`,
// then the user id from the token's subject), the pending state from
// `desktop_auth_state`, and the API base from the environment. Never fails.
AuthStatePtr build_auth_state(DbPtr meta_db);
AuthStatePtr build_auth_state(DbPtr meta_db, std::shared_ptr<CredentialStore> credentials);
// The same in two steps, for a caller that must not wait on the credential
// store: the state with no session yet (pending state and API base only,
// the store not touched), then restore_session, which may wait on the
// store for as long as it asks the user to unlock it.
AuthStatePtr new_auth_state(DbPtr meta_db, std::shared_ptr<CredentialStore> credentials);
void restore_session(AuthState& auth);

// Copies taken under the read lock.
Session read_session(const AuthState& auth);
std::optional<std::string> read_pending_state(const AuthState& auth);

// Credential store, then `active_user_id` when the session names a user,
// then the in-memory session. Store errors are ignored.
void store_session(AuthState& auth, Session session);
// Deletes the credential, empties `session_json` and `active_user_id`, and
// drops the session and the pending state from memory.
void clear_session(AuthState& auth);
void set_pending_state(AuthState& auth, const std::string& state);
void clear_pending_state(AuthState& auth);
SessionStatus session_status(const AuthState& auth);

std::optional<Session> load_session_credential(CredentialStore& store);
Status save_session_credential(CredentialStore& store, const Session& session);
// A missing entry counts as success.
Status delete_session_credential(CredentialStore& store);

// The "sub" claim of a JSON Web Token, signature not checked.
std::optional<std::string> jwt_subject(std::string_view access_token);

// Compact JSON with all five keys in declared order, absent fields as null.
std::string write_session_json(const Session& session);
// Accepts an object (unknown keys skipped, a repeated key fails) or an array
// of exactly five values in declared order.
Result<Session> parse_session(std::string_view text);

std::string write_session_status(const SessionStatus& status);

// MORVEX_API_URL, then VITE_MORVEX_API_URL (set and valid UTF-8, empty
// included), then kDefaultApiBase.
std::string api_base_from_env();

}  // namespace morvex
