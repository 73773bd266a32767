// Bodies of the commands that the dispatcher owns (most of them
// synchronous; sign-out and search wait on the keyring or the model, so
// they are not), and the thin ones over the session and the MCP
// installation.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "auth/session.h"
#include "commands/account.h"
#include "commands/command.h"
#include "db/files.h"
#include "db/search.h"
#include "indexing/semantic_store.h"
#include "indexing/indexer.h"
#include "mcp/install.h"
#include "util/app_version.h"

namespace morvex {
namespace {

using nlohmann::ordered_json;

// Commands that read the vault count a user as signed in when the session
// names one; the access token is not looked at.
std::optional<std::string> signed_in_user(const AppState& state) {
  std::shared_lock lock(state.auth->session_lock);
  return state.auth->session.user_id;
}

ordered_json from_text(const std::string& json_text) { return ordered_json::parse(json_text); }

CommandOutput list_files(CommandContext& ctx) {
  if (!signed_in_user(*ctx.state)) return ordered_json::array();
  DbPtr db = ctx.state->current_db();
  auto rows = list_file_rows(*db);
  if (!rows) return std::move(rows).take_error();
  ordered_json out = ordered_json::array();
  for (const auto& row : *rows) out.push_back(file_record_json(row));
  return out;
}

CommandOutput search_vault(CommandContext& ctx) {
  auto query = ctx.args.text("query");
  if (!query) return std::move(query).take_error();
  auto mode = ctx.args.text("mode");
  if (!mode) return std::move(mode).take_error();
  auto top_k = ctx.args.non_negative_integer("topK");
  if (!top_k) return std::move(top_k).take_error();

  if (!signed_in_user(*ctx.state)) return ordered_json::array();
  DbPtr db = ctx.state->current_db();
  auto hits = *mode == "keyword" ? keyword_search(*db, *query, *top_k)
                                 : semantic_search(*db, *query, *top_k);
  if (!hits) return std::move(hits).take_error();
  ordered_json out = ordered_json::array();
  for (const auto& hit : *hits) out.push_back(search_hit_json(hit));
  return out;
}

CommandOutput get_vault_path(CommandContext& ctx) {
  if (!signed_in_user(*ctx.state)) return ordered_json(nullptr);
  // Lock order: vault_root_lock, then db_lock, then the Db's mutex.
  std::shared_lock vault_lock(ctx.state->vault_root_lock);
  if (ctx.state->vault_root) return from_text(ordered_json(ctx.state->vault_root->string()).dump(
      -1, ' ', false, ordered_json::error_handler_t::replace));
  DbPtr db = ctx.state->current_db();
  auto stored = get_setting(*db, "vault_root");
  if (!stored || !stored.value()) return ordered_json(nullptr);
  return ordered_json(*stored.value());
}

CommandOutput get_desktop_onboarding_done(CommandContext& ctx) {
  if (!signed_in_user(*ctx.state)) return ordered_json(false);
  DbPtr db = ctx.state->current_db();
  auto stored = get_setting(*db, "desktop_onboarding_done");
  return ordered_json(stored && stored.value() && *stored.value() == "1");
}

CommandOutput reindex_file(CommandContext& ctx) {
  auto file_id = ctx.args.text("fileId");
  if (!file_id) return std::move(file_id).take_error();
  if (Status s = reindex_file_by_id(*ctx.state->indexer, *file_id); !s) return std::move(s).take_error();
  return ordered_json(nullptr);
}

CommandOutput install_mcp_client_command(CommandContext& ctx) {
  auto client = ctx.args.text("client");
  if (!client) return std::move(client).take_error();
  auto message = install_client(*client);
  if (!message) return std::move(message).take_error();
  return ordered_json(*message);
}

CommandOutput get_mcp_install_status(CommandContext&) {
  auto status = mcp_install_status();
  if (!status) return std::move(status).take_error();
  return from_text(write_mcp_install_status(*status));
}

}  // namespace

void register_sync_commands(CommandTable& table) {
  // Deleting the stored session may wait on the credential store.
  table.add("logout", CommandKind::Async, [](CommandContext& ctx) -> CommandOutput {
    clear_session(*ctx.state->auth);
    deactivate_user(*ctx.state);
    return ordered_json(nullptr);
  });
  table.add("list_files", CommandKind::Sync, list_files);
  table.add("get_session", CommandKind::Sync, [](CommandContext& ctx) -> CommandOutput {
    return from_text(write_session_status(session_status(*ctx.state->auth)));
  });
  table.add("reindex_file", CommandKind::Sync, reindex_file);
  // The semantic mode may create or download the embedding model.
  table.add("search_vault", CommandKind::Async, search_vault);
  table.add("get_vault_path", CommandKind::Sync, get_vault_path);
  // These read nothing of the account and answer while it is restored.
  table.add(
      "get_mcp_config", CommandKind::Sync,
      [](CommandContext&) -> CommandOutput { return from_text(write_mcp_launch_entry(mcp_config())); },
      CommandNeeds::Nothing);
  table.add(
      "get_app_version", CommandKind::Sync,
      [](CommandContext&) -> CommandOutput { return ordered_json(kAppVersion); }, CommandNeeds::Nothing);
  // An MCP client starts the executable with --mcp itself.
  table.add(
      "start_mcp_server", CommandKind::Sync, [](CommandContext&) -> CommandOutput { return ordered_json(0); },
      CommandNeeds::Nothing);
  table.add("install_mcp_client", CommandKind::Sync, install_mcp_client_command, CommandNeeds::Nothing);
  table.add("get_mcp_install_status", CommandKind::Sync, get_mcp_install_status, CommandNeeds::Nothing);
  table.add("get_indexer_status", CommandKind::Sync, [](CommandContext& ctx) -> CommandOutput {
    return indexer_status_json(get_indexer_status(*ctx.state->indexer));
  });
  table.add("get_desktop_onboarding_done", CommandKind::Sync, get_desktop_onboarding_done);
}

}  // namespace morvex
