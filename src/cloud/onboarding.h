// The onboarding questionnaire's answers as sent to the maker's web API.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace morvex {

struct OnboardingSubmission {
  std::vector<std::string> ai_tools;
  std::optional<std::string> audience;
  std::optional<std::string> reason;
  std::optional<std::string> referral_source;
  bool skipped = false;
  // "source" is always "desktop".
};

// Compact JSON, members in ascending key order.
std::string write_onboarding_submission(const OnboardingSubmission& submission);

// "Could not save onboarding: " and the first 160 characters of the reply.
std::string onboarding_refused_text(const std::string& reply_body);

struct AuthState;

// Sends the answers; on a success status writes `desktop_onboarding_done`
// = "1" into the database `active_db` gives at that moment. Failures: "Not
// signed in", the HTTP client's text, "Could not save onboarding: {}", the
// settings write's text.
Status submit_desktop_onboarding(AuthState& auth, const OnboardingSubmission& submission,
                                 const std::function<DbPtr()>& active_db);

}  // namespace morvex
