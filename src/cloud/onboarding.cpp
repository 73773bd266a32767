#include "cloud/onboarding.h"

#include <nlohmann/json.hpp>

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

}  // namespace morvex
