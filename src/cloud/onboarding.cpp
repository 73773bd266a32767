#include "cloud/onboarding.h"

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "cloud/api_client.h"
#include "util/unicode_text.h"

namespace morvex {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string write_onboarding_submission(const OnboardingSubmission& s) {
  // nlohmann::json keeps object members sorted by key.
  nlohmann::json body = nlohmann::json::object();
  body["ai_tools"] = s.ai_tools;
  body["audience"] = text_or_null(s.audience);
  body["reason"] = text_or_null(s.reason);
  body["referral_source"] = text_or_null(s.referral_source);
  body["skipped"] = s.skipped;
  body["source"] = "desktop";
  return body.dump();
}

std::string onboarding_refused_text(const std::string& reply_body) {
  return "Could not save onboarding: " + utf8_take_chars(utf8_lossy(reply_body), 160);
}

Status submit_desktop_onboarding(AuthState& auth, const OnboardingSubmission& submission,
                                 const std::function<DbPtr()>& active_db) {
  auto token = read_session(auth).access_token;
  if (!token) return make_error("Not signed in");
  auto reply = post_onboarding(auth.api_base, *token, write_onboarding_submission(submission));
  if (!reply.ok()) return std::move(reply).take_error();
  if (!reply->success()) {
    // A body that cannot be read counts as empty.
    return make_error(onboarding_refused_text(reply->body_error ? std::string() : reply->body));
  }
  DbPtr db = active_db();
  return set_setting(*db, "desktop_onboarding_done", "1");
}

}  // namespace morvex
