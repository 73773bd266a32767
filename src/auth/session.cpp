#include "auth/session.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <set>

#include "util/env.h"
#include "util/json_nesting.h"

namespace morvex {
namespace {

using nlohmann::json;

constexpr const char* kSessionJsonKey = "session_json";
constexpr const char* kActiveUserKey = "active_user_id";
constexpr const char* kPendingStateKey = "desktop_auth_state";

std::string quoted_or_null(const std::optional<std::string>& text) {
  return text ? json(*text).dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}

Error session_type_error(const json& value) {
  return make_error("invalid type: " + std::string(value.type_name()) + ", expected struct Session");
}

Status read_text_field(const json& value, std::optional<std::string>& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return session_type_error(value);
  field = value.get<std::string>();
  return {};
}

Status read_time_field(const json& value, std::optional<std::int64_t>& field) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return make_error("invalid value: integer out of range, expected i64");
    }
    field = static_cast<std::int64_t>(number);
    return {};
  }
  if (value.is_number_integer()) {
    field = value.get<std::int64_t>();
    return {};
  }
  return session_type_error(value);
}

// base64url (RFC 4648, section 5) in canonical form: unpadded, or padded to
// a multiple of four when `padded`; unused trailing bits must be zero.
std::optional<std::string> decode_base64url(std::string_view text, bool padded) {
  size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  }
  std::string_view body = text.substr(0, text.size() - pad);
  const size_t tail = body.size() % 4;
  if (tail == 1) return std::nullopt;
  if (padded && pad != (tail == 0 ? 0 : 4 - tail)) return std::nullopt;

  std::string standard;
  standard.reserve(body.size() + 3);
  int last_value = 0;
  for (char c : body) {
    if (c >= 'A' && c <= 'Z') {
      last_value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      last_value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      last_value = c - '0' + 52;
    } else if (c == '-') {
      last_value = 62;
      c = '+';
    } else if (c == '_') {
      last_value = 63;
      c = '/';
    } else {
      return std::nullopt;
    }
    standard.push_back(c);
  }
  if ((tail == 2 && (last_value & 0x0F) != 0) || (tail == 3 && (last_value & 0x03) != 0)) {
    return std::nullopt;
  }
  const size_t fill = tail == 0 ? 0 : 4 - tail;
  standard.append(fill, '=');

  std::string bytes(standard.size() / 4 * 3, '\0');
  if (!standard.empty()) {
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                 reinterpret_cast<const unsigned char*>(standard.data()),
                                 static_cast<int>(standard.size()));
    if (length < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(length) - fill);  // the decoder counts the fill as zeros
  }
  return bytes;
}

}  // namespace

std::string write_session_json(const Session& session) {
  return "{\"access_token\":" + quoted_or_null(session.access_token) +
         ",\"refresh_token\":" + quoted_or_null(session.refresh_token) +
         ",\"email\":" + quoted_or_null(session.email) +
         ",\"expires_at\":" + (session.expires_at ? std::to_string(*session.expires_at) : "null") +
         ",\"user_id\":" + quoted_or_null(session.user_id) + "}";
}

Result<Session> parse_session(std::string_view text) {
  static const std::set<std::string, std::less<>> kFields = {"access_token", "refresh_token", "email",
                                                             "expires_at", "user_id"};
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  if (!json_nesting_within(text)) return make_error(std::string(kJsonTooDeepText) + ", expected struct Session");
  json value;
  try {
    value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (kFields.count(key) != 0 && !seen.insert(key).second && duplicate.empty()) duplicate = key;
      }
      return true;
    });
  } catch (const json::parse_error& e) {
    // The reader's own text quotes the input, which may hold a token.
    return make_error("invalid JSON at byte " + std::to_string(e.byte) + ", expected struct Session");
  } catch (const json::exception&) {
    return make_error("invalid JSON, expected struct Session");
  }

  Session session;
  if (value.is_object()) {
    if (!duplicate.empty()) return make_error("duplicate field `" + duplicate + "`");
    const auto field = [&](const char* key) -> const json& {
      static const json kNull;
      auto it = value.find(key);
      return it == value.end() ? kNull : *it;
    };
    for (Status s : {read_text_field(field("access_token"), session.access_token),
                     read_text_field(field("refresh_token"), session.refresh_token),
                     read_text_field(field("email"), session.email),
                     read_time_field(field("expires_at"), session.expires_at),
                     read_text_field(field("user_id"), session.user_id)}) {
      if (!s) return std::move(s).take_error();
    }
    return session;
  }
  if (value.is_array()) {
    if (value.size() != 5) {
      return make_error("invalid length " + std::to_string(value.size()) +
                        ", expected struct Session with 5 elements");
    }
    for (Status s : {read_text_field(value[0], session.access_token),
                     read_text_field(value[1], session.refresh_token),
                     read_text_field(value[2], session.email),
                     read_time_field(value[3], session.expires_at),
                     read_text_field(value[4], session.user_id)}) {
      if (!s) return std::move(s).take_error();
    }
    return session;
  }
  return session_type_error(value);
}

