#include "commands/account.h"
#include "commands/command.h"

namespace morvex {

void register_all_commands(CommandTable& table) {
  register_sync_commands(table);
  register_account_commands(table);
  register_vault_commands(table);
  register_cloud_commands(table);
}

}  // namespace morvex
