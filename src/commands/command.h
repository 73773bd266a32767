// Commands the page calls by name: the argument reader, the table, and the
// context a command body runs with.
//
// A module adds its commands in a `register_<module>_commands(CommandTable&)`
// function of its own and lists it in register_all_commands (table.cpp).
// Synchronous bodies run on the UI thread inside the dispatcher;
// asynchronous ones run on the worker pool and read their arguments there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace morvex {

class App;
struct AppState;

// Reads the arguments of one call. Each failure is the full text the page
// receives: "invalid args `{key}` for command `{command}`: {reason}".
class Args {
 public:
  Args(std::string command, nlohmann::json args);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> text_or_null(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<uint64_t> non_negative_integer(std::string_view key) const;

  const std::string& command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

 private:
  // The value under `key`, or the "missing required key" failure.
  Result<const nlohmann::json*> find(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  nlohmann::json args_;
};

struct CommandContext {
  App& app;
  std::shared_ptr<AppState> state;
  Args args;
};

// Success is the JSON value the promise resolves with; failure its text.
using CommandOutput = Result<nlohmann::ordered_json>;
using CommandBody = std::function<CommandOutput(CommandContext&)>;

enum class CommandKind { Sync, Async };

// Whether a command reads the account (session, active database, vault
// folder, index queue) and so waits until the start has restored it.
enum class CommandNeeds { Account, Nothing };

class CommandTable {
 public:
  struct Entry {
    CommandKind kind;
    CommandBody body;
    CommandNeeds needs = CommandNeeds::Account;
  };

  void add(std::string name, CommandKind kind, CommandBody body,
           CommandNeeds needs = CommandNeeds::Account);
  // Exact, case-sensitive match; null for an unknown name.
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// The synchronous commands of the dispatcher itself.
void register_sync_commands(CommandTable& table);
// Every command of the program.
void register_all_commands(CommandTable& table);

}  // namespace morvex