std::optional<std::string> jwt_subject(std::string_view access_token) {
  const size_t first = access_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));

  auto bytes = decode_base64url(payload, false);
  if (!bytes) bytes = decode_base64url(payload, true);
  if (!bytes || !json_nesting_within(*bytes)) return std::nullopt;

  const json claims = json::parse(*bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

std::string write_session_status(const SessionStatus& status) {
  return "{\"email\":" + quoted_or_null(status.email) +
         ",\"logged_in\":" + (status.logged_in ? "true" : "false") +
         ",\"user_id\":" + quoted_or_null(status.user_id) + "}";
}

std::string api_base_from_env() {
  if (auto value = env_text("MORVEX_API_URL")) return *value;
  if (auto value = env_text("VITE_MORVEX_API_URL")) return *value;
  return kDefaultApiBase;
}

std::optional<Session> load_session_credential(CredentialStore& store) {
  auto secret = store.read_secret(kSessionCredentialService, kSessionCredentialAccount);
  if (!secret || !*secret) return std::nullopt;
  auto session = parse_session(**secret);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Status save_session_credential(CredentialStore& store, const Session& session) {
  return store.write_secret(kSessionCredentialService, kSessionCredentialAccount,
                            write_session_json(session));
}

Status delete_session_credential(CredentialStore& store) {
  auto removed = store.delete_secret(kSessionCredentialService, kSessionCredentialAccount);
  if (!removed) return std::move(removed).take_error();
  return {};
}

AuthStatePtr build_auth_state(DbPtr meta_db) {
  return build_auth_state(std::move(meta_db), credential_store());
}

AuthStatePtr build_auth_state(DbPtr meta_db, std::shared_ptr<CredentialStore> credentials) {
  AuthStatePtr auth = new_auth_state(std::move(meta_db), std::move(credentials));
  restore_session(*auth);
  return auth;
}

AuthStatePtr new_auth_state(DbPtr meta_db, std::shared_ptr<CredentialStore> credentials) {
  std::optional<std::string> pending;
  if (auto stored = get_setting(*meta_db, kPendingStateKey); stored && *stored && !(*stored)->empty()) {
    pending = std::move(**stored);
  }
  auto auth = std::make_shared<AuthState>();
  auth->api_base = api_base_from_env();
  auth->meta_db = std::move(meta_db);
  auth->credentials = std::move(credentials);
  auth->pending_state = std::move(pending);
  return auth;
}

void restore_session(AuthState& auth) {
  CredentialStore& credentials = *auth.credentials;
  Session session = load_session_credential(credentials).value_or(Session{});

  // Earlier versions kept the session in plain text: move it into the store.
  if (!session.access_token) {
    auto stored = get_setting(*auth.meta_db, kSessionJsonKey);
    if (stored && *stored) {
      auto legacy = parse_session(**stored);
      if (legacy && legacy->access_token) {
        session = std::move(*legacy);
        if (save_session_credential(credentials, session)) {
          // The tokens must not stay behind in the file's free space or log.
          (void)set_setting_scrubbed(*auth.meta_db, kSessionJsonKey, "");
        }
      }
    }
  }

  if (session.access_token && !session.user_id) {
    if (auto subject = jwt_subject(*session.access_token)) {
      session.user_id = std::move(*subject);
      (void)save_session_credential(credentials, session);
    }
  }

  std::unique_lock lock(auth.session_lock);
  auth.session = std::move(session);
}

Session read_session(const AuthState& auth) {
  std::shared_lock lock(auth.session_lock);
  return auth.session;
}

std::optional<std::string> read_pending_state(const AuthState& auth) {
  std::shared_lock lock(auth.pending_lock);
  return auth.pending_state;
}

void store_session(AuthState& auth, Session session) {
  (void)save_session_credential(*auth.credentials, session);
  if (session.user_id) (void)set_setting(*auth.meta_db, kActiveUserKey, *session.user_id);
  std::unique_lock lock(auth.session_lock);
  auth.session = std::move(session);
}

void clear_session(AuthState& auth) {
  (void)delete_session_credential(*auth.credentials);
  (void)set_setting_scrubbed(*auth.meta_db, kSessionJsonKey, "");
  (void)set_setting(*auth.meta_db, kActiveUserKey, "");
  {
    std::unique_lock lock(auth.session_lock);
    auth.session = Session{};
  }
  std::unique_lock lock(auth.pending_lock);
  auth.pending_state.reset();
}

void set_pending_state(AuthState& auth, const std::string& state) {
  {
    std::unique_lock lock(auth.pending_lock);
    auth.pending_state = state;
  }
  (void)set_setting(*auth.meta_db, kPendingStateKey, state);
}

void clear_pending_state(AuthState& auth) {
  {
    std::unique_lock lock(auth.pending_lock);
    auth.pending_state.reset();
  }
  (void)set_setting(*auth.meta_db, kPendingStateKey, "");
}

SessionStatus session_status(const AuthState& auth) {
  std::shared_lock lock(auth.session_lock);
  return SessionStatus{auth.session.email, auth.session.access_token.has_value(), auth.session.user_id};
}

}  // namespace morvex
