#include "auth/callback.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "auth/callback_url.h"
#include "cloud/api_client.h"
#include "util/json_nesting.h"
#include "util/unicode_text.h"
#include "util/vault_files.h"

namespace morvex {
namespace {

CallbackOutcome failed(std::string message) {
  return CallbackOutcome{CallbackOutcome::Kind::kFailed, std::move(message), {}};
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> integer_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

SignInStart begin_sign_in(AuthState& auth) {
  std::string state = new_uuid_v4();
  set_pending_state(auth, state);
  return SignInStart{state, sign_in_url(auth.api_base, state)};
}

Result<Session> read_exchange_reply(const HttpResponse& reply) {
  if (!reply.success()) {
    // A body cut short counts as empty.
    std::string body = reply.body_error ? std::string() : utf8_lossy(reply.body);
    return make_error("Auth exchange failed: " + utf8_take_chars(body, 200));
  }
  if (reply.body_error) return make_error(*reply.body_error);
  if (!json_nesting_within(reply.body)) return make_error(kJsonTooDeepText);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(reply.body);
  } catch (const std::exception& e) {
    return make_error(json_error_text(e));
  }
  if (!value.is_object()) return make_error("Missing access_token");
  auto token = string_member(value, "access_token");
  if (!token) return make_error("Missing access_token");
  Session session;
  session.access_token = std::move(token);
  session.refresh_token = string_member(value, "refresh_token");
  session.email = string_member(value, "email");
  session.expires_at = integer_member(value, "expires_at");
  session.user_id = string_member(value, "user_id");
  return session;
}

CallbackOutcome complete_sign_in(AuthState& auth, std::string_view url) {
  auto params = parse_callback_url(url);
  if (!params) return CallbackOutcome{};
  if (!params->code || !params->state) return failed("Missing code or state in callback URL");

  auto pending = read_pending_state(auth);
  if (!pending || *pending != *params->state) return failed("Desktop state mismatch");

  auto reply = exchange_code(auth.api_base, *params->code, *params->state);
  if (!reply.ok()) return failed(reply.error());
  auto session = read_exchange_reply(*reply);
  if (!session.ok()) return failed(session.error());

  clear_pending_state(auth);
  store_session(auth, *session);
  return CallbackOutcome{CallbackOutcome::Kind::kSignedIn, {}, std::move(session).value()};
}

}  // namespace morvex
