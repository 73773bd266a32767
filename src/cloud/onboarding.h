// The onboarding questionnaire's answers as sent to the maker's web API.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace morvex
