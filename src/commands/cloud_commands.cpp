#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "auth/session.h"
#include "cloud/onboarding.h"
#include "cloud/sync.h"
#include "cloud/update_check.h"
#include "commands/account.h"
#include "commands/command.h"
#include "indexing/indexer.h"

namespace morvex {
namespace {

CommandOutput cloud_sync_command(CommandContext& ctx) {
  if (Status pushed = cloud_sync_now(*ctx.state->cloud); !pushed) return make_error(pushed.error());
  return nlohmann::ordered_json(nullptr);
}

CommandOutput cloud_pull_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto written = cloud_pull_now(*state.cloud, state.current_vault_root(),
                                [&state](const std::filesystem::path& folder) { walk_dir(*state.indexer, folder); });
  if (!written.ok()) return std::move(written).take_error();
  return nlohmann::ordered_json(*written);
}

CommandOutput check_for_updates_command(CommandContext& ctx) {
  auto info = check_for_updates(ctx.state->auth->api_base);
  if (!info.ok()) return std::move(info).take_error();
  return update_info_json(*info);
}

CommandOutput submit_onboarding_command(CommandContext& ctx) {
  OnboardingSubmission submission;
  auto reason = ctx.args.text_or_null("reason");
  if (!reason.ok()) return std::move(reason).take_error();
  auto audience = ctx.args.text_or_null("audience");
  if (!audience.ok()) return std::move(audience).take_error();
  auto ai_tools = ctx.args.text_list("aiTools");
  if (!ai_tools.ok()) return std::move(ai_tools).take_error();
  auto referral = ctx.args.text_or_null("referralSource");
  if (!referral.ok()) return std::move(referral).take_error();
  auto skipped = ctx.args.boolean("skipped");
  if (!skipped.ok()) return std::move(skipped).take_error();
  submission.reason = std::move(*reason);
  submission.audience = std::move(*audience);
  submission.ai_tools = std::move(*ai_tools);
  submission.referral_source = std::move(*referral);
  submission.skipped = *skipped;

  AppState& state = *ctx.state;
  Status sent = submit_desktop_onboarding(*state.auth, submission, [&state] { return state.current_db(); });
  if (!sent) return make_error(sent.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  table.add("cloud_sync_now", CommandKind::Async, cloud_sync_command);
  table.add("cloud_pull_now", CommandKind::Async, cloud_pull_command);
  table.add("check_for_updates", CommandKind::Async, check_for_updates_command);
  table.add("submit_desktop_onboarding", CommandKind::Async, submit_onboarding_command);
}

}  // namespace morvex
