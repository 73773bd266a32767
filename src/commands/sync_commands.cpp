// Bodies of the synchronous commands that belong to no service.
#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "util/app_version.h"

namespace morvex {

void register_sync_commands(CommandTable& table) {
  table.add("get_app_version", CommandKind::Sync,
            [](CommandContext&) -> CommandOutput { return nlohmann::ordered_json(kAppVersion); });
  // An MCP client starts the executable with --mcp itself.
  table.add("start_mcp_server", CommandKind::Sync,
            [](CommandContext&) -> CommandOutput { return nlohmann::ordered_json(0); });
}

}  // namespace morvex
