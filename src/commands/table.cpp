#include "commands/command.h"

namespace morvex {

void register_all_commands(CommandTable& table) {
  register_sync_commands(table);
}

}  // namespace morvex
