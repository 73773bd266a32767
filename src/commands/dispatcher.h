// Hands each call of the page to its command: synchronous bodies on the UI
// thread, asynchronous ones as tasks on the worker pool. A command that
// reads the account is held until the start has restored it.
#pragma once

#include "commands/command.h"
#include "platform/invoke.h"

namespace morvex {

// False when the name is not a command of the table; the framework then
// fails the call with "Command {} not found". Otherwise the call is
// answered exactly once (for an asynchronous command, from its task).
bool invoke_handler(const CommandTable& table, App& app, Invocation& call);

}  // namespace morvex
